/*
 * Converts between seconds since the Unix epoch, calendar dates and RFC 3339 text. The factories
 * all end in FromUnix, which brings the nanoseconds into 0..999999999 and the offset to whole
 * minutes, and the other methods rely on those ranges. The stored seconds are UTC: FromCivil
 * subtracts the offset and Civil adds it back, so a change of offset does not move the instant.
 * Text passes through CivilTime in both directions.
 */
#include "core/time.h"

#include <time.h>

#include <array>
#include <cstring>
#include <limits>

namespace quenzo::core {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward minus infinity, where / truncates toward zero: FloorDiv(-1, 86400) is -1, so the
// second before the epoch falls on the day before it. b must not be 0.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) {
    --q;
  }
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil); valid far beyond the years 1..9999.
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March here, which puts the leap day at the end of a year; January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years, which is 146097 days whatever the era. Subtracting 399 makes the division
  // round down for negative years: y = -1 gives era -1 and year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // (153 * n + 2) / 5 is the number of days before the n-th month after March: for April n is 1
  // and the result is 31, the length of March.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days lie between 0000-03-01, where the eras start, and 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Date {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, built on the same eras and March-based years.
constexpr Date CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections take out the leap days so that 365 divides evenly into years. The last one
  // matters on the era's final day: for doe = 146096 it gives 145999 / 365 = 399, where without it
  // the year would be 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Undoes the month formula: day 31 of the March-based year gives 157 / 153 = 1, April, and the
  // day below becomes 31 - 31 + 1 = 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Date{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The default Time depends on kZeroUnixSeconds matching this arithmetic, so a change that breaks
// the match does not compile.
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1, 1, 1) * kSecondsPerDay == Time::kZeroUnixSeconds);
static_assert(CivilFromDays(DaysFromCivil(9999, 12, 31)).year == 9999);

constexpr bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m indexes the table and must be 1..12; ParseRFC3339 checks the month before it calls this.
constexpr int DaysInMonth(std::int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// 90 becomes 60 and -90 becomes -60. The limit of 23:59 either way lets Civil correct by one day
// at most and keeps the printed hours to two digits.
std::int32_t NormalizeOffset(std::int32_t offset) {
  offset -= offset % 60;  // whole minutes, truncated toward zero
  if (offset > Time::kMaxOffset) {
    return Time::kMaxOffset;
  }
  if (offset < -Time::kMaxOffset) {
    return -Time::kMaxOffset;
  }
  return offset;
}

// The offset in force at that instant, daylight saving included. When localtime_r cannot represent
// the time, the offset is 0, that is UTC.
std::int32_t LocalOffsetAt(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) {
    return 0;
  }
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// Fills exactly width characters from the right, padded with zeros (7 in width 2 is "07"), and
// returns the position after them. v must not be negative; digits beyond width are dropped.
char* PutDigits(char* p, std::int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Zones change their offset only at whole minutes, so the offset of the
  // current minute serves every call within it (localtime_r is the costly
  // part of a timestamp).
  thread_local std::int64_t cached_minute = std::numeric_limits<std::int64_t>::min();
  // One cache for each thread, so no lock is needed. A thread that has cached this minute notices
  // a changed local zone only in a later one.
  thread_local std::int32_t cached_offset = 0;
  // Rounded down before the epoch as well: second -1 is in minute -1. Truncation would put it in
  // minute 0.
  const std::int64_t minute = ts.tv_sec >= 0 ? ts.tv_sec / 60 : (ts.tv_sec - 59) / 60;
  if (minute != cached_minute) {
    cached_offset = LocalOffsetAt(ts.tv_sec);
    cached_minute = minute;
  }
  return FromUnix(ts.tv_sec, ts.tv_nsec, cached_offset);
}

Time Time::FromUnixNanos(std::int64_t nanos, std::int32_t offset_seconds) { return FromUnix(0, nanos, offset_seconds); }

Time Time::FromUnix(std::int64_t seconds, std::int64_t nanos, std::int32_t offset_seconds) {
  Time t;
  std::int64_t carry = nanos / kNanosPerSecond;
  std::int64_t rem = nanos % kNanosPerSecond;
  // The remainder takes the sign of nanos: -1 gives carry 0 and rem -1, which become carry -1 and
  // rem 999999999.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --carry;
  }
  t.sec_ = seconds + carry;
  t.nsec_ = static_cast<std::uint32_t>(rem);
  t.offset_ = NormalizeOffset(offset_seconds);
  return t;
}

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp, std::int32_t offset_seconds) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return FromUnixNanos(ns.count(), offset_seconds);
}

Time Time::FromCivil(const CivilTime& c, std::int32_t offset_seconds) {
  const std::int64_t days = DaysFromCivil(c.year, c.month, c.day);
  const std::int64_t secs =
      days * kSecondsPerDay + std::int64_t{c.hour} * 3600 + std::int64_t{c.minute} * 60 + c.second;
  // Normalized before it is subtracted, so that the seconds taken off equal the offset stored.
  // With a raw 3630 stored as 3600, Civil would read 30 seconds early.
  const std::int32_t offset = NormalizeOffset(offset_seconds);
  return FromUnix(secs - offset, c.nanosecond, offset);
}

std::int64_t Time::UnixNanos() const {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(sec_, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, std::int64_t{nsec_}, &ns)) {
    return sec_ < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return ns;
}

std::chrono::system_clock::time_point Time::ToSystemClock() const {
  using std::chrono::system_clock;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(UnixNanos())));
}

// Looked up for this time's own instant, not for the present, so a winter and a summer time can
// get different offsets.
Time Time::Local() const { return In(LocalOffsetAt(sec_)); }

Time Time::In(std::int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = NormalizeOffset(offset_seconds);
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const std::int64_t n = d.count();
  // d is split first, so the nanosecond sum stays within two seconds and FromUnix carries it:
  // adding -1 to second 5 passes (5, -1) and gives second 4 with 999999999.
  Time t = FromUnix(sec_ + n / kNanosPerSecond, std::int64_t{nsec_} + n % kNanosPerSecond, 0);
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  using Limits = std::numeric_limits<std::int64_t>;
  std::int64_t secs = 0;
  std::int64_t ns = 0;
  if (__builtin_sub_overflow(sec_, other.sec_, &secs) || __builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, std::int64_t{nsec_} - std::int64_t{other.nsec_}, &ns)) {
    // Comparing needs no subtraction, so it can tell which end of the range was passed even when
    // the difference overflowed.
    return std::chrono::nanoseconds(*this < other ? Limits::min() : Limits::max());
  }
  return std::chrono::nanoseconds(ns);
}

CivilTime Time::Civil() const {
  // Split before adding the offset so that no sum can overflow.
  std::int64_t days = FloorDiv(sec_, kSecondsPerDay);
  std::int64_t sod = sec_ - days * kSecondsPerDay + offset_;
  // The offset is less than a day either way, so one correction is enough. At 82800 (23:00 UTC)
  // with +02:00, sod is 90000 and becomes 3600, 01:00 on the next day.
  if (sod < 0) {
    sod += kSecondsPerDay;
    --days;
  } else if (sod >= kSecondsPerDay) {
    sod -= kSecondsPerDay;
    ++days;
  }
  const Date date = CivilFromDays(days);
  CivilTime c;
  c.year = date.year;
  c.month = date.month;
  c.day = date.day;
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanosecond = nsec_;
  return c;
}

std::string Time::FormatRFC3339() const {
  std::array<char, kRFC3339Max> buf{};
  return std::string(FormatRFC3339(buf));
}

std::string_view Time::FormatRFC3339(std::span<char, kRFC3339Max> into) const {
  const CivilTime c = Civil();
  char* const buf = into.data();
  char* p = buf;
  if (c.year >= 0 && c.year <= 9999) {
    p = PutDigits(p, c.year, 4);
  } else {
    // Outside RFC 3339; written in full so that nothing is lost.
    std::int64_t y = c.year;
    if (y < 0) {
      *p++ = '-';
    }
    // Negated as unsigned, because the smallest int64 has no positive counterpart.
    std::uint64_t u = y < 0 ? 0 - static_cast<std::uint64_t>(y) : static_cast<std::uint64_t>(y);
    // Seconds in an int64 reach about 292 billion years, a year of 12 digits, so even the longest
    // text, about 44 characters, fits into kRFC3339Max.
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    while (n > 0) {
      *p++ = digits[--n];
    }
  }
  *p++ = '-';
  p = PutDigits(p, c.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.day, 2);
  *p++ = 'T';
  p = PutDigits(p, c.hour, 2);
  *p++ = ':';
  p = PutDigits(p, c.minute, 2);
  *p++ = ':';
  p = PutDigits(p, c.second, 2);
  if (nsec_ != 0) {
    *p++ = '.';
    char* frac = p;
    p = PutDigits(p, nsec_, 9);
    // 120000000 is cut to "12". nsec_ is not 0 here, so at least one digit stays after the point.
    while (p > frac && p[-1] == '0') {
      --p;
    }
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    std::int32_t off = offset_;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) {
      off = -off;
    }
    p = PutDigits(p, off / 3600, 2);
    *p++ = ':';
    p = PutDigits(p, off / 60 % 60, 2);
  }
  return std::string_view(buf, static_cast<std::size_t>(p - buf));
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  const auto bad = [text](std::string_view why) { return Fail(Invalid("parse time %q: %s", text, why)); };
  std::size_t i = 0;
  // Reads exactly n digits.
  const auto digits = [&](int n, std::int64_t& out) {
    out = 0;
    for (int k = 0; k < n; ++k, ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') {
        return false;
      }
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  // Takes one character if pred accepts it and otherwise leaves i where it is, so optional parts
  // can be tried and passed over.
  const auto lit = [&](auto pred) {
    if (i < text.size() && pred(text[i])) {
      ++i;
      return true;
    }
    return false;
  };
  const auto is = [](char want) { return [want](char c) { return c == want; }; };

  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  // The order of this chain is the grammar: each call moves i past its part, and || stops at the
  // first that fails.
  if (!digits(4, year) || !lit(is('-')) || !digits(2, month) || !lit(is('-')) || !digits(2, day) ||
      !lit([](char c) { return c == 'T' || c == 't'; }) || !digits(2, hour) || !lit(is(':')) || !digits(2, minute) ||
      !lit(is(':')) || !digits(2, second)) {
    return bad("want YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)");
  }
  std::int64_t nanos = 0;
  if (lit(is('.'))) {
    int n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (++n > 9) {
        return bad("more than nine fractional digits");
      }
      nanos = nanos * 10 + (text[i++] - '0');
    }
    if (n == 0) {
      return bad("no digits after '.'");
    }
    // Scales the fraction to nanoseconds: ".25" has read 25 with n = 2, and seven multiplications
    // give 250000000.
    for (; n < 9; ++n) {
      nanos *= 10;
    }
  }
  std::int64_t offset = 0;
  if (lit([](char c) { return c == 'Z' || c == 'z'; })) {
    offset = 0;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const bool negative = text[i++] == '-';
    std::int64_t oh = 0;
    std::int64_t om = 0;
    if (!digits(2, oh) || !lit(is(':')) || !digits(2, om)) {
      return bad("bad zone offset, want +hh:mm or -hh:mm");
    }
    // These limits stay within kMaxOffset, so FromCivil keeps the offset unchanged.
    if (oh > 23 || om > 59) {
      return bad("zone offset out of range");
    }
    // The sign applies to hours and minutes together: -05:30 is -(18000 + 1800) = -19800.
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad("missing zone (Z, +hh:mm or -hh:mm)");
  }
  if (i != text.size()) {
    return bad("extra text after the zone");
  }
  if (month < 1 || month > 12) {
    return bad("month out of range");
  }
  if (day < 1 || day > DaysInMonth(year, static_cast<int>(month))) {
    return bad("day out of range");
  }
  if (hour > 23) {
    return bad("hour out of range");
  }
  if (minute > 59) {
    return bad("minute out of range");
  }
  // A leap second written as :60 is refused too.
  if (second > 59) {
    return bad("second out of range");
  }
  CivilTime c;
  c.year = year;
  c.month = static_cast<int>(month);
  c.day = static_cast<int>(day);
  c.hour = static_cast<int>(hour);
  c.minute = static_cast<int>(minute);
  c.second = static_cast<int>(second);
  c.nanosecond = static_cast<std::uint32_t>(nanos);
  return FromCivil(c, static_cast<std::int32_t>(offset));
}

}  // namespace quenzo::core
