// Checks for every value that reaches a command line, a file path or a
// generated configuration file, and address parsing.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::core {

// A Linux interface name: 1 to 15 bytes of letters, digits, '_', '.', '-',
// not starting with '.' or '-'.
bool IsInterfaceName(std::string_view name);
// The same as an error: "invalid interface name %q".
Result<void> CheckInterfaceName(std::string_view name);

// A record name that may become part of a file name or a command argument:
// letters, digits, '-', '_' and '.', not starting with '.' or '-', 1 to
// max_len bytes.
bool IsSafeName(std::string_view name, std::size_t max_len = 64);

// An RFC 1123 host name: dot-separated labels of 1 to 63 letters, digits and
// hyphens that neither start nor end with a hyphen; 253 bytes at most.
bool IsHostName(std::string_view name);

// A certificate's name, which names its files in the certificate store: 1 to
// kMaxCertificateName bytes of letters, digits, '.', '_' and '-', not starting
// with '.'. Shared by the store and the services that refer to it.
inline constexpr std::size_t kMaxCertificateName = 64;
bool IsCertificateName(std::string_view name);

// Stored free texts (names, ids, tags, descriptions, comments) hold at most
// this many bytes, so that no single value can make a settings file large
// or a record unaddressable; names with rules of their own (host names,
// interface and certificate names) keep their tighter bounds.
inline constexpr std::size_t kMaxTextBytes = 256;
// "%s is too long (%d bytes, at most %d)" when text is longer than max.
Result<void> CheckTextLength(std::string_view what, std::string_view text, std::size_t max = kMaxTextBytes);

// A time zone name as the zone database spells them: "UTC", "Europe/Berlin",
// "America/Argentina/Buenos_Aires", "Etc/GMT+5". Slash-separated parts of
// letters, digits, '_', '-', '+' and '.', none empty, none starting with '.'
// or '-' (so no "..", no leading or trailing '/'), 128 bytes at most.
bool IsTimeZoneName(std::string_view zone);
// A zone name (IsTimeZoneName) that the zone database in zoneinfo_dir holds
// as a file: "unknown time zone %q" otherwise (ErrorKind::kInvalid). The one
// validator that looks at the file system, and only to see that the zone's
// file exists.
Result<void> CheckTimeZone(std::string_view zone, std::string_view zoneinfo_dir = "/usr/share/zoneinfo");

// True when the text holds a control character (core::ControlAt: a byte
// below 0x20, DEL, a C1 control, U+2028 or U+2029): a value that must never
// reach a line-oriented file or a command.
bool HasControlChars(std::string_view text);
// "%s must not contain control characters" when it does.
Result<void> CheckNoControlChars(std::string_view what, std::string_view text);

// A stored free text (a comment, a name, an id): CheckTextLength with the
// shared bound, then CheckNoControlChars.
Result<void> CheckStoredText(std::string_view what, std::string_view text);
// The same over (name, text) pairs; the first refusal.
struct NamedText {
  std::string_view what;
  std::string_view text;
};
Result<void> CheckStoredTexts(std::initializer_list<NamedText> texts);

struct IPAddress {
  int family = 0;                        // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  bool Is4() const;
  // An IPv4-mapped IPv6 address as IPv4; others unchanged.
  IPAddress Unmap() const;
  std::string ToString() const;
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

struct IPPrefix {
  IPAddress address;  // as written (host bits kept)
  int bits = 0;

  // The network: host bits cleared.
  IPAddress Network() const;
  bool Contains(const IPAddress& a) const;
  // "address/bits" with the address as written.
  std::string ToString() const;
  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
};

// An address a link can hold as its own: not unspecified ("this network",
// 0.0.0.0/8, or ::), not multicast (224.0.0.0/4, ff00::/8), not the limited
// broadcast 255.255.255.255 (the kernel takes none of them as a host's
// address, or answers as if it had and adds nothing).
bool IsHostAddress(const IPAddress& a);

// Dotted IPv4 (no leading zeros) or IPv6 text; nullopt otherwise.
std::optional<IPAddress> ParseIP(std::string_view text);
// "ADDRESS/BITS" with BITS within the family's length; nullopt otherwise.
std::optional<IPPrefix> ParseCIDR(std::string_view text);

}  // namespace quenzo::core
