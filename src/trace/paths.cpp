/*
 * Derives the companion file names by reducing a path's final name to a stem and putting a new
 * name in its place. Spec, proposal and heal names take the final name as lossy text, so an
 * invalid name still yields a stem; repair and baseline names insist on valid UTF-8 and otherwise
 * start from a fixed name.
 */
#include "trace/paths.h"

#include <string_view>

#include "base/unicode.h"

namespace vs::trace {
namespace {

constexpr std::string_view kTraceSuffix = ".trace.jsonl";

// Changes `s` only on a match, and the result tells callers whether to try the next suffix.
bool cut_suffix(std::string& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

// The final name as text, empty when there is none.
std::string lossy_name(const Path& p) {
  const auto name = p.file_name();
  return name ? lossy_utf8(*name) : std::string();
}

// The final name when there is one and it is valid UTF-8.
std::optional<std::string> utf8_name(const Path& p) {
  const auto name = p.file_name();
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return std::string(*name);
}

std::string trace_stem(const Path& trace) {
  std::string stem = lossy_name(trace);
  cut_suffix(stem, kTraceSuffix);
  return stem;
}

}  // namespace

std::string spec_stem(const Path& spec) {
  std::string stem = lossy_name(spec);
  // The longest suffix goes first, or "login.flow.yaml" would give "login.flow". The chain stops
  // at the first cut, so "a.yml.yaml" becomes "a.yml", not "a".
  if (!cut_suffix(stem, ".flow.yaml") && !cut_suffix(stem, ".yaml")) cut_suffix(stem, ".yml");
  return stem;
}

Path default_trace_path(const Path& spec) { return spec.with_file_name(spec_stem(spec) + ".trace.jsonl"); }

Path default_values_path(const Path& spec) { return spec.with_file_name(spec_stem(spec) + ".values.yaml"); }

Path spec_dir(const Path& spec) {
  auto parent = spec.parent();
  if (!parent || parent->empty()) return Path(".");
  return *parent;
}

std::string rel(const Path& base, const Path& path) {
  if (auto rest = path.strip_prefix(base)) return rest->display();
  return path.display();
}

Path proposed_path(const Path& trace) { return trace.with_file_name(trace_stem(trace) + ".proposed.jsonl"); }

Path heal_page_path(const Path& trace) { return trace.with_file_name(trace_stem(trace) + ".heal.html"); }

Path repair_report_path(const Path& trace) {
  std::string stem = utf8_name(trace).value_or("flow.trace.jsonl");
  if (!cut_suffix(stem, kTraceSuffix)) cut_suffix(stem, ".jsonl");
  return trace.with_file_name(stem + ".repair.json");
}

Path baselines_dir(const Path& trace) {
  std::string stem = utf8_name(trace).value_or("trace");
  if (!cut_suffix(stem, kTraceSuffix)) {
    // Only the last extension goes: "orders.v2.jsonl" gives "orders.v2.baselines".
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos) stem.resize(dot);
  }
  const Path folder = trace.parent().value_or(Path("."));
  return folder.join(Path(stem + ".baselines"));
}

}  // namespace vs::trace
