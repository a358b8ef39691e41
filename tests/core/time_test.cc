/*
 * Exercises a time value made of an instant with nanoseconds and an offset from UTC. RFC 3339
 * text, Unix counts, civil fields and the system clock are each turned into it and back, and the
 * results compared. Two rules run through the tests: equality and order look at the instant alone,
 * and the offset changes just how the time is shown.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace quenzo::core {
namespace {

TEST(Time, ParseFormatTable) {
  struct Case {
    const char* text;
    const char* canonical;  // FormatRFC3339 of the parsed time; null when text itself
    std::int64_t unix_seconds;
    std::uint32_t nanos;
    std::int32_t offset;
  };
  // The offset is subtracted to reach UTC: 00:00 at +01:00 in year 1 lies 3600 seconds before the
  // zero time, giving -62135600400. Nanoseconds count forward from the second below, so the last
  // one before 1970 is second -1 with 999999999, not second 0 with -1.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", nullptr, -62135596800, 0, 0},
      {"0001-01-01T00:00:00+01:00", nullptr, -62135600400, 0, 3600},
      {"9999-12-31T23:59:59.999999999Z", nullptr, 253402300799, 999999999, 0},
      {"1970-01-01T00:00:00Z", nullptr, 0, 0, 0},
      {"1969-12-31T23:59:59.999999999Z", nullptr, -1, 999999999, 0},
      {"2024-02-29T12:00:00+02:00", nullptr, 1709200800, 0, 7200},
      {"2024-03-01T12:30:45.5-05:30", nullptr, 1709316045, 500000000, -19800},
      {"2024-03-01t12:30:45.120z", "2024-03-01T12:30:45.12Z", 1709296245, 120000000, 0},
      {"2024-03-01T12:30:45.000000000Z", "2024-03-01T12:30:45Z", 1709296245, 0, 0},
      {"2024-03-01T12:30:45.1+00:00", "2024-03-01T12:30:45.1Z", 1709296245, 100000000, 0},
      {"2024-03-01T12:30:45-00:00", "2024-03-01T12:30:45Z", 1709296245, 0, 0},
      {"2000-02-29T23:59:59.000001+23:59", nullptr, 951782459, 1000, 86340},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> t = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->UnixSeconds(), c.unix_seconds);
    EXPECT_EQ(t->Nanosecond(), c.nanos);
    EXPECT_EQ(t->Offset(), c.offset);
    // Formatting settles on one spelling: capital T and Z, no trailing zeros in the fraction, and
    // Z for a zero offset, even one written -00:00.
    EXPECT_EQ(t->FormatRFC3339(), c.canonical != nullptr ? c.canonical : c.text);
    // Seconds, nanoseconds and offset must be enough to rebuild the same text.
    EXPECT_EQ(Time::FromUnix(c.unix_seconds, c.nanos, c.offset).FormatRFC3339(), t->FormatRFC3339());
  }
}

TEST(Time, ParseErrors) {
  // Near misses of the accepted form. Dates are checked against the calendar, so 2023-02-29 fails,
  // and second 60 is refused, as is a tenth fraction digit or anything before or after the time.
  const char* const cases[] = {
      "",
      "2024-01-01",
      "24-01-01T00:00:00Z",
      "2024-1-01T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:60Z",
      "2024-01-01T00:00:00",
      "2024-01-01 00:00:00Z",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00.1234567890Z",
      "2024-01-01T00:00:00+2:00",
      "2024-01-01T00:00:00+0200",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00Zjunk",
      " 2024-01-01T00:00:00Z",
      "+2024-01-01T00:00:00Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<Time> t = Time::ParseRFC3339(text);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().Is(ErrorKind::kInvalid));
    EXPECT_TRUE(t.error().Message().starts_with("parse time ")) << t.error().Message();
  }
}

TEST(Time, ZeroValue) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.UnixSeconds(), Time::kZeroUnixSeconds);
  // Year 1 is about -6.2e19 nanoseconds from 1970, below the int64 minimum of about -9.2e18, so
  // the count stops at the limit instead of wrapping.
  EXPECT_EQ(zero.UnixNanos(), INT64_MIN);  // saturated
  // Being zero depends on the instant, so another offset keeps it, while a single nanosecond more
  // ends it.
  EXPECT_TRUE(zero.In(3600).IsZero());
  EXPECT_EQ(zero.In(3600).FormatRFC3339(), "0001-01-01T01:00:00+01:00");
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_FALSE(zero.Add(std::chrono::nanoseconds(1)).IsZero());
}

TEST(Time, UnixNanosAndSystemClock) {
  const std::int64_t cases[] = {0, 1, -1, 1'700'000'000'123'456'789, -1'000'000'000, INT64_MAX, INT64_MIN};
  for (std::int64_t ns : cases) {
    SCOPED_TRACE(ns);
    const Time t = Time::FromUnixNanos(ns);
    EXPECT_EQ(t.UnixNanos(), ns);
    // The remainder must never be negative: -1 splits into second -1 and 999999999 nanoseconds,
    // which calls for rounding down, not toward zero.
    EXPECT_LT(t.Nanosecond(), 1'000'000'000U);
    // The row ending in 789 comes back equal only if the trip through the system clock keeps
    // single nanoseconds.
    EXPECT_EQ(Time::FromSystemClock(t.ToSystemClock()), t);
  }
  EXPECT_EQ(Time::FromUnixNanos(-1).FormatRFC3339(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnixNanos(1'500'000'000, 3600).FormatRFC3339(), "1970-01-01T01:00:01.5+01:00");
}

TEST(Time, ComparisonIsByInstant) {
  const Time a = Time::FromUnix(100, 5);
  const Time b = Time::FromUnix(100, 6);
  EXPECT_LT(a, b);
  EXPECT_GT(b, a);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, a.In(7200));
  EXPECT_EQ(a.In(7200).UTC().Offset(), 0);
  EXPECT_LT(Time{}, Time::FromUnix(0));
  EXPECT_EQ(b.Sub(a), std::chrono::nanoseconds(1));
  // Taking 6 from 5 nanoseconds borrows a second: 100 s becomes 99 s, shown as 00:01:39, with
  // 999999999 left over.
  EXPECT_EQ(a.Add(std::chrono::nanoseconds(-6)).FormatRFC3339(), "1970-01-01T00:01:39.999999999Z");
}

// RFC 3339 text has no seconds in its offset. They are cut toward zero, so 3599 gives 59 minutes
// (3540) and -3208 gives -53 minutes (-3180), and an offset that is too large is held at the
// limit.
TEST(Time, OffsetsAreWholeMinutes) {
  EXPECT_EQ(Time::FromUnix(0, 0, 3599).Offset(), 3540);
  EXPECT_EQ(Time::FromUnix(0, 0, -3208).Offset(), -3180);
  EXPECT_EQ(Time::FromUnix(0, 0, 100000).Offset(), Time::kMaxOffset);
}

TEST(Time, CivilYears1Through9999) {
  // A step of 7 shares no factor with 400, so the sample meets leap and common years, centuries
  // included.
  for (std::int64_t year = 1; year <= 9999; year += 7) {
    for (int month : {1, 2, 12}) {
      const CivilTime c{year, month, month == 2 ? 28 : 31, 23, 59, 58, 1};
      // At one hour behind UTC, 23:59:58 is already the next day in UTC, and for December the next
      // year. The fields come back unchanged only if Civil applies the offset again.
      const Time t = Time::FromCivil(c, -3600);
      const CivilTime back = t.Civil();
      ASSERT_EQ(back.year, year);
      ASSERT_EQ(back.month, month);
      ASSERT_EQ(back.day, c.day);
      ASSERT_EQ(back.hour, 23);
      Result<Time> parsed = Time::ParseRFC3339(t.FormatRFC3339());
      ASSERT_TRUE(parsed.has_value()) << t.FormatRFC3339();
      ASSERT_EQ(*parsed, t);
    }
  }
}

TEST(Time, LocalZone) {
  const char* old = std::getenv("TZ");
  // The text is copied first because setenv may invalidate what getenv returned; after that the
  // old pointer serves just to tell set from unset.
  const std::string saved = old != nullptr ? old : "";
  // POSIX zone strings count the other way round: XST-3 is three hours ahead of UTC.
  setenv("TZ", "XST-3", 1);
  tzset();
  const Time t = Time::FromUnix(0);
  EXPECT_EQ(t.Local().FormatRFC3339(), "1970-01-01T03:00:00+03:00");
  EXPECT_EQ(t.Local(), t);
  EXPECT_EQ(Time::Now().Offset(), 3 * 3600);
  // The environment belongs to the whole process, so the zone is put back for later tests. An
  // unset TZ is not the same as an empty one, hence the two branches. The checks above are
  // EXPECTs, which do not return early and skip this.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Time, NowIsNow) {
  const auto before = std::chrono::system_clock::now();
  const Time now = Time::Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_FALSE(now.IsZero());
  // Readings on both sides bracket the value without a tolerance; equal readings are allowed, as
  // the clock may not advance between calls.
  EXPECT_LE(Time::FromSystemClock(before), now);
  EXPECT_LE(now, Time::FromSystemClock(after));
}

}  // namespace
}  // namespace quenzo::core
