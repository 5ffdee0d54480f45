// bench_web_commands: replays one web trace through the replay engine and
// the Chromium driver, as `vornstead run` does, and prints how many DevTools
// protocol commands each step sent, by the step's action kind.
//
//   bench_web_commands --trace PATH [--recording-detail full|low|off]
//
// The trace's `${NAME}` references are read from the environment (run.sh
// exports SHOP_URL). The counts come from the DevTools client's process-wide
// per-method tally (`cdp::command_counts`), read before the run and after
// each step's result reaches the progress callback. Beside them it prints
// the engine's own processor time per step: the user and system time of
// this process (every thread of the engine, the DevTools client's reader
// and event threads included; not the browser, a process of its own),
// read at the same moments.
//
// The engine launches the application just before its first step, and the
// progress callback only hears about steps, so the first step's reading
// holds the launch too. The launch is therefore also measured alone: the
// trace's header line replayed as a trace without steps, on a driver of its
// own; the first step is shown with and without that figure.
//
// Run directories go beside the trace (".vornstead/runs"), as with
// `vornstead run`. Exits 0 when the replay passed, 1 when it failed, 2 when it
// could not run. Single-threaded; the shared browser ends with the program.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "evidence/frame_recorder.h"
#include "replay/engine.h"
#include "replay/load_trace.h"
#include "trace/action.h"
#include "web/cdp.h"
#include "web/shared_browser.h"
#include "web/web_driver.h"

namespace {

using namespace vs;
using Counts = std::map<std::string, std::uint64_t>;

// The commands sent between two readings of the tally, by method.
Counts since(const Counts& before, const Counts& after) {
  Counts out;
  for (const auto& [method, n] : after) {
    auto it = before.find(method);
    const std::uint64_t was = it == before.end() ? 0 : it->second;
    if (n > was) out[method] = n - was;
  }
  return out;
}

std::uint64_t total(const Counts& c) {
  std::uint64_t n = 0;
  for (const auto& [method, k] : c) n += k;
  return n;
}

void add_into(Counts& into, const Counts& c) {
  for (const auto& [method, n] : c) into[method] += n;
}

// "Runtime.callFunctionOn 9, DOM.describeNode 3": the methods, most used
// first, ties in name order.
std::string methods_line(const Counts& c) {
  std::vector<std::pair<std::string, std::uint64_t>> v(c.begin(), c.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [method, n] : v) {
    if (!out.empty()) out += ", ";
    out += method + " " + std::to_string(n);
  }
  return out;
}

// The processor time this process has used so far, user and system, in
// milliseconds.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A run that could not be carried out: the reason, exit code 2.
int fail(const std::string& why) {
  std::fprintf(stderr, "bench_web_commands: %s\n", why.c_str());
  return 2;
}

int usage(const char* why) {
  std::fprintf(stderr, "bench_web_commands: %s\nusage: bench_web_commands --trace PATH [--recording-detail full|low|off]\n",
               why);
  return 2;
}

// The trace's first line that is not blank: its header.
std::optional<std::string> header_line(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
    pos = end + 1;
  }
  return std::nullopt;
}

// A fresh driver, or the reason there is none.
std::unique_ptr<web::WebAppDriver> new_driver() {
  auto made = web::WebAppDriver::create();
  if (!made) {
    fail(made.error().text());
    return nullptr;
  }
  return std::move(made).value();
}

struct StepReading {
  std::string id;
  std::string kind;
  bool passed = false;
  std::uint64_t duration_ms = 0;
  Counts commands;
  // The engine's processor time during the step.
  double cpu_ms = 0;
};

int run(const std::string& trace_path, const evidence::RecordingOptions& options) {
  auto loaded = replay::load_trace(trace_path);
  if (!loaded) return fail(loaded.error().text());
  std::map<std::string, std::string> kind_of;
  for (const trace::Step& step : loaded->steps) kind_of[step.id] = std::string(trace::kind_name(step.action.kind));

  auto text = read_file(trace_path);
  if (!text) return fail(text.error());
  std::optional<std::string> header = header_line(*text);
  if (!header) return fail("the trace has no header line");

  const replay::SecretScan no_scan;
  const driver::RunContext run_context;
  const std::map<std::string, std::string> no_exports;
  const replay::ProgressFn quiet = [](const report::StepResult&) {};

  // 1. Browser start and one launch, so that every reading below is of a
  // running browser.
  const Counts at_start = cdp::command_counts();
  char scratch_template[] = "/tmp/bench-web-launch-XXXXXX";
  if (!mkdtemp(scratch_template)) return fail("cannot make a scratch folder");
  const std::string scratch = scratch_template;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{scratch};
  const std::string launch_trace = scratch + "/launch.trace.jsonl";
  if (auto w = atomic_write(launch_trace, *header + "\n"); !w) return fail(w.error());
  {
    auto d = new_driver();
    if (!d) return 2;
    auto warm = replay::run_trace(replay::RunRequest{Path(launch_trace), *d, run_context, no_scan, options, no_exports, quiet});
    if (!warm) return fail(warm.error().text());
  }
  const Counts browser_start = since(at_start, cdp::command_counts());

  // 2. The launch alone: the header replayed without steps.
  Counts context_setup;
  Counts launch;
  double launch_cpu_ms = 0;
  {
    const Counts before_create = cdp::command_counts();
    auto d = new_driver();
    if (!d) return 2;
    const Counts before_launch = cdp::command_counts();
    context_setup = since(before_create, before_launch);
    const double cpu_before = cpu_ms();
    auto r = replay::run_trace(replay::RunRequest{Path(launch_trace), *d, run_context, no_scan, options, no_exports, quiet});
    if (!r) return fail(r.error().text());
    launch = since(before_launch, cdp::command_counts());
    launch_cpu_ms = cpu_ms() - cpu_before;
  }

  // 3. The whole trace, read step by step.
  std::vector<StepReading> steps;
  Counts run_end;
  Counts release;
  bool passed = false;
  uint64_t run_ms = 0;
  {
    auto d = new_driver();
    if (!d) return 2;
    Counts last = cdp::command_counts();
    double last_cpu = cpu_ms();
    const replay::ProgressFn progress = [&](const report::StepResult& result) {
      Counts now = cdp::command_counts();
      const double now_cpu = cpu_ms();
      StepReading reading;
      reading.id = result.id;
      // A later pass of a repeated step ("s0004.2") has its step's kind.
      auto it = kind_of.find(result.id.substr(0, result.id.find('.')));
      reading.kind = it == kind_of.end() ? "?" : it->second;
      reading.passed = result.status == report::StepStatus::Passed;
      reading.duration_ms = result.duration_ms;
      reading.commands = since(last, now);
      reading.cpu_ms = now_cpu - last_cpu;
      steps.push_back(std::move(reading));
      last = std::move(now);
      last_cpu = now_cpu;
    };
    auto r = replay::run_trace(replay::RunRequest{Path(trace_path), *d, run_context, no_scan, options, no_exports, progress});
    if (!r) return fail(r.error().text());
    Counts after_run = cdp::command_counts();
    run_end = since(last, after_run);
    passed = r->report.passed;
    run_ms = r->report.duration_ms;
    for (const auto& step : r->report.steps) {
      if (step.status != report::StepStatus::Passed)
        std::fprintf(stderr, "step %s %s: %s\n", step.id.c_str(), step.intent.c_str(),
                     step.detail.value_or("").c_str());
    }
    d.reset();
    release = since(after_run, cdp::command_counts());
  }

  std::printf("DevTools protocol commands of one replay of %s (recording detail %s)\n\n", trace_path.c_str(),
              std::string(evidence::detail_name(options.detail)).c_str());
  std::printf("%-8s %-12s %8s %6s %7s  %s\n", "step", "kind", "commands", "ms", "cpu ms", "methods");
  for (const auto& s : steps) {
    std::printf("%-8s %-12s %8llu %6llu %7.1f  %s%s\n", s.id.c_str(), s.kind.c_str(),
                static_cast<unsigned long long>(total(s.commands)), static_cast<unsigned long long>(s.duration_ms),
                s.cpu_ms, s.passed ? "" : "[not passed] ", methods_line(s.commands).c_str());
  }
  std::printf("\nbrowser start (first driver and launch): %llu  %s\n",
              static_cast<unsigned long long>(total(browser_start)), methods_line(browser_start).c_str());
  std::printf("driver set-up (browser context):          %llu  %s\n",
              static_cast<unsigned long long>(total(context_setup)), methods_line(context_setup).c_str());
  std::printf("launch (header replayed without steps):   %llu  %s\n",
              static_cast<unsigned long long>(total(launch)), methods_line(launch).c_str());
  std::printf("run end (after the last step):            %llu  %s\n",
              static_cast<unsigned long long>(total(run_end)), methods_line(run_end).c_str());
  std::printf("driver release:                           %llu  %s\n",
              static_cast<unsigned long long>(total(release)), methods_line(release).c_str());

  // By kind, the launch taken out of the first step's reading.
  struct KindSum {
    std::uint64_t steps = 0;
    std::uint64_t commands = 0;
    Counts methods;
    double cpu_ms = 0;
  };
  std::vector<double> step_cpu;
  std::map<std::string, KindSum> by_kind;
  std::uint64_t all = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    Counts c = steps[i].commands;
    if (i == 0) {
      for (const auto& [method, n] : launch) {
        auto it = c.find(method);
        if (it == c.end()) continue;
        it->second -= std::min(it->second, n);
        if (it->second == 0) c.erase(it);
      }
      std::printf("\n%s without the launch: %llu commands\n", steps[i].id.c_str(),
                  static_cast<unsigned long long>(total(c)));
    }
    const double cpu = i == 0 ? std::max(0.0, steps[i].cpu_ms - launch_cpu_ms) : steps[i].cpu_ms;
    step_cpu.push_back(cpu);
    KindSum& k = by_kind[steps[i].kind];
    k.steps += 1;
    k.commands += total(c);
    add_into(k.methods, c);
    k.cpu_ms += cpu;
    all += total(c);
  }
  std::printf("\n%-12s %6s %9s %9s %8s  %s\n", "kind", "steps", "commands", "per step", "cpu/step", "methods");
  std::printf("%-12s %6d %9llu %9.1f %8.1f  %s\n", "launch", 1, static_cast<unsigned long long>(total(launch)),
              static_cast<double>(total(launch)), launch_cpu_ms, methods_line(launch).c_str());
  for (const auto& [kind, k] : by_kind) {
    const double n = static_cast<double>(k.steps);
    std::printf("%-12s %6llu %9llu %9.1f %8.1f  %s\n", kind.c_str(), static_cast<unsigned long long>(k.steps),
                static_cast<unsigned long long>(k.commands), static_cast<double>(k.commands) / n, k.cpu_ms / n,
                methods_line(k.methods).c_str());
  }
  std::printf("%-12s %6zu %9llu  (launch and steps; the run took %llu ms in the engine and %s)\n", "all",
              steps.size(), static_cast<unsigned long long>(all + total(launch)),
              static_cast<unsigned long long>(run_ms), passed ? "passed" : "FAILED");
  double cpu_sum = 0;
  for (double c : step_cpu) cpu_sum += c;
  std::printf("\nengine processor time per step (ms, the launch taken out of the first): median %.1f, mean %.1f, "
              "max %.1f\n",
              median_of(step_cpu), step_cpu.empty() ? 0.0 : cpu_sum / static_cast<double>(step_cpu.size()),
              step_cpu.empty() ? 0.0 : *std::max_element(step_cpu.begin(), step_cpu.end()));
  return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> trace_path;
  evidence::RecordingOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--trace" && i + 1 < argc) {
      trace_path = argv[++i];
    } else if (arg == "--recording-detail" && i + 1 < argc) {
      auto detail = evidence::parse_recording_detail(argv[++i]);
      if (!detail) return usage(detail.error().c_str());
      options.detail = *detail;
    } else {
      return usage(("unexpected argument '" + std::string(arg) + "'").c_str());
    }
  }
  if (!trace_path) return usage("--trace is required");
  // Counted as one command-line invocation: the shared browser is shut
  // down when it ends.
  web::InvocationGuard invocation;
  return run(*trace_path, options);
}
