// The recorder's settings: read from the environment once, at the command
// boundary (commands/context_from_env.h), and carried in one record from there on.
//
// Contract: pure; nothing here reads the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vs::recorder {

inline constexpr uint64_t kDefaultStepTimeoutMs = 5000;

struct RecordSettings {
  // VORNSTEAD_PROGRESS is "1": the live step lines are printed.
  bool progress = false;
  // VORNSTEAD_STEP_TIMEOUT_MS: the per-step wait budget.
  uint64_t step_timeout_ms = kDefaultStepTimeoutMs;
};

// The step wait budget of a VORNSTEAD_STEP_TIMEOUT_MS value: decimal digits
// after at most one leading "+", within 64 bits; anything else (unset,
// empty, a sign alone, a "-", a blank, a unit) gives the default.
uint64_t parse_step_timeout_ms(std::optional<std::string_view> value);

}  // namespace vs::recorder
