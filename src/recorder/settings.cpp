/*
 * Turns the text of a timeout setting into milliseconds, falling back to the default at the first
 * sign of malformed input instead of reporting an error.
 */
#include "recorder/settings.h"

#include <string>


namespace vs::recorder {

uint64_t parse_step_timeout_ms(std::optional<std::string_view> value) {
  if (!value) return kDefaultStepTimeoutMs;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultStepTimeoutMs;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultStepTimeoutMs;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently: with n at
    // 1844674407370955161, a next digit of 5 still fits and a 6 does not.
    if (n > (UINT64_MAX - d) / 10) return kDefaultStepTimeoutMs;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace vs::recorder
