// How a text rung matched its element when recorded: a small enumeration
// shared by the trace records, the driver's selectors and the web driver's
// text lookup. Pure type; no functions.
#pragma once

#include <cstdint>

namespace vs::trace {

// How a text rung's words matched the element's caption when the step was
// recorded, from the strictest rule to the loosest: the caption equalled
// the words, began with them, equalled them once ASCII letters are folded
// to lower case, or began with them so folded. Replay takes the element by
// no looser a rule (`Exact` admits only equal captions; `Prefix` also
// prefixes; `CaseFolded` also folded equality; `CaseFoldedPrefix` all).
enum class TextMatch : uint8_t { Exact, Prefix, CaseFolded, CaseFoldedPrefix };

}  // namespace vs::trace
