// Trace loading speed and memory: load_trace and the get_trace path
// (trace_json) on a generated 10 MB trace, and the generic YAML road on a
// mapping of 50,000 integer keys.
//
//   bench_trace_load                  Google Benchmark runs; MB/s, and the
//                                     peak of live heap bytes during a call
//                                     (peak_MB, peak_x_file: per file byte)
//   bench_trace_load --peak-rss       one call of each in a forked child,
//                                     printing the growth of its max RSS
//   bench_trace_load --step-memory    what a step loaded by load_trace
//                                     holds: the record sizes, and the heap
//                                     bytes and blocks of each part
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
#include "trace/step.h"
#include "trace_gen.h"

namespace {

// A lower bound: the generator stops at the first whole line that reaches 10,485,760 bytes, so
// rates and ratios use TraceFile::bytes, the real length.
constexpr size_t kTraceBytes = 10u << 20;

// Owns a generated trace on disk: the constructor writes it into a new temporary folder, and the
// destructor removes both.
struct TraceFile {
  std::string dir;
  std::string path;
  size_t bytes = 0;

  TraceFile() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vs-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/bench.trace.jsonl";
    std::string text = vs::bench::make_trace(kTraceBytes);
    bytes = text.size();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(path, std::ios::binary) << text;
  }
  ~TraceFile() {
    // The file goes first, since rmdir removes only an empty folder.
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
  }
};

// The file is made on the first call and shared from then on, so a run that selects only the YAML
// benchmark does not generate it. It is removed when the program exits normally.
const TraceFile& trace_file() {
  static TraceFile f;
  return f;
}

std::string integer_key_yaml(size_t keys) {
  std::string text;
  // The keys are distinct as long as there are at most 1000003 of them, because that modulus is
  // prime and does not divide 7919. They do not arrive sorted: i = 126 gives 997794, and i = 127
  // wraps to 5710.
  for (size_t i = 0; i < keys; ++i) text += std::to_string(i * 7919 % 1000003) + ": v\n";
  return text;
}

// As measure_heap, with the peak also as a multiple of the input.
void measure(benchmark::State& state, size_t bytes, const std::function<bool()>& call) {
  const size_t peak = vs::bench::measure_heap(state, bytes, call, "the call failed");
  state.counters["peak_x_file"] = static_cast<double>(peak) / static_cast<double>(bytes);
}

void BM_LoadTrace(benchmark::State& state) {
  // Fetched before the measured loop, so generating the file counts towards neither the time nor
  // the peak.
  const auto& f = trace_file();
  measure(state, f.bytes, [&] {
    auto r = vs::replay::load_trace(f.path);
    // Keeps the compiler from discarding the result. It is destroyed when the lambda returns, so
    // freeing it is part of the timed call, while the peak counter still remembers its size.
    benchmark::DoNotOptimize(r);
    return r.ok();
  });
}
// On a shared machine the fastest of several runs is the steadiest figure.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Google Benchmark computes the "min" statistic over repetitions, so it appears only when the
// benchmark is run more than once.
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
  // ru_maxrss is a high-water mark, in kilobytes on Linux, and does not fall when memory is freed.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Each call runs in a child of its own, so the high-water mark left by one call cannot hide the
// growth of the next. The child takes its own reading before and after the call and prints the
// difference.
void rss_of(const char* name, size_t bytes, const std::function<bool()>& call) {
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    const long before = max_rss_kb();
    const bool ok = call();
    const long grown = max_rss_kb() - before;
    // The growth is in kilobytes: 20480 prints as 20.0 MB, and against an input of 10485760 bytes
    // as 2.00 x.
    std::printf("%-16s %s  max RSS grew by %.1f MB (%.2f x the %.1f MB input)\n", name, ok ? "ok    " : "FAILED",
                grown / 1024.0, grown * 1024.0 / static_cast<double>(bytes), bytes / 1048576.0);
    std::fflush(stdout);
    // _exit skips static destructors, so the child does not delete the trace file that the parent
    // and the next child still need. It also skips flushing stdio, hence the fflush before it.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

int peak_rss() {
  const auto& f = trace_file();
  // Hands freed heap, such as the generated text, back to the system. Otherwise a child could
  // reuse those resident pages and its growth would look too small.
  malloc_trim(0);
  rss_of("load_trace", f.bytes, [&] { return vs::replay::load_trace(f.path).ok(); });
  rss_of("get_trace path", f.bytes, [&] { return vs::replay::trace_json(f.path).ok(); });
  return 0;
}

// ---------------------------------------------------------------- step memory

template <class T>
void size_row(const char* name) {
  std::printf("  %-34s %5zu bytes\n", name, sizeof(T));
}

// The heap a copy of one part of every step takes: copies hold their lists
// at their exact sizes, as the loader leaves them.
template <class Part>
void part_row(const char* name, const std::vector<vs::trace::Step>& steps, Part part) {
  using P = std::decay_t<decltype(part(steps.front()))>;
  {
    std::vector<P> copies;
    // Reserved before the baseline is read, so the array of inline parts stays out of the heap
    // figure and no regrowth disturbs it.
    copies.reserve(steps.size());
    const size_t bytes1 = vs::bench::live_bytes();
    const size_t blocks1 = vs::bench::live_blocks();
    for (const auto& s : steps) copies.push_back(part(s));
    const double n = static_cast<double>(steps.size());
    std::printf("  %-14s inline %4zu  heap %7.1f bytes in %5.2f blocks a step\n", name, sizeof(P),
                static_cast<double>(vs::bench::live_bytes() - bytes1) / n,
                static_cast<double>(vs::bench::live_blocks() - blocks1) / n);
  }
}

// Prints three views: the inline size of the records, the heap one loaded trace needs and keeps,
// and the share of each step part, found by copying that part out of every step.
int step_memory() {
  using namespace vs::trace;
  // Made before the baseline below, so the file's own strings and its generation are not charged
  // to load_trace.
  const auto& f = trace_file();
  std::printf("record sizes:\n");
  size_row<Step>("Step");
  size_row<Action>("Action");
  size_row<Action::Params>("Action::Params");
  size_row<TypeTextParams>("TypeTextParams");
  size_row<PressKeyParams>("PressKeyParams");
  size_row<UploadParams>("UploadParams");
  size_row<AgentRunParams>("AgentRunParams");
  size_row<Assertion>("Assertion");
  size_row<Selector>("Selector");
  size_row<Condition>("Condition");
  size_row<Sync>("Sync");
  size_row<Artifacts>("Artifacts");
  size_row<Guard>("Guard");
  size_row<Repeat>("Repeat");
  size_row<Observed>("Observed");
  size_row<std::string>("std::string");
  size_row<std::optional<std::string>>("std::optional<std::string>");
  size_row<vs::json::Value>("json::Value");
  size_row<vs::json::Object>("json::Object");

  const size_t bytes0 = vs::bench::live_bytes();
  const size_t blocks0 = vs::bench::live_blocks();
  vs::bench::reset_peak();
  auto r = vs::replay::load_trace(f.path);
  if (!r.ok()) {
    std::printf("load_trace failed: %s\n", r.error().text().c_str());
    return 1;
  }
  const size_t peak = vs::bench::peak_bytes() - bytes0;
  // Read while r is alive, so this is what the loaded trace keeps; the peak above also includes
  // memory released during loading.
  const size_t held = vs::bench::live_bytes() - bytes0;
  const size_t blocks = vs::bench::live_blocks() - blocks0;
  const auto& steps = r->steps;
  const double n = static_cast<double>(steps.size());
  // The file has one line more than it has steps, the header, hence n + 1.
  std::printf("\nload_trace of %.1f MB, %zu steps (%.0f bytes of text a line):\n", f.bytes / 1048576.0,
              steps.size(), static_cast<double>(f.bytes) / (n + 1));
  std::printf("  peak %.1f MB (%.2f x the file), held after %.1f MB (%.2f x) in %zu blocks\n",
              peak / 1048576.0, static_cast<double>(peak) / static_cast<double>(f.bytes), held / 1048576.0,
              static_cast<double>(held) / static_cast<double>(f.bytes), blocks);
  // The held bytes already include the inline records, so the sizeof in brackets is a part of the
  // total and not an addition to it.
  std::printf("  a step: %.0f bytes (%zu inline) in %.1f blocks\n", static_cast<double>(held) / n, sizeof(Step),
              static_cast<double>(blocks) / n);
  std::printf("\nparts of a step (copied):\n");
  part_row("id", steps, [](const Step& s) { return s.id; });
  part_row("intent", steps, [](const Step& s) { return s.intent; });
  part_row("surface", steps, [](const Step& s) { return s.surface; });
  part_row("action", steps, [](const Step& s) { return s.action; });
  part_row("selectors", steps, [](const Step& s) { return s.selectors; });
  part_row("sync", steps, [](const Step& s) { return s.sync; });
  part_row("artifacts", steps, [](const Step& s) { return s.artifacts; });
  part_row("guards", steps, [](const Step& s) { return s.guards; });
  part_row("repeat", steps, [](const Step& s) { return s.repeat; });
  part_row("observed", steps, [](const Step& s) { return s.observed; });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's own modes are looked for before the library sees the arguments, because
  // ReportUnrecognizedArguments would reject them. With both given, --peak-rss wins.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--peak-rss") == 0) return peak_rss();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--step-memory") == 0) return step_memory();
  // Initialize removes the flags it knows from argv, so whatever is left over makes the next check
  // print an error and end with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
