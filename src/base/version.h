// The engine's own version: shown by `--version` and the Python module,
// written into run records, and compared with a suite's `min_version`.
#pragma once

#include <string_view>

namespace vs {

inline constexpr std::string_view kEngineVersion = "0.23.21";

}  // namespace vs
