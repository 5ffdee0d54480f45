/*
 * Turns side-effect records into JSON through the codec, and one run's file-system observation
 * into report text. FsLog::report_lines takes each event's text from FsEvent::line and its fault
 * lines from distinct_faults.
 */
#include "harness/side_effect.h"

#include <set>

#include "base/format.h"
#include "harness/describe.h"

VS_CODEC_INSTANTIATE(vs::harness::SideEffect);

namespace vs::harness {

std::string to_json(const SideEffect& e) { return codec::to_json(e); }
std::string to_json(const std::vector<SideEffect>& effects) { return json::write(codec::Codec<std::vector<SideEffect>>::write(effects)); }

std::string FsEvent::line() const {
  std::string flags_part = flags ? fmt(" [{}]", {*flags}) : "";
  std::string path_part;
  // A prefix test: "rename" and "renameat2" both take the two-path form, with "?" for a missing
  // side.
  if (op.rfind("rename", 0) == 0)
    path_part = fmt("{} -> {}", {path.value_or("?"), dest.value_or("?")});
  else
    path_part = path.value_or("<path unknown>");
  std::string detail_part = detail ? fmt(" ({})", {*detail}) : "";
  return fmt("{}{} {}{} at {}ms", {op, flags_part, path_part, detail_part, std::to_string(at_ms)});
}

std::vector<std::string> FsLog::distinct_faults() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // insert().second is true just on first sight, so {b, a, b} gives {b, a}.
  for (const auto& f : faults)
    if (seen.insert(f).second) out.push_back(f);
  return out;
}

std::vector<std::string> FsLog::report_lines() const {
  if (events.empty() && faults.empty()) return {};
  std::vector<std::string> out;
  // With faults alone the heading still appears, counting 0.
  out.push_back(fmt("filesystem observation: observed (linux seccomp); {} destructive syscall(s)",
                    {std::to_string(events.size())}));
  for (const auto& e : events) out.push_back("  " + e.line());
  for (const auto& f : distinct_faults()) out.push_back("  fault: " + f);
  return out;
}

}  // namespace vs::harness
