/*
 * Repairs a trace by writing a proposed one, which replaces the trace only when install_proposal
 * is called. heal_fallbacks works on the file alone: for steps that passed through a fallback
 * selector, as collected by fallbacks_from_report, it moves that selector to the front of the
 * ladder. heal_by_recording has a callback record the flow anew, and heal_with_author supplies
 * that callback with a model client. Both ways compare old and new steps and produce a proposal
 * and its page only when something changed.
 */
#include "recorder/heal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "base/fs.h"
#include "base/os_error.h"
#include "recorder/review.h"
#include "recorder/trace_file.h"
#include "trace/params.h"
#include "trace/paths.h"
#include "trace/selector.h"

namespace vs::recorder {

namespace {

// "s3.2" is compared as "s3": a suffix of a dot and one or more ASCII
// digits after the last dot is dropped; "s3." and "s3.x" stay whole.
std::string_view base_step_id(std::string_view id) {
  size_t dot = id.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == id.size()) return id;
  for (size_t i = dot + 1; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return id;
  }
  // Only the last suffix goes: "s3.2.1" becomes "s3.2".
  return id.substr(0, dot);
}

// Only the fallback's id is shortened, not the step's. The first match wins, so with "s3.1" and
// "s3.2" listed, the tier of "s3.1" decides for step "s3".
const Fallback* fallback_for(const std::vector<Fallback>& fallbacks, std::string_view step_id) {
  for (const auto& f : fallbacks) {
    if (base_step_id(f.step_id) == step_id) return &f;
  }
  return nullptr;
}

// An integer may be held as signed or unsigned, so both are tried; negative numbers and other
// types give none.
std::optional<uint64_t> non_negative(const json::Value& v) {
  if (v.is_u64()) return v.as_u64();
  if (v.is_i64() && v.as_i64() >= 0) return static_cast<uint64_t>(v.as_i64());
  return std::nullopt;
}

// The rung the step's action points at: "/action/params/selector_ref", or 0.
uint64_t current_rung(const json::Value& step) {
  const json::Value* action = step.is_object() ? step.get("action") : nullptr;
  const json::Value* params = action && action->is_object() ? action->get("params") : nullptr;
  const json::Value* ref = params && params->is_object() ? params->get("selector_ref") : nullptr;
  if (!ref) return 0;
  return non_negative(*ref).value_or(0);
}

// The promoted copy of `step`, or none when it has no rung of the tier
// other than the current one, or the copy does not read back as a step.
std::optional<trace::Step> promote(const trace::Step& step, std::string_view tier) {
  json::Value v = trace::step_value(step);
  if (!v.is_object()) return std::nullopt;
  const uint64_t current = current_rung(v);
  std::optional<size_t> found;
  for (size_t i = 0; i < step.selectors.size(); ++i) {
    // The current rung is skipped even when its tier matches, so another rung of the same tier can
    // be promoted; the first one found is taken.
    if (i != current && trace::tier_name(step.selectors[i].tier) == tier) {
      found = i;
      break;
    }
  }
  if (!found) return std::nullopt;
  json::Object& o = v.as_object();
  // The references in the action and in the waits are both ladder positions, so both must follow
  // the reordering or they would name other selectors.
  if (auto it = o.find("action"); it != o.end()) remap_selector_refs(it->second, current, *found);
  if (auto it = o.find("sync"); it != o.end()) remap_selector_refs(it->second, current, *found);
  auto sel = o.find("selectors");
  // `found` was counted in the typed ladder; it is a valid index here only if the JSON ladder has
  // the same length.
  if (sel == o.end() || !sel->second.is_array() || sel->second.as_array().size() != step.selectors.size()) {
    return std::nullopt;
  }
  json::Array& ladder = sel->second.as_array();
  // Taken out before the erase shifts the rest: with rung 2 promoted, A, B, C becomes C, A, B.
  json::Value rung = std::move(ladder[*found]);
  ladder.erase(ladder.begin() + static_cast<std::ptrdiff_t>(*found));
  ladder.insert(ladder.begin(), std::move(rung));
  auto back = trace::step_from_value(v);
  if (!back.ok()) return std::nullopt;
  return std::move(*back);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves every regular file of `from` into `to` (created when missing),
// replacing files of the same name, then removes `from`.
Result<void, std::string> carry_baselines(const Path& from, const Path& to) {
  // A trace without baselines is no error.
  if (!is_dir(from.str())) return {};
  DIR* d = ::opendir(from.str().c_str());
  if (!d) return err(os_error_text(errno));
  // The names are collected before any file is removed, because POSIX leaves open what readdir
  // returns for entries changed during the scan.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  if (!names.empty()) {
    auto made = create_dir_all(to.str());
    if (!made.ok()) return err(made.error());
  }
  for (const auto& name : names) {
    const std::string src = from.join(Path(name)).str();
    struct stat st {};
    // lstat does not follow links, so links are skipped like directories. A skipped entry keeps
    // `from` in place, since rmdir removes only an empty directory.
    if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto data = read_file(src, limits::kTraceFile);
    if (!data.ok()) return err(data.error());
    // The source is removed only after its copy is written, so a failure midway loses no file and
    // a second run carries the rest.
    auto wrote = atomic_write(to.join(Path(name)).str(), *data);
    if (!wrote.ok()) return err(wrote.error());
    ::unlink(src.c_str());
  }
  ::rmdir(from.str().c_str());
  return {};
}

// Writes the review page for a changed report; a failure leaves
// `diff_html` out.
void add_review_page(HealReport& report, const Path& trace) {
  // The page is built from the report, so callers fill in the changes and the proposal path first.
  if (!report.changed) return;
  auto page = write_diff_html(report, trace);
  if (page.ok()) report.diff_html = page->display();
}

}  // namespace

std::vector<Fallback> fallbacks_from_report(const report::RunReport& run) {
  std::vector<Fallback> out;
  for (const auto& s : run.steps) {
    // A failed step is left out, as it does not show which selector works.
    if (s.status == report::StepStatus::Passed && s.degraded && s.selector_tier) {
      out.push_back(Fallback{s.id, *s.selector_tier});
    }
  }
  return out;
}

void remap_selector_refs(json::Value& v, uint64_t current, uint64_t promoted) {
  trace::for_each_selector_ref(v, [current, promoted](json::Value& ref) {
    auto r = non_negative(ref);
    if (!r) return false;
    uint64_t n = *r;
    // With current 1 and promoted 3, the ladder A, B, C, D becomes D, A, B, C: references 1 and 3
    // become 0, 0 becomes 1, 2 becomes 3, and those above 3 stay.
    if (n == current || n == promoted) {
      n = 0;
    } else if (n < promoted) {
      n = n + 1;
    }
    ref = json::Value(n);
    return true;
  });
}

Result<HealReport, HealError> heal_fallbacks(const Path& trace, const std::vector<Fallback>& fallbacks) {
  auto text = read_text_file(trace.str(), limits::kTraceFile);
  if (!text.ok()) return err(HealError::io(trace.display(), text.error()));

  std::vector<std::string> out;
  std::vector<trace::Step> old_steps;
  std::vector<trace::Step> new_steps;
  bool private_trace = false;
  for (std::string_view line : trace_text_lines(*text)) {
    // Stored before parsing, so blank lines, lines that are not steps and unchanged steps are
    // written back as read.
    out.emplace_back(line);
    if (blank_line(line)) continue;
    auto parsed = trace::parse_trace_line(line);
    // One unreadable line ends the run before anything is written.
    if (!parsed.ok()) return err(HealError::invalid(parsed.error()));
    const auto* step = std::get_if<trace::Step>(&*parsed);
    if (!step) continue;
    // Stands before the skips below so that unchanged steps count too: the proposal holds them
    // all, and one conversation makes the whole file private.
    private_trace = private_trace || holds_agent_conversation(*step);
    const Fallback* f = fallback_for(fallbacks, step->id);
    if (!f) continue;
    auto promoted = promote(*step, f->tier);
    if (!promoted) continue;
    out.back() = trace::step_line(*promoted);
    // Both lists grow together, so they hold the same steps in the same order.
    old_steps.push_back(*step);
    new_steps.push_back(std::move(*promoted));
  }

  StepDiff diff = diff_steps(old_steps, new_steps);
  HealReport report;
  report.changed = !diff.changes.empty();
  report.steps_changed = std::move(diff.changes);
  if (!report.changed) return report;

  std::string body;
  for (const auto& line : out) {
    body += line;
    body += '\n';
  }
  const Path proposal = proposed_path(trace);
  auto wrote = atomic_write(proposal.str(), body, private_trace ? kPrivateTraceMode : kTraceMode);
  if (!wrote.ok()) return err(HealError::write_proposal(proposal.display(), wrote.error()));
  report.proposed_path = proposal.display();
  add_review_page(report, trace);
  return report;
}

Result<HealReport, HealError> heal_by_recording(const Path& trace, const RecordInto& record) {
  auto old_steps = load_steps(trace);
  if (!old_steps.ok()) return err(std::move(old_steps).error());
  const Path proposal = proposed_path(trace);
  auto summary = record(proposal, *old_steps);
  if (!summary.ok()) return err(HealError::from_record(std::move(summary).error()));
  // Compares what was actually written to the proposal, read back from the file.
  auto new_steps = load_steps(proposal);
  if (!new_steps.ok()) return err(std::move(new_steps).error());

  StepDiff diff = diff_steps(*old_steps, *new_steps);
  HealReport report;
  report.steps_added = diff.added;
  report.steps_removed = diff.removed;
  // Must be computed before the changes are moved out. Additions and removals are tested as well,
  // since they are counted apart from the changes.
  report.changed = !diff.changes.empty() || diff.added != 0 || diff.removed != 0;
  report.steps_changed = std::move(diff.changes);
  report.routing = std::move(summary->routing);
  // The proposal has already been written by the recorder, so it is removed when it brings nothing
  // new; the routing stays in the report.
  if (!report.changed) {
    ::unlink(proposal.str().c_str());
    return report;
  }
  report.proposed_path = proposal.display();
  add_review_page(report, trace);
  return report;
}

Result<HealReport, HealError> heal_with_author(const flow::FlowSpec& spec, driver::AppDriver& driver,
                                               const Path& trace, Author author, const RecordEntry& record,
                                               const model::EnvLookup& env) {
  return heal_by_recording(trace, [&](const Path& proposal,
                                     const std::vector<trace::Step>& held) -> Result<RecordSummary, RecordError> {
    // The client is created inside the callback, so a setup error comes back as a recording error.
    // It lives until the recording returns, and `record` gets only a pointer to it.
    auto client = model::HttpModelClient::from_env_result(env);
    if (!client.ok()) return err(RecordError::agent(std::move(client).error()));
    return record(spec, driver, proposal, author, client->get(), RecordingOptions{0}, &held);
  });
}

Result<void, std::string> install_proposal(const Path& trace) {
  const Path proposal = proposed_path(trace);
  auto data = read_file(proposal.str(), limits::kTraceFile);
  if (!data.ok()) return err(data.error());
  // The proposal's writer chose its mode by what it holds; the trace keeps it.
  struct stat st {};
  // The mask drops the file type bits and keeps the permissions: 0100600 gives 0600.
  const unsigned mode = ::stat(proposal.str().c_str(), &st) == 0 ? (st.st_mode & 0777) : kTraceMode;
  auto wrote = atomic_write(trace.str(), *data, mode);
  if (!wrote.ok()) return err(wrote.error());
  auto carried = carry_baselines(trace::baselines_dir(proposal), trace::baselines_dir(trace));
  if (!carried.ok()) return carried;
  // The proposal is removed last, so after an earlier failure it is still there for another try.
  // An error here is reported although the trace has already been replaced.
  if (::unlink(proposal.str().c_str()) != 0) return err(os_error_text(errno));
  return {};
}

}  // namespace vs::recorder
