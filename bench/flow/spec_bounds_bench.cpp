// How long a spec whose `foreach` multiplies takes to be refused, and how
// much memory that takes: the 63 KB and 603 KB specs of
// tests/support/foreach_bomb.h in both shapes (few values copied whole by
// many steps, refused once the expansion budget is spent; many values times
// many steps, refused before any copy), and reading /dev/zero as a spec.
//
//   bench_spec_bounds        Google Benchmark runs: time per call, MB/s of
//                            the spec's text, and the peak of live heap
//                            bytes during a call (peak_MB)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "base/input_limits.h"
#include "base/path.h"
#include "flow/spec.h"
#include "support/foreach_bomb.h"

namespace {

void measure(benchmark::State& state, size_t bytes, const std::function<bool()>& call) {
  vs::bench::measure_heap(state, bytes, call, "the spec was not refused as expected");
}

// args: spec bytes, values, template steps.
void BM_ForeachBomb(benchmark::State& state) {
  const std::string text = vs::test::foreach_bomb(static_cast<size_t>(state.range(0)),
                                                  static_cast<size_t>(state.range(1)),
                                                  static_cast<size_t>(state.range(2)));
  measure(state, text.size(), [&] {
    auto r = vs::flow::FlowSpec::parse(text);
    return !r.ok() && r.error().text().find("foreach expansion limit exceeded") != std::string::npos;
  });
}

void BM_DevZeroAsSpec(benchmark::State& state) {
  measure(state, vs::limits::kFlowSpec.bytes, [] {
    auto r = vs::flow::FlowSpec::load(vs::Path(std::string("/dev/zero")));
    return !r.ok() && r.error().text().find("larger than") != std::string::npos;
  });
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_ForeachBomb)
    ->ArgNames({"bytes", "values", "steps"})
    ->Args({63 * 1024, 20, 100})
    ->Args({603 * 1024, 20, 100})
    ->Args({63 * 1024, 1000, 2000})
    ->Args({603 * 1024, 20000, 20000})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_DevZeroAsSpec)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
