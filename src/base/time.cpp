/*
 * Writes clock instants and durations as fixed text and reads RFC 3339 text back into an instant.
 * The UTC writers share one helper that splits an instant into calendar fields and differ only in
 * their print pattern; the local-time writer goes through localtime_r under the shared environment
 * lock instead. The parser walks a single position through the text with small readers, checks the
 * calendar ranges next, and does the arithmetic last. A malformed or unrepresentable text comes
 * back as an error message that quotes it.
 */
#include "base/time.h"

#include <time.h>

#include <cstdio>
#include <mutex>

#include "base/env.h"

namespace vs {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  unsigned millis;
};

// Calendar fields of `t` in UTC; times before 1970 round down to the
// earlier second as well.
Civil utc_fields(SysTime t) {
  // Flooring keeps the remainder at zero or more, which the unsigned casts below rely on. One
  // millisecond before 1970 becomes 1969-12-31 23:59:59.999; a truncating cast would give
  // 1970-01-01 with a negative time of day.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const auto since_midnight = std::chrono::floor<std::chrono::milliseconds>(t - day);
  const std::chrono::hh_mm_ss hms{since_midnight};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(hms.hours().count()),
               static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count()),
               static_cast<unsigned>(hms.subseconds().count())};
}

std::string rfc3339_error(std::string_view text) {
  std::string msg = "`";
  msg += text;
  msg += "` is not an RFC 3339 instant (e.g. `2026-01-15T09:00:00Z`)";
  return msg;
}

// Reads exactly `n` ASCII digits at `pos`.
bool read_digits(std::string_view s, size_t& pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // The position moves only after all digits were read, so a failed call leaves it in place,
  // though `value` may already hold part of a number.
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// `whole`, then the fraction rest / (10 * divisor) with its trailing zeros
// dropped (no point at all when the fraction is zero).
void append_decimal(std::string& out, uint64_t whole, uint64_t rest, uint64_t divisor) {
  out += std::to_string(whole);
  if (rest == 0) return;
  out += '.';
  // `divisor` is the weight of the first decimal place, so leading zeros are kept: rest 50000000
  // with divisor 100000000 writes 0, then 5. The loop stops once nothing remains, which is what
  // drops the trailing zeros.
  while (rest > 0 && divisor > 0) {
    out += static_cast<char>('0' + rest / divisor);
    rest %= divisor;
    divisor /= 10;
  }
}

}  // namespace

std::string format_rfc3339_utc(SysTime t) {
  const Civil c = utc_fields(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02uZ", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string format_run_dir_name(SysTime t) {
  const Civil c = utc_fields(t);
  char buf[40];
  // Fields are zero-padded to a fixed width, so names with four-digit years sort in time order as
  // plain text.
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02u%02u%02u.%03uZ", c.year, c.month, c.day, c.hour,
                c.minute, c.second, c.millis);
  return buf;
}

std::string format_run_record_id(SysTime t, uint16_t suffix) {
  const Civil c = utc_fields(t);
  char buf[48];
  // Instants within the same second give the same text up to the suffix, so only the suffix tells
  // them apart. Four hex digits hold any 16-bit value.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u-%02u-%02uZ-%04x", c.year, c.month, c.day,
                c.hour, c.minute, c.second, static_cast<unsigned>(suffix));
  return buf;
}

std::string format_local_millis(SysTime t) {
  // Flooring keeps the milliseconds within 0 to 999 for times before 1970 too.
  const auto secs = std::chrono::floor<seconds>(t);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  {
    // localtime_r may read TZ from the environment.
    std::lock_guard<std::mutex> lock(env_mutex());
    localtime_r(&tt, &tm);
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buf;
}

Result<SysTime, std::string> parse_rfc3339(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(s, pos, 4, year) || !expect(s, pos, '-') || !read_digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, day)) {
    return err(rfc3339_error(s));
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return err(rfc3339_error(s));
  ++pos;
  if (!read_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, second)) {
    return err(rfc3339_error(s));
  }
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // Nanoseconds the next digit is worth. For ".067" the digits add 0, 60000000 and 7000000.
    // After nine digits the scale reaches 0, so further digits are read but add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A point must be followed by at least one digit.
    if (pos == start) return err(rfc3339_error(s));
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    int oh, om;
    if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om) || oh > 23 ||
        om > 59) {
      return err(rfc3339_error(s));
    }
    // Minutes ahead of UTC, subtracted below: 09:00:00+02:00 gives 120 and ends up as 07:00:00Z.
    offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
  } else {
    return err(rfc3339_error(s));
  }
  if (pos != s.size()) return err(rfc3339_error(s));

  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // This has to come before the conversion to days, which would quietly turn 2026-02-30 into 2
  // March. Second 60 is accepted in any minute, and the sum below carries it into the next one.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return err(rfc3339_error(s));

  const int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
  const int64_t secs = day_count * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // The clock counts nanoseconds in 64 bits (about 1677 to 2262).
  int64_t total;
  // The calendar check lets through any four-digit year, so a date such as 9999-12-31 is valid
  // there but too large in nanoseconds, and is refused here.
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return err(rfc3339_error(s));
  }
  return SysTime{std::chrono::duration_cast<SysTime::duration>(nanoseconds{total})};
}

std::string format_duration_debug(nanoseconds d) {
  std::string out;
  const int64_t count = d.count();
  uint64_t n = static_cast<uint64_t>(count);
  if (count < 0) {
    out += '-';
    // Negating in unsigned arithmetic gives the right magnitude even for the smallest 64-bit
    // value, whose signed negation would overflow.
    n = uint64_t{0} - n;
  }
  if (n >= 1'000'000'000) {
    append_decimal(out, n / 1'000'000'000, n % 1'000'000'000, 100'000'000);
    out += 's';
  } else if (n >= 1'000'000) {
    // The last argument is a tenth of the unit: 1500000 ns splits into 1 and 500000, and 500000 /
    // 100000 writes the 5 of "1.5ms".
    append_decimal(out, n / 1'000'000, n % 1'000'000, 100'000);
    out += "ms";
  } else if (n >= 1'000) {
    append_decimal(out, n / 1'000, n % 1'000, 100);
    out += "\xC2\xB5s";
  } else {
    out += std::to_string(n);
    out += "ns";
  }
  return out;
}

}  // namespace vs
