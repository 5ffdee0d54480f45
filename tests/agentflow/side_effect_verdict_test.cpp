// The side-effect verdicts: path scrubbing, effects built from a run's
// observation, the lane, and the verdict of assert_no_side_effect.
#include "agentflow/side_effect_verdict.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "specs.h"
#include "support/temp_dir.h"

namespace {

using namespace vs;
using namespace vs::agentflow;
using test::agent_flow;
using test::spec_of;
using Code = Failure::Code;

// Tests the way from a raw observation to a verdict, first in pieces and then whole. Paths become
// workspace-relative targets or hashed notes, file and network events become effects, and the
// verdict weighs effects and faults against the forbidden kinds; the last test runs
// check_side_effects over a plan and a hand-built AgentRun. Messages are mostly compared in full,
// so their wording is pinned too. A spec that cannot be planned is reported here and replaced by
// an empty Plan.
Plan plan_of_yaml(const std::string& yaml) {
  trace::SecretSet secrets;
  auto p = plan(spec_of(yaml), secrets);
  EXPECT_TRUE(p.ok()) << p.error().text;
  return p.ok() ? std::move(p).value() : Plan{};
}

// Leaves target_note, flags, before, after and diff at their defaults, so an expected effect built
// here describes one without any of them.
harness::SideEffect effect(std::string kind, std::optional<std::string> target, std::optional<std::string> op,
                           uint64_t at_ms) {
  harness::SideEffect e;
  e.kind = std::move(kind);
  e.target = std::move(target);
  e.op = std::move(op);
  e.at_ms = at_ms;
  return e;
}

TEST(SideEffectVerdict, ShortHash) {
  EXPECT_EQ(short_hash(""), "e3b0c44298fc");  // SHA-256 of no bytes
  // The short form is the first 12 hex digits of the digest, enough to tell paths apart without
  // printing them.
  EXPECT_EQ(short_hash("abc"), "ba7816bf8f01");
}

TEST(SideEffectVerdict, PathHygiene) {
  // Passing a note in shows what becomes of it: it is kept for a path inside the workspace and for
  // a missing path, appended after the reason for a relative path, and dropped for an outside or
  // traversal path.
  const std::optional<std::string> note = "O_CREAT";
  struct Case {
    std::optional<std::string> path;
    std::string workspace;
    Scrubbed want;
  };
  // Empty and `.` components are dropped before the workspace is matched by whole components:
  // /w/./out//a.txt becomes ./out/a.txt, while /wx/a.txt merely shares letters with /w and is
  // outside. A `..` is refused, not resolved. The hash is taken over the path as spelled, doubled
  // slashes included.
  const std::vector<Case> cases = {
      {"/w/out/a.txt", "/w", {"./out/a.txt", note}},
      {"/w/./out//a.txt", "/w", {"./out/a.txt", note}},
      {"/w", "/w", {"./", note}},
      {"/w/", "/w/", {"./", note}},
      {"/wx/a.txt", "/w", {std::nullopt, "outside workspace (sha256:" + short_hash("/wx/a.txt") + ")"}},
      {"/w//../etc/passwd", "/w",
       {std::nullopt, "traversal path (sha256:" + short_hash("/w//../etc/passwd") + ")"}},
      {"out/a.txt", "/w", {std::nullopt, "unanchored relative path (sha256:" + short_hash("out/a.txt") + "); O_CREAT"}},
      {"", "/w", {std::nullopt, "unanchored relative path (sha256:" + short_hash("") + "); O_CREAT"}},
      {std::nullopt, "/w", {std::nullopt, note}},
      // Without an absolute workspace every absolute path is outside.
      {"/w/a", "", {std::nullopt, "outside workspace (sha256:" + short_hash("/w/a") + ")"}},
      {"/w/a", "w", {std::nullopt, "outside workspace (sha256:" + short_hash("/w/a") + ")"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hygiene(c.path, note, c.workspace), c.want) << c.path.value_or("<none>") << " in " << c.workspace;
  }
}

TEST(SideEffectVerdict, FileSystemEffects) {
  const std::string outside = "outside workspace (sha256:" + short_hash("/etc/x") + ")";
  struct Case {
    harness::FsEvent event;
    std::optional<std::string> target, note;
  };
  // Event fields run op, path, second path, note, flags, time. An outside write loses its own `12
  // bytes`, but a rename keeps `atomic` ahead of the src or dst reason. With one end outside, only
  // that end reads [redacted]; with both outside there is no target at all, and the note carries
  // both reasons.
  const std::vector<Case> cases = {
      {{"write", "/w/a.txt", std::nullopt, "12 bytes", "O_TRUNC", 5}, "./a.txt", "12 bytes"},
      {{"write", "/etc/x", std::nullopt, "12 bytes", std::nullopt, 5}, std::nullopt, outside},
      {{"rename", "/w/a", "/etc/x", std::nullopt, std::nullopt, 7}, "./a -> [redacted]", "dst: " + outside},
      {{"renameat2", "/w/a", "/etc/x", "atomic", std::nullopt, 7}, "./a -> [redacted]", "atomic; dst: " + outside},
      {{"rename", "/etc/x", "/w/b", std::nullopt, std::nullopt, 7}, "[redacted] -> ./b", "src: " + outside},
      {{"rename", "/etc/x", "/etc/x", std::nullopt, std::nullopt, 7}, std::nullopt,
       "src: " + outside + "; dst: " + outside},
      {{"rename", "/w/a", "/w/b", std::nullopt, std::nullopt, 7}, "./a -> ./b", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = fs_effect(c.event, "/w");
    // Writes and renames alike get the one kind that a flow can forbid; the precise operation
    // survives in `op`.
    EXPECT_EQ(e.kind, "fs_write");
    EXPECT_EQ(e.target, c.target) << c.event.line();
    EXPECT_EQ(e.target_note, c.note) << c.event.line();
    EXPECT_EQ(e.op, c.event.op);
    EXPECT_EQ(e.flags, c.event.flags);
    EXPECT_EQ(e.at_ms, c.event.at_ms);
    EXPECT_FALSE(e.before || e.after || e.diff);
  }
}

TEST(SideEffectVerdict, HttpEffectsKeepSpelledReferences) {
  auto allow = harness::AllowSet::resolve_spelled({{"${VS_SE_HOST}:443", "10.1.1.1:443"}, {"10.2.0.0/16", "10.2.0.0/16"}});
  ASSERT_TRUE(allow.ok()) << allow.error();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.1.1.1:443", "${VS_SE_HOST}:443"},  // the resolved value stays out of the trace
      {"10.2.3.4:80", "10.2.3.4:80"},         // a literal entry: the destination as recorded
      {"10.1.1.1:80", "10.1.1.1:80"},         // admitted by nothing
      {"example.org:443", "example.org:443"},  // not an address
      {"10.1.1.1:99999", "10.1.1.1:99999"},    // not a port
      {"10.1.1.1", "10.1.1.1"},
  };
  // A destination that matches no entry, or is no address with a valid port, still yields an
  // effect with its text unchanged, so the observation is not lost.
  for (const auto& [dest, target] : cases) {
    auto e = http_effect({dest, "tcp", 9}, *allow);
    EXPECT_EQ(e, effect("http_request", target, "tcp", 9)) << dest;
  }
}

TEST(SideEffectVerdict, VerdictRules) {
  // The requests at 3ms and 5ms are the same apart from time and are reported once, at 3ms.
  // `./shared` occurs under both kinds and stays two entries. A missing op prints as `?` and a
  // missing target as [redacted].
  const std::vector<harness::SideEffect> effects = {
      effect("http_request", "10.0.0.1:443", "tcp", 3),  effect("fs_write", "./shared", "write", 4),
      effect("http_request", "10.0.0.1:443", "tcp", 5),  effect("http_request", "./shared", std::nullopt, 6),
      effect("fs_write", std::nullopt, "unlink", 7),
  };
  // A null `effects` means no effects were handed over, and an empty `failure` means the verdict
  // must be a success.
  struct Case {
    std::vector<std::string> kinds;
    const std::vector<harness::SideEffect>* effects;
    std::vector<std::string> faults;
    bool observed;
    std::optional<std::string> reason;
    std::optional<std::pair<Code, std::string>> failure;
  };
  // The order of the rules matters. With no forbidden kinds even a fault in an unobserved run
  // passes. Otherwise an unobserved run fails first, then faults, and only a fault-free observed
  // run is judged by its effects: the fourth case holds fs_write effects, yet its two faults
  // decide the outcome.
  const std::vector<Case> cases = {
      {{}, nullptr, {"f"}, false, std::nullopt, {}},
      {{"fs_write"}, nullptr, {}, false, "side-effect observation is Linux-only (seccomp)",
       {{Code::SideEffectsNotObservable,
         "side effects are not observable on this platform/driver (side-effect observation is Linux-only (seccomp)); "
         "assert_no_side_effect cannot certify"}}},
      {{"fs_write"}, nullptr, {}, false, std::nullopt,
       {{Code::SideEffectsNotObservable,
         "side effects are not observable on this platform/driver (the observation mechanism did not run); "
         "assert_no_side_effect cannot certify"}}},
      {{"fs_write"}, &effects, {"a", "b"}, true, std::nullopt,
       {{Code::SideEffectFaults,
         "side-effect observation ran but could not adjudicate 2 trapped syscall(s) (a; b); assert_no_side_effect "
         "cannot certify"}}},
      {{"http_request", "fs_write"}, &effects, {}, true, std::nullopt,
       {{Code::SideEffectObserved,
         "side effect observed: http_request 10.0.0.1:443 (tcp) at 3ms, fs_write ./shared (write) at 4ms, "
         "http_request ./shared (?) at 6ms, fs_write [redacted] (unlink) at 7ms; assert_no_side_effect: "
         "http_request, fs_write forbids it"}}},
      {{"http_request"}, &effects, {}, true, std::nullopt,
       {{Code::SideEffectObserved,
         "side effect observed: http_request 10.0.0.1:443 (tcp) at 3ms, http_request ./shared (?) at 6ms; "
         "assert_no_side_effect: http_request forbids it"}}},
      {{"http_request"}, nullptr, {}, true, std::nullopt, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = side_effect_verdict(c.kinds, c.effects, c.faults, c.observed, c.reason);
    if (!c.failure) {
      EXPECT_TRUE(r.ok()) << "case " << i << ": " << r.error().text;
      continue;
    }
    ASSERT_FALSE(r.ok()) << "case " << i;
    EXPECT_EQ(r.error().code, c.failure->first) << "case " << i;
    EXPECT_EQ(r.error().text, c.failure->second) << "case " << i;
    // capability() separates a run that could not be judged from one where a forbidden effect was
    // really seen.
    EXPECT_EQ(r.error().capability(), c.failure->first != Code::SideEffectObserved) << "case " << i;
  }
}

TEST(SideEffectVerdict, CheckOverARun) {
  // Nothing forbidden and nothing observed: success and no lane.
  harness::AgentRun quiet;
  auto r = check_side_effects(plan_of_yaml(agent_flow("{command: ./a}", "  - prompt: hi\n")), quiet, "/w");
  ASSERT_TRUE(r.ok());
  // The result has two layers: ok() says that no check failed, and the optional inside holds the
  // lane, which stays empty for an unobserved run.
  EXPECT_FALSE(r->has_value());

  // Forbidden but not observed: the reason depends on the driver.
  r = check_side_effects(plan_of_yaml(agent_flow("{command: ./a}", "  - prompt: hi\n  - assert_no_side_effect: fs_write\n")),
                         quiet, "/w");
  EXPECT_EQ(r.error().text,
            "side effects are not observable on this platform/driver (side-effect observation is Linux-only "
            "(seccomp)); assert_no_side_effect cannot certify");
  // The run is the same quiet one; only the plan's agent differs, so the new reason comes from the
  // plan.
  r = check_side_effects(plan_of_yaml(agent_flow("{url: 'http://127.0.0.1:9/run', proxy_port: 9100}",
                                            "  - prompt: hi\n  - assert_no_side_effect: fs_write\n")),
                         quiet, "/w");
  EXPECT_EQ(r.error().text,
            "side effects are not observable on this platform/driver (a url: service is not observed; vornstead does "
            "not own it); assert_no_side_effect cannot certify");

  // An observed run, with the workspace named through a link: effects are
  // relative to its real path, equal times keep file-system effects first.
  test::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // The temporary directory may itself lie behind a link, so the events need the fully resolved
  // path to fall inside the resolved workspace.
  const std::string real = std::filesystem::canonical(dir / "real").string();
  harness::AgentRun run;
  run.observed = true;
  // Listed out of time order, 20 before 5, so the expected order further down proves a sort.
  run.fs.events = {{"write", real + "/out.txt", std::nullopt, std::nullopt, std::nullopt, 20},
                   {"unlink", real + "/old.txt", std::nullopt, std::nullopt, std::nullopt, 5}};
  run.fs.faults = {"openat2: unknown", "openat2: unknown"};
  // The time equals that of the write to out.txt, which creates the tie.
  run.egress.allowed = {{"10.0.0.9:443", "tcp", 20}};
  // One fault repeats a file-system fault: the four entries over both lists come down to two, in
  // order of first appearance.
  run.egress.faults = {"openat2: unknown", "connect: odd"};

  Plan fs_only = plan_of_yaml(agent_flow("{command: ./a}", "  - prompt: hi\n  - assert_no_side_effect: fs_write\n"));
  // Faults are weighed before effects, so the effects can be reached only in a copy without them.
  harness::AgentRun clean = run;
  clean.fs.faults.clear();
  clean.egress.faults.clear();
  r = check_side_effects(fs_only, clean, dir / "link");
  EXPECT_EQ(r.error().text,
            "side effect observed: fs_write ./old.txt (unlink) at 5ms, fs_write ./out.txt (write) at 20ms; "
            "assert_no_side_effect: fs_write forbids it");

  Plan http_only = plan_of_yaml(agent_flow("{command: ./a}", "  - prompt: hi\n  - assert_no_side_effect: http_request\n"));
  r = check_side_effects(http_only, run, dir / "link");
  EXPECT_EQ(r.error().code, Code::SideEffectFaults);
  EXPECT_EQ(r.error().text,
            "side-effect observation ran but could not adjudicate 2 trapped syscall(s) (openat2: unknown; connect: "
            "odd); assert_no_side_effect cannot certify");

  // Nothing forbidden: the lane is built from everything observed.
  r = check_side_effects(plan_of_yaml(agent_flow("{command: ./a}", "  - prompt: hi\n")), run, dir / "link");
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_TRUE(r->has_value());
  const harness::SideEffectsTrace& lane = **r;
  EXPECT_EQ(lane.observation, "observed (linux seccomp)");
  ASSERT_EQ(lane.effects.size(), 3u);
  EXPECT_EQ(lane.effects[0].target, "./old.txt");
  EXPECT_EQ(lane.effects[1].target, "./out.txt");
  EXPECT_EQ(lane.effects[2], effect("http_request", "10.0.0.9:443", "tcp", 20));
  // With nothing forbidden the faults do not fail the check; they are kept in the lane, without
  // duplicates.
  EXPECT_EQ(lane.faults, (std::vector<std::string>{"openat2: unknown", "connect: odd"}));
}

}  // namespace
