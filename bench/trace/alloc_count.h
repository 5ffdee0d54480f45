// Live and peak bytes of the program's operator new, for benchmarks that
// report the memory a call needs. The counting operators are defined in
// alloc_count.cpp and replace the global ones in any program linking it.
// Counters are atomic; the figures are meant for one thread at a time.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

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

// Runs `call` once per iteration; reports bytes per second for `bytes`
// input bytes and, as `peak_MB`, the peak live heap growth of one call,
// which it returns. A call that returns false ends the benchmark with
// `failure` as its error.
inline size_t measure_heap(benchmark::State& state, size_t bytes, const std::function<bool()>& call,
                           const char* failure) {
  size_t peak = 0;
  for (auto _ : state) {
    const size_t before = live_bytes();
    reset_peak();
    if (!call()) {
      state.SkipWithError(failure);
      return peak;
    }
    peak = std::max(peak, peak_bytes() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  return peak;
}

}  // namespace vs::bench
