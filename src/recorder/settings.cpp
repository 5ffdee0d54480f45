#include "recorder/settings.h"

#include <string>

#include "base/env.h"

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
    if (n > (UINT64_MAX - d) / 10) return kDefaultStepTimeoutMs;
    n = n * 10 + d;
  }
  return n;
}

RecordSettings RecordSettings::from_env() {
  RecordSettings s;
  std::optional<std::string> progress = env_get("VORNSTEAD_PROGRESS");
  s.progress = progress && *progress == "1";
  std::optional<std::string> timeout = env_get("VORNSTEAD_STEP_TIMEOUT_MS");
  s.step_timeout_ms =
      parse_step_timeout_ms(timeout ? std::optional<std::string_view>(*timeout) : std::nullopt);
  return s;
}

}  // namespace vs::recorder
