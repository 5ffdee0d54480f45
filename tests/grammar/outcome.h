// One text for what the grammar answered, so that table tests can state
// each case on one line: the debug forms of the actions joined by " ; ", or
// "refused: " and the reason.
#pragma once

#include <string>

#include "grammar/resolved.h"

namespace vs::grammar::test {

inline std::string outcome(const RulesResult<Actions>& r) {
  if (!r.ok()) return "refused: " + r.error().reason;
  std::string out;
  for (const auto& a : r.value()) {
    if (!out.empty()) out += " ; ";
    out += debug_text(a);
  }
  return out;
}

inline std::string outcome(const RulesResult<Target>& r) {
  if (!r.ok()) return "refused: " + r.error().reason;
  return debug_text(r.value());
}

}  // namespace vs::grammar::test
