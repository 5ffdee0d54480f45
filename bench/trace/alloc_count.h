// Live and peak bytes of the program's operator new, for benchmarks that
// report the memory a call needs. The counting operators are defined in
// alloc_count.cpp and replace the global ones in any program linking it.
// Counters are atomic; the figures are meant for one thread at a time.
#pragma once

#include <cstddef>

namespace vs::bench {

// Bytes allocated through operator new and not yet freed (as the allocator
// hands them out: malloc_usable_size of each block).
size_t live_bytes();
// Blocks allocated through operator new and not yet freed.
size_t live_blocks();
// The highest live_bytes() since the last reset_peak().
size_t peak_bytes();
// Starts a new peak from the current live bytes.
void reset_peak();

}  // namespace vs::bench
