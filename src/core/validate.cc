/*
 * Decides whether names, texts and network addresses are well formed. The yes-or-no functions hold
 * the rules, and several Check functions turn a refusal into an Invalid error. Parsed addresses
 * are raw bytes plus a family, and the family decides how many of the bytes count; prefixes are
 * compared by clearing the host bits on both sides.
 */
#include "core/validate.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/utf8.h"

namespace quenzo::core {

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool NameChars(std::string_view name) {
  for (char c : name) {
    if (!IsAlnum(c) && c != '_' && c != '.' && c != '-') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsInterfaceName(std::string_view name) {
  // Linux leaves 15 bytes for an interface name besides the final NUL. The empty test has to come
  // before name[0] is read.
  return !name.empty() && name.size() <= 15 && name[0] != '.' && name[0] != '-' && NameChars(name);
}

Result<void> CheckInterfaceName(std::string_view name) {
  if (!IsInterfaceName(name)) {
    return Fail(Invalid("invalid interface name %q", name));
  }
  return {};
}

bool IsSafeName(std::string_view name, std::size_t max_len) {
  return !name.empty() && name.size() <= max_len && name[0] != '.' && name[0] != '-' && NameChars(name);
}

bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t start = 0;
  // With <= a final dot is noticed: in "a." start becomes 2, the size, and the empty label there
  // is refused. With < the loop would end and accept the name.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') {
        return false;
      }
    }
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return true;
}

bool IsTimeZoneName(std::string_view zone) {
  if (zone.empty() || zone.size() > 128) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = zone.find('/', start);
    const std::string_view part =
        zone.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part rules out a leading slash, which would make CheckTimeZone's path join drop
    // zoneinfo_dir, and the leading '.' test rules out ".." as a part.
    if (part.empty() || part.front() == '.' || part.front() == '-') {
      return false;
    }
    for (char c : part) {
      if (!IsAlnum(c) && c != '_' && c != '-' && c != '+' && c != '.') {
        return false;
      }
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    start = slash + 1;
  }
}

Result<void> CheckTimeZone(std::string_view zone, std::string_view zoneinfo_dir) {
  if (IsTimeZoneName(zone)) {
    std::error_code ec;
    // With ec, a failed lookup returns false instead of throwing and ends in the same error as a
    // malformed name.
    if (std::filesystem::is_regular_file(std::filesystem::path(zoneinfo_dir) / zone, ec)) {
      return {};
    }
  }
  return Fail(Invalid("unknown time zone %q", zone));
}

bool HasControlChars(std::string_view text) {
  // Stepping by bytes does not match inside a valid character: ControlAt looks for ASCII bytes or
  // the lead bytes C2 and E2, never for a continuation byte.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ControlAt(text, i) != 0) {
      return true;
    }
  }
  return false;
}

bool IsCertificateName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxCertificateName && name[0] != '.' && NameChars(name);
}

Result<void> CheckTextLength(std::string_view what, std::string_view text, std::size_t max) {
  // Counts bytes, not characters: a two-byte UTF-8 letter counts as 2.
  if (text.size() > max) {
    return Fail(Invalid("%s is too long (%d bytes, at most %d)", what, text.size(), max));
  }
  return {};
}

Result<void> CheckNoControlChars(std::string_view what, std::string_view text) {
  if (HasControlChars(text)) {
    return Fail(Invalid("%s must not contain control characters", what));
  }
  return {};
}

Result<void> CheckStoredText(std::string_view what, std::string_view text) {
  // Length first, so that only texts within the limit are scanned for control characters.
  if (auto r = CheckTextLength(what, text); !r) {
    return r;
  }
  return CheckNoControlChars(what, text);
}

Result<void> CheckStoredTexts(std::initializer_list<NamedText> texts) {
  for (const NamedText& t : texts) {
    // The first text refused decides the error; those after it are not looked at.
    if (auto r = CheckStoredText(t.what, t.text); !r) {
      return r;
    }
  }
  return {};
}

bool IPAddress::Is4() const { return family == AF_INET; }

IPAddress IPAddress::Unmap() const {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (family == AF_INET6 && std::memcmp(bytes.data(), kPrefix, 12) == 0) {
    IPAddress v4;
    v4.family = AF_INET;
    std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
    return v4;
  }
  return *this;
}

std::string IPAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  // inet_ntop refuses a family other than AF_INET and AF_INET6, and such an address prints as
  // empty text.
  if (inet_ntop(family, bytes.data(), buf, sizeof buf) == nullptr) {
    return {};
  }
  return buf;
}

IPAddress IPPrefix::Network() const {
  IPAddress net = address;
  int total = address.Is4() ? 32 : 128;
  for (int bit = bits; bit < total; ++bit) {
    net.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return net;
}

bool IPPrefix::Contains(const IPAddress& a) const {
  IPAddress other = a;
  if (other.family != address.family) {
    other = other.Unmap();
    if (other.family != address.family) {
      return false;
    }
  }
  IPPrefix p{other, bits};
  return p.Network() == Network();
}

std::string IPPrefix::ToString() const { return address.ToString() + "/" + std::to_string(bits); }

bool IsHostAddress(const IPAddress& address) {
  const IPAddress a = address.Unmap();
  if (a.Is4()) {
    const std::uint8_t first = a.bytes[0];
    const bool broadcast = first == 255 && a.bytes[1] == 255 && a.bytes[2] == 255 && a.bytes[3] == 255;
    return first != 0 && (first & 0xf0) != 0xe0 && !broadcast;
  }
  const bool unspecified = std::all_of(a.bytes.begin(), a.bytes.end(), [](std::uint8_t b) { return b == 0; });
  // IPv6 multicast addresses start with the byte 0xff.
  return !unspecified && a.bytes[0] != 0xff;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // inet_pton reads up to a NUL: "10.0.0.1\0junk" would read as the address
  // while the whole text went on to a command or a file.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  // INET6_ADDRSTRLEN includes the NUL and longer texts were refused above, so there is room for
  // it.
  buf[text.size()] = '\0';
  IPAddress a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::optional<IPPrefix> ParseCIDR(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  auto addr = ParseIP(text.substr(0, slash));
  std::string_view bits_text = text.substr(slash + 1);
  // Refuses a leading zero, as in "/08", but lets "/0" through.
  if (!addr || bits_text.empty() || bits_text.size() > 3 || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return std::nullopt;
  }
  int bits = -1;
  auto [ptr, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // from_chars stops at the first character it cannot use, so "2x" reads as 2; only ptr at the end
  // proves that the whole text was a number. "-1" passes here and fails the range test below.
  if (ec != std::errc() || ptr != bits_text.data() + bits_text.size()) {
    return std::nullopt;
  }
  if (bits < 0 || bits > (addr->Is4() ? 32 : 128)) {
    return std::nullopt;
  }
  return IPPrefix{*addr, bits};
}

}  // namespace quenzo::core
