// The forms of the values that the DHCP server and DNS managers write into
// dnsmasq lines. dnsmasq splits its options at commas, treats "/" as a
// domain separator in address= and server= lines and "#" as a comment, so a
// value is only safe in a line when it has the form of what it stands for;
// every value is checked against these before it is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenzo::dnsmasq {

// Dotted IPv4 ("10.0.0.1", no leading zeros) as a number in host order.
std::optional<std::uint32_t> ParseIPv4(std::string_view text);
bool IsIPv4(std::string_view text);

// A DNS name: dot-separated labels of 1 to 63 letters, digits, '-' and '_',
// 253 bytes at most. "#", "/", "," and blanks are never part of one.
bool IsDNSName(std::string_view name);

// A lease time as dnsmasq reads it: digits with an optional unit s, m, h, d
// or w ("12h", "3600"), or "infinite".
bool IsLeaseTime(std::string_view text);

// A hardware address: six pairs of hex digits separated by ':'.
bool IsMAC(std::string_view text);

// A dotted IPv4 netmask whose one bits are contiguous (255.255.254.0).
bool IsNetmask(std::string_view text);

// Text without control characters (bytes below 0x20 and DEL).
bool IsPrintable(std::string_view text);

}  // namespace quenzo::dnsmasq
