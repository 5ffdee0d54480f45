/*
 * Turns what was observed of an agent run, file-system events and allowed outbound connections,
 * into one time-ordered lane of side effects and judges it against the kinds the flow forbids.
 * Each file path first passes through `hygiene`, so the lane holds workspace-relative targets or a
 * short hash, not a raw path from elsewhere. `check_side_effects` drives the rest: it resolves the
 * workspace, builds the lane when the run was observed, gathers the faults that matter to the
 * forbidden kinds and hands all of it to `side_effect_verdict`. Nothing here keeps state between
 * calls.
 */
#include "agentflow/side_effect_verdict.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/hash.h"

namespace vs::agentflow {

namespace {

using Code = Failure::Code;

// These spellings are stored as an effect's kind and compared with the plan's forbidden kinds, so
// changing one here alone would stop the check from matching.
constexpr std::string_view kFsWrite = "fs_write";
constexpr std::string_view kHttpRequest = "http_request";
constexpr std::string_view kRedacted = "[redacted]";

Failure side_effect_failure(Code code, std::string text) { return Failure{code, std::move(text)}; }

// The components of a path, without empty and "." components.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into `path`, which must outlive the result. "/w//app/./a" gives w, app, a.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    pos = slash + 1;
  }
  return out;
}

// Matches whole components only: "/w/../x" has one, "/w/a..b" does not.
bool has_parent_component(std::string_view path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(pos, slash - pos) == "..") return true;
    pos = slash + 1;
  }
  return false;
}

// The canonical absolute form of the workspace, or the path as given when
// it cannot be resolved.
std::string canonical_workspace(std::string_view workspace) {
  if (workspace.empty()) return {};
  // `hygiene` compares paths as text, so a workspace reached through a symlink is resolved first.
  // With a null buffer `realpath` allocates the result, hence the `free` deleter.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(std::string(workspace).c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string(workspace);
}

// The distinct texts of `add` that `into` does not hold yet, appended.
void add_distinct(std::vector<std::string>& into, const std::vector<std::string>& add) {
  for (const auto& f : add) {
    if (std::find(into.begin(), into.end(), f) == into.end()) into.push_back(f);
  }
}

bool names(const std::vector<std::string>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A port written as a decimal number from 0 to 65535.
std::optional<uint16_t> decimal_port(std::string_view text) {
  // At most five digits keeps `n` at 99999 or below, so the sum cannot overflow before the range
  // check. Leading zeros pass: "00080" is 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

}  // namespace

std::string short_hash(std::string_view text) { return sha256_hex(text).substr(0, 12); }

// Reduces a path to a "./" target when it lies in the workspace, else to no target and a note with
// its hash, which still lets equal paths be recognised. Without a path the note passes through
// unchanged.
Scrubbed hygiene(const std::optional<std::string>& path, const std::optional<std::string>& note,
                 std::string_view workspace) {
  if (!path) return {std::nullopt, note};
  const std::string& p = *path;
  if (p.empty() || p[0] != '/') {
    std::string text = fmt("unanchored relative path (sha256:{})", {short_hash(p)});
    if (note) text += "; " + *note;
    return {std::nullopt, std::move(text)};
  }
  // Must come before the prefix comparison, which is purely textual: "/w/app/../x" would otherwise
  // count as inside "/w/app".
  if (has_parent_component(p)) return {std::nullopt, fmt("traversal path (sha256:{})", {short_hash(p)})};
  if (!workspace.empty() && workspace[0] == '/') {
    auto parts = components(p);
    auto base = components(workspace);
    // Comparing components rather than characters keeps "/w/app2" out of "/w/app". With that
    // workspace "/w/app/src/a.c" becomes "./src/a.c", and the workspace itself becomes "./".
    if (base.size() <= parts.size() && std::equal(base.begin(), base.end(), parts.begin())) {
      std::string rest;
      for (size_t i = base.size(); i < parts.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += parts[i];
      }
      return {"./" + rest, note};
    }
  }
  return {std::nullopt, fmt("outside workspace (sha256:{})", {short_hash(p)})};
}

harness::SideEffect fs_effect(const harness::FsEvent& event, std::string_view workspace) {
  harness::SideEffect e;
  e.kind = std::string(kFsWrite);
  // A prefix test, so variants such as "renameat" also take the two-path branch.
  if (event.op.rfind("rename", 0) == 0) {
    Scrubbed src = hygiene(event.path, std::nullopt, workspace);
    Scrubbed dst = hygiene(event.dest, std::nullopt, workspace);
    // One resolved side is enough for a target, as in "./a -> [redacted]"; with neither, the
    // target stays empty and only the notes tell the two paths apart.
    if (src.target || dst.target) {
      e.target = fmt("{} -> {}", {src.target ? *src.target : kRedacted, dst.target ? *dst.target : kRedacted});
    }
    std::vector<std::string> notes;
    if (event.detail) notes.push_back(*event.detail);
    if (src.note) notes.push_back("src: " + *src.note);
    if (dst.note) notes.push_back("dst: " + *dst.note);
    if (!notes.empty()) e.target_note = join(notes, "; ");
  } else {
    Scrubbed s = hygiene(event.path, event.detail, workspace);
    e.target = std::move(s.target);
    e.target_note = std::move(s.note);
  }
  e.op = event.op;
  e.flags = event.flags;
  e.at_ms = event.at_ms;
  return e;
}

harness::SideEffect http_effect(const harness::EgressEvent& event, const harness::AllowSet& allow) {
  harness::SideEffect e;
  e.kind = std::string(kHttpRequest);
  e.target = event.destination;
  std::string_view dest = event.destination;
  // The last colon separates the port, since an IPv6 address contains colons itself.
  size_t colon = dest.rfind(':');
  if (colon != std::string_view::npos) {
    auto ip = harness::parse_ip(dest.substr(0, colon));
    auto port = decimal_port(dest.substr(colon + 1));
    if (ip && port) {
      auto spelled = allow.allowed_as(*ip, *port);
      // When the matching allow entry was written with a `${NAME}` reference, that spelling
      // replaces the resolved address in the lane. Otherwise the observed destination stays.
      if (spelled && spelled->find("${") != std::string::npos) e.target = *spelled;
    }
  }
  e.op = event.protocol;
  e.at_ms = event.at_ms;
  return e;
}

std::vector<harness::SideEffect> side_effects_lane(const harness::AgentRun& run, const harness::AllowSet& allow,
                                                   std::string_view workspace) {
  std::vector<harness::SideEffect> out;
  for (const auto& ev : run.fs.events) out.push_back(fs_effect(ev, workspace));
  for (const auto& ev : run.egress.allowed) out.push_back(http_effect(ev, allow));
  // Stable, so events with the same `at_ms` keep their order, file-system ones before connections.
  std::stable_sort(out.begin(), out.end(),
                   [](const harness::SideEffect& a, const harness::SideEffect& b) { return a.at_ms < b.at_ms; });
  return out;
}

// The order of the checks matters: nothing forbidden passes even an unobserved run, and a missing
// or faulty observation fails before any effect is looked at, because an empty list would then
// prove nothing.
Result<void, Failure> side_effect_verdict(const std::vector<std::string>& kinds,
                                          const std::vector<harness::SideEffect>* effects,
                                          const std::vector<std::string>& faults, bool observed,
                                          const std::optional<std::string>& reason) {
  if (kinds.empty()) return {};
  if (!observed) {
    return err(side_effect_failure(Code::SideEffectsNotObservable,
                    fmt("side effects are not observable on this platform/driver ({}); assert_no_side_effect cannot "
                        "certify",
                        {reason ? *reason : std::string("the observation mechanism did not run")})));
  }
  if (!faults.empty()) {
    return err(side_effect_failure(Code::SideEffectFaults,
                    fmt("side-effect observation ran but could not adjudicate {} trapped syscall(s) ({}); "
                        "assert_no_side_effect cannot certify",
                        {std::to_string(faults.size()), join(faults, "; ")})));
  }
  std::vector<std::string> offending;
  if (effects) {
    std::set<std::pair<std::string, std::optional<std::string>>> seen;
    for (const auto& e : *effects) {
      // Repeats of a kind and target are reported once, with the first one's operation and time:
      // writes to "./a" at 5 and 9 ms give one entry at 5ms. Effects without a target share one
      // entry per kind.
      if (!names(kinds, e.kind) || !seen.emplace(e.kind, e.target).second) continue;
      offending.push_back(fmt("{} {} ({}) at {}ms", {e.kind, e.target ? *e.target : kRedacted,
                                                     e.op ? *e.op : std::string_view("?"), std::to_string(e.at_ms)}));
    }
  }
  if (!offending.empty()) {
    return err(side_effect_failure(Code::SideEffectObserved, fmt("side effect observed: {}; assert_no_side_effect: {} forbids it",
                                                  {join(offending, ", "), join(kinds, ", ")})));
  }
  return {};
}

Result<std::optional<harness::SideEffectsTrace>, Failure> check_side_effects(const Plan& plan,
                                                                             const harness::AgentRun& run,
                                                                             std::string_view workspace) {
  std::optional<harness::SideEffectsTrace> lane;
  if (run.observed) {
    std::string ws = canonical_workspace(workspace);
    harness::SideEffectsTrace t;
    t.observation = std::string(kObservedSeccomp);
    t.effects = side_effects_lane(run, plan.allow, ws);
    // The lane keeps the distinct faults of both sources, whatever the flow forbids.
    t.faults = run.fs.distinct_faults();
    add_distinct(t.faults, run.egress.distinct_faults());
    lane = std::move(t);
  }
  // Only faults of a forbidden kind can fail the verdict: a network fault does not block a flow
  // that forbids just `fs_write`.
  std::vector<std::string> verdict_faults;
  if (names(plan.forbidden_effects, kFsWrite)) verdict_faults = run.fs.distinct_faults();
  if (names(plan.forbidden_effects, kHttpRequest)) add_distinct(verdict_faults, run.egress.distinct_faults());
  // Reaches the failure text only when the run was not observed.
  std::string reason = plan.driver.url() ? "a url: service is not observed; vornstead does not own it"
                                         : "side-effect observation is Linux-only (seccomp)";
  VS_TRY_VOID(side_effect_verdict(plan.forbidden_effects, lane ? &lane->effects : nullptr, verdict_faults,
                                  run.observed, reason));
  return lane;
}

}  // namespace vs::agentflow
