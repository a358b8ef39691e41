// A point in time with nanosecond precision and the UTC offset of the zone it
// was read in. The default value is the zero time, 0001-01-01T00:00:00Z, the
// "not set" value of records (json encodes it like any other time).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::core {

// A broken-down date and clock time in some zone.
struct CivilTime {
  std::int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
};

class Time {
 public:
  // Seconds from the Unix epoch to 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;
  // Largest offset a Time keeps; offsets are whole minutes (seconds dropped).
  static constexpr std::int32_t kMaxOffset = 24 * 3600 - 60;

  constexpr Time() = default;

  // The current time in the local zone (offset from localtime_r).
  static Time Now();
  static Time FromUnixNanos(std::int64_t nanos, std::int32_t offset_seconds = 0);
  // nanos may be any value; it is carried into the seconds.
  static Time FromUnix(std::int64_t seconds, std::int64_t nanos = 0, std::int32_t offset_seconds = 0);
  static Time FromSystemClock(std::chrono::system_clock::time_point tp, std::int32_t offset_seconds = 0);
  // The instant whose clock reads `civil` at the offset. month must be 1..12;
  // other fields may run over (day 32 is the next month's first).
  static Time FromCivil(const CivilTime& civil, std::int32_t offset_seconds = 0);

  // Nanoseconds since the Unix epoch, saturated to the int64 range (which
  // covers the years 1678..2262; the zero time gives INT64_MIN).
  std::int64_t UnixNanos() const;
  std::int64_t UnixSeconds() const { return sec_; }
  // The nanoseconds within the second, 0..999999999.
  std::uint32_t Nanosecond() const { return nsec_; }
  // Seconds east of UTC.
  std::int32_t Offset() const { return offset_; }
  std::chrono::system_clock::time_point ToSystemClock() const;

  // True for the instant of the zero time, whatever the offset.
  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }

  // The same instant in another zone.
  Time Local() const;
  Time UTC() const { return In(0); }
  Time In(std::int32_t offset_seconds) const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other, saturated to the range of std::chrono::nanoseconds.
  std::chrono::nanoseconds Sub(const Time& other) const;

  // The date and clock time at this time's offset.
  CivilTime Civil() const;

  // RFC 3339 with up to nine fractional digits (trailing zeros dropped, no
  // '.' when the fraction is zero), "Z" for offset 0 else "+hh:mm"/"-hh:mm".
  std::string FormatRFC3339() const;
  // The same text written into the caller's buffer (no allocation, for
  // writers that copy it on at once); the view is of that buffer.
  static constexpr std::size_t kRFC3339Max = 64;
  std::string_view FormatRFC3339(std::span<char, kRFC3339Max> into) const;
  // Reads "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|z|+hh:mm|-hh:mm)" ('t' accepted for
  // 'T'). An ErrorKind::kInvalid error for anything else.
  static Result<Time> ParseRFC3339(std::string_view text);

  // Comparison is by instant: the same instant at two offsets is equal.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) {
      return c;
    }
    return a.nsec_ <=> b.nsec_;
  }

 private:
  std::int64_t sec_ = kZeroUnixSeconds;
  std::uint32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace quenzo::core
