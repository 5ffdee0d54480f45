// The control type that marks a selector as naming a field to type into.
//
// Contract: a constant only; any thread.
#pragma once

#include <string_view>

namespace vs::driver {

// The `control_type` of a selector that finds a field by a text (its
// label, placeholder or caption) to type into: the web driver then prefers,
// of the elements the text names, one that takes typed text.
inline constexpr std::string_view kFieldControl = "Edit";

}  // namespace vs::driver
