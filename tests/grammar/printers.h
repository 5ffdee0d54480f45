// How test failures show the grammar's values: their debug forms.
#pragma once

#include <ostream>

#include "grammar/resolved.h"

namespace vs::grammar {

inline void PrintTo(const Target& t, std::ostream* os) { *os << debug_text(t); }
inline void PrintTo(const ResolvedAction& a, std::ostream* os) { *os << debug_text(a); }
inline void PrintTo(const RulesError& e, std::ostream* os) { *os << e.display(); }

}  // namespace vs::grammar
