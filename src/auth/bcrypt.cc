#include "auth/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quenzo::auth {

namespace {

constexpr std::size_t kBcryptHashLength = 60;  // "$2a$10$" + 22 salt + 31 hash characters

bool IsBcryptChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

// crypt_r on a heap-allocated work area (it is 32 KiB, too big for a thread's
// stack in a hurry). Null when the library refused the setting.
std::unique_ptr<std::string> Crypt(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  std::unique_ptr<std::string> result;
  // The library reports failure with null or with a text starting with '*'.
  if (out != nullptr && out[0] != '*') {
    result = std::make_unique<std::string>(out);
  }
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

const core::Error& ErrPasswordTooLong() {
  static const core::Error e = core::Error::Sentinel("password length exceeds 72 bytes", core::ErrorKind::kInvalid);
  return e;
}

const core::Error& ErrPasswordHasNul() {
  static const core::Error e = core::Error::Sentinel("password must not contain a NUL byte", core::ErrorKind::kInvalid);
  return e;
}

core::Result<void> CheckHashable(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return core::Fail(ErrPasswordTooLong());
  }
  if (password.find('\0') != std::string_view::npos) {
    return core::Fail(ErrPasswordHasNul());
  }
  return {};
}

core::Result<std::string> HashPassword(std::string_view password, int cost) {
  if (auto ok = CheckHashable(password); !ok) {
    return core::Fail(ok.error());
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  // A null random source makes the library draw the salt from the kernel.
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    return core::Fail(core::SystemError("crypt_gensalt", errno != 0 ? errno : EINVAL));
  }
  auto hash = Crypt(password, setting);
  if (hash == nullptr || !IsBcryptHash(*hash)) {
    return core::Fail(core::Error("crypt: bcrypt hashing failed"));
  }
  return std::move(*hash);
}

bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != kBcryptHashLength || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') {
    return false;
  }
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') {
    return false;
  }
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) {
    return false;
  }
  for (std::size_t i = 7; i < hash.size(); ++i) {
    if (!IsBcryptChar(hash[i])) {
      return false;
    }
  }
  return true;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!IsBcryptHash(hash)) {
    return false;
  }
  const bool hashable = CheckHashable(password).has_value();
  const std::string setting(hash);
  // A refused password still costs one full comparison, so that its answer
  // takes as long as any other.
  auto computed = Crypt(hashable ? password : std::string_view(), setting.c_str());
  if (computed == nullptr || computed->size() != hash.size()) {
    return false;
  }
  const bool same = CRYPTO_memcmp(computed->data(), hash.data(), hash.size()) == 0;
  return same && hashable;
}

}  // namespace quenzo::auth
