// Trace loading speed and memory: load_trace and the get_trace path
// (trace_json) on a generated 10 MB trace, and the generic YAML road on a
// mapping of 50,000 integer keys.
//
//   bench_trace_load                  Google Benchmark runs; MB/s, and the
//                                     peak of live heap bytes during a call
//                                     (peak_MB, peak_x_file: per file byte)
//   bench_trace_load --peak-rss       one call of each in a forked child,
//                                     printing the growth of its max RSS
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "codec/yaml.h"
#include "replay/load_trace.h"
#include "replay/trace_json.h"
#include "trace_gen.h"

namespace {

constexpr size_t kTraceBytes = 10u << 20;

struct TraceFile {
  std::string dir;
  std::string path;
  size_t bytes = 0;

  TraceFile() {
    char tmpl[] = "/tmp/vs-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/bench.trace.jsonl";
    std::string text = vs::bench::make_trace(kTraceBytes);
    bytes = text.size();
    std::ofstream(path, std::ios::binary) << text;
  }
  ~TraceFile() {
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
  }
};

const TraceFile& trace_file() {
  static TraceFile f;
  return f;
}

std::string integer_key_yaml(size_t keys) {
  std::string text;
  for (size_t i = 0; i < keys; ++i) text += std::to_string(i * 7919 % 1000003) + ": v\n";
  return text;
}

// Runs `call` once per iteration and reports bytes per second for `bytes`
// input bytes, and the peak live heap growth of one call.
void measure(benchmark::State& state, size_t bytes, const std::function<bool()>& call) {
  size_t peak = 0;
  for (auto _ : state) {
    const size_t before = vs::bench::live_bytes();
    vs::bench::reset_peak();
    if (!call()) {
      state.SkipWithError("the call failed");
      return;
    }
    peak = std::max(peak, vs::bench::peak_bytes() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_x_file"] = static_cast<double>(peak) / static_cast<double>(bytes);
}

void BM_LoadTrace(benchmark::State& state) {
  const auto& f = trace_file();
  measure(state, f.bytes, [&] {
    auto r = vs::replay::load_trace(f.path);
    benchmark::DoNotOptimize(r);
    return r.ok();
  });
}
// On a shared machine the fastest of several runs is the steadiest figure.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_LoadTrace)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

void BM_GetTraceJson(benchmark::State& state) {
  const auto& f = trace_file();
  measure(state, f.bytes, [&] {
    auto r = vs::replay::trace_json(f.path);
    benchmark::DoNotOptimize(r);
    return r.ok();
  });
}
BENCHMARK(BM_GetTraceJson)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

void BM_YamlIntegerKeys(benchmark::State& state) {
  const std::string text = integer_key_yaml(50000);
  measure(state, text.size(), [&] {
    auto r = vs::yaml::parse_value(text);
    benchmark::DoNotOptimize(r);
    return r.ok();
  });
}
BENCHMARK(BM_YamlIntegerKeys)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// ---------------------------------------------------------------- max RSS

long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void rss_of(const char* name, size_t bytes, const std::function<bool()>& call) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    const long before = max_rss_kb();
    const bool ok = call();
    const long grown = max_rss_kb() - before;
    std::printf("%-16s %s  max RSS grew by %.1f MB (%.2f x the %.1f MB input)\n", name, ok ? "ok    " : "FAILED",
                grown / 1024.0, grown * 1024.0 / static_cast<double>(bytes), bytes / 1048576.0);
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

int peak_rss() {
  const auto& f = trace_file();
  malloc_trim(0);
  rss_of("load_trace", f.bytes, [&] { return vs::replay::load_trace(f.path).ok(); });
  rss_of("get_trace path", f.bytes, [&] { return vs::replay::trace_json(f.path).ok(); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--peak-rss") == 0) return peak_rss();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
