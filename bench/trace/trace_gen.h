// A deterministic trace text for the loading benchmarks: one header line and
// step lines in the shapes the recorder writes (typed text, clicks with
// dialogs, key presses, assertions, waits, guards and repeat markers,
// screenshots and recording spans), with the step ids, texts and selectors
// varied by a fixed pseudo-random sequence so that no two lines are equal.
#pragma once

#include <cstdint>
#include <string>

namespace vs::bench {

// The trace text: the header line, then steps until the text holds at least
// `min_bytes` bytes. Every line ends in "\n". The same arguments always give
// the same text.
std::string make_trace(size_t min_bytes);

}  // namespace vs::bench
