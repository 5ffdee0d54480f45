// Timestamps and durations in the system's fixed text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vs {

using SysTime = std::chrono::system_clock::time_point;

// UTC, whole seconds: 2026-01-15T09:00:00Z.
std::string format_rfc3339_utc(SysTime t);

// UTC with milliseconds, for run directories: 20260115T090000.067Z.
std::string format_run_dir_name(SysTime t);

// UTC, whole seconds, then the suffix as four hex digits:
// 2026-01-15T09-00-00Z-0a3f.
std::string format_run_record_id(SysTime t, uint16_t suffix);

// Local time with milliseconds and no zone: 2026-01-15T09:00:00.067.
std::string format_local_millis(SysTime t);

// Reads an RFC 3339 instant: date, 'T', 't' or a blank, time with seconds up
// to 60 and an optional fraction, then 'Z', 'z' or ±HH:MM. A leap second
// counts as the first second of the next minute; fraction digits beyond
// nanoseconds are dropped.
Result<SysTime, std::string> parse_rfc3339(std::string_view text);

// A duration as 30s, 1.5s, 250ms, 12µs or 5ns: the largest unit that is at
// most the value, with the exact remainder as a fraction (trailing zeros
// dropped).
std::string format_duration_debug(std::chrono::nanoseconds d);

}  // namespace vs
