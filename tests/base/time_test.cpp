/*
 * Checks the conversions between instants and text (UTC, local and RFC 3339) and the short text
 * form of durations. Expected instants are built by at() from a calendar date and a time of day,
 * independently of the parser and formatters under test. Only the local form depends on the
 * process's time zone, so that test changes TZ and has to put it back for whatever runs later in
 * the process.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <time.h>

#include "base/env.h"

namespace vs {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The sum is taken in nanoseconds, which a 64-bit count can hold only for dates from about 1677 to
// 2262. The cast then fits it to the clock's own tick.
SysTime at(year_month_day ymd, nanoseconds since_midnight = 0ns) {
  return SysTime{duration_cast<SysTime::duration>(sys_days{ymd}.time_since_epoch() + since_midnight)};
}

TEST(TimeFormat, UtcForms) {
  struct Case {
    SysTime t;
    uint16_t suffix;
    const char* rfc3339;
    const char* run_dir;
    const char* record_id;
  } cases[] = {
      {at(2026y / 1 / 15, 9h + 67ms), 0x0a3f, "2026-01-15T09:00:00Z", "20260115T090000.067Z",
       "2026-01-15T09-00-00Z-0a3f"},
      {at(2024y / 2 / 29, 23h + 59min + 59s + 999'999'999ns), 0xffff, "2024-02-29T23:59:59Z",
       "20240229T235959.999Z", "2024-02-29T23-59-59Z-ffff"},
      {at(1970y / 1 / 1), 0, "1970-01-01T00:00:00Z", "19700101T000000.000Z", "1970-01-01T00-00-00Z-0000"},
      // Before 1970 the fraction still rounds down to the earlier instant.
      {at(1969y / 12 / 31, 23h + 59min + 59s + 500ms), 7, "1969-12-31T23:59:59Z", "19691231T235959.500Z",
       "1969-12-31T23-59-59Z-0007"},
  };
  // Fractions are cut, not rounded: 59.999999999 s prints as 59 or 59.999 and never carries into
  // the next minute. The suffix is padded to four hex digits, so 7 gives 0007.
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.t), c.rfc3339);
    EXPECT_EQ(format_run_dir_name(c.t), c.run_dir);
    EXPECT_EQ(format_run_record_id(c.t, c.suffix), c.record_id);
  }
}

TEST(TimeFormat, LocalMillisFollowsTheZone) {
  const SysTime t = at(2026y / 1 / 15, 9h + 67ms);
  // POSIX TZ offsets count westward: "XYZ-1" is one hour ahead of UTC, and "<-0930>9:30" is 9.5
  // hours behind, which takes 09:00 back to 23:30 the day before.
  struct Case {
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC0", "2026-01-15T09:00:00.067"},
      {"XYZ-1", "2026-01-15T10:00:00.067"},
      {"<-0930>9:30", "2026-01-14T23:30:00.067"},
  };
  {
    // The inner block ends the saver's life before the last tzset(), so that call reads TZ as the
    // saver leaves it.
    EnvSaver saver;
    for (const auto& c : cases) {
      saver.set("TZ", c.tz);
      // Changing the variable alone need not affect conversions already set up for the old zone;
      // tzset() rereads it.
      tzset();
      EXPECT_EQ(format_local_millis(t), c.text) << c.tz;
    }
  }
  tzset();
}

TEST(Rfc3339, AcceptedForms) {
  struct Case {
    const char* text;
    SysTime t;
  } cases[] = {
      {"2026-01-15T09:00:00Z", at(2026y / 1 / 15, 9h)},
      {"2026-01-15t09:00:00z", at(2026y / 1 / 15, 9h)},
      {"2026-01-15 09:00:00.5+02:00", at(2026y / 1 / 15, 7h + 500ms)},
      {"2026-01-15T09:00:00.123456789-01:30", at(2026y / 1 / 15, 10h + 30min + 123456789ns)},
      {"2026-01-15T09:00:00.1234567899Z", at(2026y / 1 / 15, 9h + 123456789ns)},
      {"2026-01-15T00:30:00+01:00", at(2026y / 1 / 14, 23h + 30min)},
      {"2016-12-31T23:59:60Z", at(2017y / 1 / 1)},
      {"2024-02-29T12:00:00-00:00", at(2024y / 2 / 29, 12h)},
      {"1970-01-01T00:00:00Z", at(1970y / 1 / 1)},
      {"1900-03-01T00:00:00Z", at(1900y / 3 / 1)},
  };
  // The offset is subtracted to reach UTC: 09:00:00.5+02:00 is 07:00:00.5. Digits past the ninth
  // are dropped, and second 60 reads as the first instant of the next minute.
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.t) << c.text;
  }
}

TEST(Rfc3339, RefusedForms) {
  const char* refused[] = {
      "2026-01-15",
      "2026-01-15T09:00:00",
      "2026-01-15T09:00:00+0200",
      "2026-01-15T09:00:00+02",
      "2026-01-15T09:00Z",
      "2026-01-15T09:00:00.Z",
      "2026-01-15T09:00:00Z ",
      " 2026-01-15T09:00:00Z",
      "2026-01-15_09:00:00Z",
      "2026-1-15T09:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2026-01-00T00:00:00Z",
      "2026-01-15T24:00:00Z",
      "2026-01-15T09:60:00Z",
      "2026-01-15T09:00:61Z",
      "2026-01-15T09:00:00+24:00",
      "2026-01-15T09:00:00+02:60",
      "9999-12-31T23:59:59Z",  // beyond the clock's nanosecond range
      "",
  };
  for (const char* text : refused) {
    auto r = parse_rfc3339(text);
    ASSERT_FALSE(r.ok()) << text;
    // The message quotes the input unchanged, so stray spaces and an empty text show between the
    // backquotes.
    EXPECT_EQ(r.error(), std::string("`") + text + "` is not an RFC 3339 instant (e.g. `2026-01-15T09:00:00Z`)");
  }
}

TEST(DurationDebug, LargestUnitWithExactFraction) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {30s, "30s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {3600s, "3600s"},
      {250ms, "250ms"},
      {1'000'001ns, "1.000001ms"},
      {12us, "12\u00B5s"},
      {1500ns, "1.5\u00B5s"},
      {1000ns, "1\u00B5s"},
      {999ns, "999ns"},
      {5ns, "5ns"},
      {0ns, "0ns"},
      {-250ms, "-250ms"},
  };
  // The unit is the largest of s, ms, µs and ns that the magnitude reaches, and trailing zeros of
  // the fraction go: 1'000'001ns is 1.000001ms. Seconds are the top unit, so 3600s stays.
  for (const auto& c : cases) EXPECT_EQ(format_duration_debug(c.d), c.text);
}

}  // namespace
}  // namespace vs
