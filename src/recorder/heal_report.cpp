/*
 * Reads a trace's steps, compares two step lists by position, and builds the report, errors and
 * file names a heal works with. Text is cut into lines, blank ones are skipped, and each other
 * line is parsed as a header or a step; the first failure ends the reading and comes back as a
 * HealError whose kind says which of its other fields were filled. The comparison uses the steps'
 * JSON values as well as their typed fields, and the changes it lists carry those same values. The
 * codec records turn a finished report into JSON.
 */
#include "recorder/heal_report.h"

#include <algorithm>

#include "base/fs.h"
#include "recorder/describe_results.h"

namespace vs::codec {

// The codec finds the JSON keys of a change here. The keys "old" and "new" differ from the members
// old_step and new_step because new is a reserved word in C++. Both records must stand before
// heal_report_value, which is where the codec first needs them.
template <>
struct Record<recorder::StepChange> {
  using T = recorder::StepChange;
  static constexpr std::string_view name = "StepChange";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("intent", &T::intent), field("fields", &T::fields),
                 field("old", &T::old_step), field("new", &T::new_step)};
};

// The list under "steps_changed" is written through the StepChange record above, so a key renamed
// there also changes this report.
template <>
struct Record<recorder::HealReport> {
  using T = recorder::HealReport;
  static constexpr std::string_view name = "HealReport";
  static constexpr auto fields =
      std::tuple{field("changed", &T::changed),
                 field("steps_changed", &T::steps_changed),
                 field("steps_added", &T::steps_added),
                 field("steps_removed", &T::steps_removed),
                 field("proposed_path", &T::proposed_path).opt(),
                 field("diff_html", &T::diff_html).opt(),
                 field("routing", &T::routing).def().skip_empty()};
};

}  // namespace vs::codec

namespace vs::recorder {

namespace {

json::Value step_json(const trace::Step& s) { return trace::step_value(s); }

const json::Value* member_if_object(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.get(key) : nullptr;
}

// Two absent members count as equal, and one absent against one present as different. A step whose
// value is not an object has no members, so two such steps compare equal here; that is why
// diff_steps also compares the action kinds directly.
bool same_member(const json::Value& a, const json::Value& b, std::string_view key) {
  const json::Value* x = member_if_object(a, key);
  const json::Value* y = member_if_object(b, key);
  if (!x || !y) return x == y;
  return *x == *y;
}

}  // namespace

json::Value heal_report_value(const HealReport& r) { return codec::to_value(r); }

HealError HealError::from_record(RecordError e) {
  HealError h;
  h.kind = Kind::Record;
  h.record = std::move(e);
  return h;
}

HealError HealError::io(std::string path, std::string error) {
  HealError h;
  h.kind = Kind::Io;
  h.path = std::move(path);
  h.io_error = std::move(error);
  return h;
}

HealError HealError::invalid(trace::TraceError e) {
  HealError h;
  h.kind = Kind::Trace;
  h.trace = std::move(e);
  return h;
}

HealError HealError::write_proposal(std::string path, std::string error) {
  HealError h;
  h.kind = Kind::WriteProposal;
  h.path = std::move(path);
  h.io_error = std::move(error);
  return h;
}

std::string HealError::display() const {
  switch (kind) {
    case Kind::Record:
      return "cannot re-record flow: " + record.display();
    case Kind::Io:
      return "cannot read trace " + path + ": " + io_error;
    case Kind::Trace:
      return "invalid trace: " + trace.text();
    case Kind::WriteProposal:
      return "cannot write proposal " + path + ": " + io_error;
  }
  // Reached only if kind holds a value outside the enum, since every case above returns.
  return {};
}

// The views point into the given text, which must outlive them. For example "a\r\n\nb\n" gives
// "a", "" and "b", and an empty text gives no lines.
std::vector<std::string_view> trace_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // A last line without "\n" is taken as it stands, so a "\r" at its end is kept.
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

bool blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

Result<TraceParts, HealError> load_trace_parts(const Path& path) {
  auto text = read_text_file(path.str(), limits::kTraceFile);
  if (!text.ok()) return err(HealError::io(path.display(), text.error()));
  TraceParts parts;
  for (std::string_view line : trace_text_lines(*text)) {
    if (blank_line(line)) continue;
    auto parsed = trace::parse_trace_line(line);
    // Steps parsed before the bad line are dropped with the local parts, so a caller gets the
    // whole trace or an error.
    if (!parsed.ok()) return err(HealError::invalid(parsed.error()));
    if (auto* h = std::get_if<trace::Header>(&*parsed)) {
      // A later header replaces an earlier one, so the last in the file is the one returned.
      parts.header = std::move(*h);
    } else {
      parts.steps.push_back(std::get<trace::Step>(std::move(*parsed)));
    }
  }
  return parts;
}

Result<std::vector<trace::Step>, HealError> load_steps(const Path& path) {
  auto parts = load_trace_parts(path);
  if (!parts.ok()) return err(std::move(parts).error());
  return std::move(parts->steps);
}

StepDiff diff_steps(const std::vector<trace::Step>& old_steps,
                    const std::vector<trace::Step>& new_steps) {
  StepDiff d;
  // Only the common length is paired. With 5 old and 7 new steps, pairs 0 to 4 are compared and
  // added becomes 2; a step inserted near the front therefore shows up as changes in the pairs
  // after it.
  const size_t n = std::min(old_steps.size(), new_steps.size());
  for (size_t i = 0; i < n; ++i) {
    const trace::Step& a = old_steps[i];
    const trace::Step& b = new_steps[i];
    json::Value av = step_json(a);
    json::Value bv = step_json(b);
    std::vector<std::string> fields;
    if (a.intent != b.intent) fields.emplace_back(kStepFieldIntent);
    if (a.action.kind != b.action.kind || !same_member(av, bv, "action")) {
      fields.emplace_back(kStepFieldAction);
    }
    if (a.surface != b.surface) fields.emplace_back(kStepFieldSurface);
    if (a.selectors != b.selectors) fields.emplace_back(kStepFieldSelectors);
    if (fields.empty()) continue;
    // The id and intent come from the old step, so a change can be found in the trace being
    // healed. The JSON values are moved out here, after their last use in the comparison.
    d.changes.push_back(StepChange{a.id, a.intent, std::move(fields), std::move(av), std::move(bv)});
  }
  if (new_steps.size() > old_steps.size()) d.added = new_steps.size() - old_steps.size();
  if (old_steps.size() > new_steps.size()) d.removed = old_steps.size() - new_steps.size();
  return d;
}

std::string trace_stem(const Path& trace) {
  constexpr std::string_view kSuffix = ".trace.jsonl";
  std::string name = trace.file_name() ? Path(std::string(*trace.file_name())).display() : "";
  if (name.size() > kSuffix.size() - 1 && name.size() >= kSuffix.size() &&
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    name.resize(name.size() - kSuffix.size());
  }
  return name;
}

// For example "login.trace.jsonl" gives "login.proposed.jsonl" in the same folder.
Path proposed_path(const Path& trace) { return trace.with_file_name(trace_stem(trace) + ".proposed.jsonl"); }

Path review_path(const Path& trace) { return trace.with_file_name(trace_stem(trace) + ".heal.html"); }

}  // namespace vs::recorder
