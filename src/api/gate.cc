#include "api/gate.h"

#include <string_view>

#include "core/strings.h"

namespace quenzo::api {

std::string extractToken(const Request& r) {
  if (r.headers.Has("Authorization")) {
    std::string_view auth = r.headers.Get("Authorization");
    if (core::HasPrefixFoldASCII(auth, "bearer ")) {
      return std::string(core::TrimSpace(auth.substr(7)));
    }
  }
  if (auto cookie = r.Cookie(kSessionCookie)) {
    return std::string(core::TrimSpace(*cookie));
  }
  if (r.HasQuery("token")) {
    return std::string(core::TrimSpace(r.Query("token")));
  }
  return {};
}

}  // namespace quenzo::api
