// Checkpoint mode, the input fingerprint and the journal's stages, over a
// small suite of three api flows in a temporary folder: a exports ORDER_ID,
// b uses it and lists a as its prerequisite, c stands alone.
#include "suite/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "line_journal.h"
#include "suite_files.h"
#include "support/files.h"

namespace vs::suite {
namespace {

using K = SuiteError::Kind;

using vs::test::slurp;

// The cases below build on this text. One drops `depends_on` and is refused, because b then has no
// declared source for ORDER_ID. Another appends an `env:` section, which works because the text
// ends with a line feed after its last top-level key.
const std::string kManifest =
    "flows: [a.flow.yaml, b.flow.yaml, c.flow.yaml]\nstop_on_failure: true\ndepends_on:\n  b.flow.yaml: "
    "[a.flow.yaml]\n";

class Checkpoints : public ::testing::Test {
 protected:
  // The refusals test calls this again between its cases, so it has to overwrite whatever a case
  // changed. It does not remove files it never writes, such as b.values.yaml. ORDER_ID is cleared
  // because the process environment outlives a single test.
  void SetUp() override {
    (void)env_unset("ORDER_ID");
    test::api_flow(dir, "a", "/order", "exports:\n  ORDER_ID: ${captured.order}\n", test::kCaptureOrder);
    test::api_flow(dir, "b", "/orders/${ORDER_ID}");
    test::api_flow(dir, "c", "/ok");
    test::write(dir + "/suite.yaml", kManifest);
    test::write(engine, "engine v1");
    // Without this entry pinning fails with SUITE_URL missing, as a case below shows. It is an
    // assignment rather than an append, so a second SetUp does not double the entry.
    values.var = {"SUITE_URL=http://127.0.0.1:1"};
  }
  // Loads suite.yaml afresh at each call, so a test that rewrites the file sees the change in its
  // next pin or open. Both the result and the value inside it must be set. If either is not, the
  // expectation records the failure and an empty manifest lets the caller carry on without reading
  // a missing value.
  flow::SuiteManifest manifest() {
    auto m = flow::SuiteManifest::load_from_dir(Path(dir));
    EXPECT_TRUE(m.ok() && *m);
    return m.ok() && *m ? **m : flow::SuiteManifest{};
  }
  // The same order as `flows` in the manifest, written out by hand, so the stages of these tests
  // are a, then b, then c.
  std::vector<Path> specs() const {
    return {Path(dir + "/a.flow.yaml"), Path(dir + "/b.flow.yaml"), Path(dir + "/c.flow.yaml")};
  }
  // Computed anew at each call from the files, `values` and the environment, which is why a test
  // can change one of them and simply pin again.
  Result<PinnedInputs, SuiteError> pin() { return fingerprint(Path(dir), specs(), manifest(), values, engine); }
  // A failed pin gives an empty text, which differs from a real fingerprint and would satisfy a
  // "must differ" check. The expectation in here is what makes such a failure visible.
  std::string print() {
    auto p = pin();
    EXPECT_TRUE(p.ok()) << p.error().text;
    return p.ok() ? p->fingerprint : "";
  }
  // `r.checkpoint` is set at each call, so a successful result is expected to contain a
  // Checkpoint. That object holds the lock beside the journal, so it has to go out of scope before
  // the same journal can be opened again.
  Result<std::optional<Checkpoint>, SuiteError> open(bool resume = false,
                                                     std::optional<std::string> stop_after = std::nullopt) {
    commands::RecoveryArgs r;
    r.engine = engine;
    r.checkpoint = Path(journal);
    r.resume = resume;
    r.stop_after = stop_after;
    return Checkpoint::open(Path(dir), specs(), manifest(), values, r);
  }
  // The least that complete() accepts as a pass. For "a" the trace id is "t-a", a length the
  // column number in one of the tampering cases depends on.
  static report::RunReport passed_report(const std::string& name) {
    report::RunReport r;
    r.name = name;
    r.trace_id = "t-" + name;
    r.passed = true;
    return r;
  }

  // Must stay the first member: the three paths below are built from it, and members are
  // initialised in the order they are declared.
  test::TempDir t;
  const std::string dir = t / "suite";
  // A plain text file rather than a library. Its bytes are an input of the fingerprint, so
  // changing "engine v1" to "engine v2" is enough to refuse a resume.
  const std::string engine = t / "engine.so";
  const std::string journal = t / "run.ckpt";
  commands::ValuesArgs values;
  trace::SecretSet secrets;
};

TEST_F(Checkpoints, ModeChecksComeInOrder) {
  flow::SuiteManifest ok = manifest();
  flow::SuiteManifest no_flows = ok;
  no_flows.flows.reset();
  flow::SuiteManifest no_stop = ok;
  no_stop.stop_on_failure = false;
  flow::SuiteManifest hooks = ok;
  hooks.after_each = "true";
  commands::RecoveryArgs on;
  on.checkpoint = Path(journal);
  commands::RecoveryArgs stop = on;
  // This names the same file as the first flow but is not spelled as it is in `flows`, and that
  // alone is enough for a refusal.
  stop.stop_after = "./a.flow.yaml";
  struct Case {
    commands::RecoveryArgs r;
    flow::SuiteManifest m;
    uint8_t retries;
    bool record;
    std::optional<Path> trace;
    // Empty when the mode is accepted.
    std::optional<K> kind;
  };
  // The third row breaks two rules at once, no `flows` and one retry, and expects the error about
  // flows. It is the row that fixes the order of those two checks; the other refused rows break
  // one rule each.
  const Case cases[] = {
      {commands::RecoveryArgs{}, no_flows, 3, true, Path("x"), std::nullopt},  // no checkpoint: nothing applies
      {on, ok, 0, false, std::nullopt, std::nullopt},
      {on, no_flows, 1, false, std::nullopt, K::CheckpointNeedsFlows},
      {on, no_stop, 0, false, std::nullopt, K::CheckpointNeedsFlows},
      {on, ok, 1, false, std::nullopt, K::CheckpointRefusesRetries},
      {on, ok, 0, true, std::nullopt, K::CheckpointRefusesRetries},
      {on, ok, 0, false, Path("t.trace.jsonl"), K::CheckpointRefusesRetries},
      {on, hooks, 0, false, std::nullopt, K::CheckpointRefusesHooks},
      {stop, ok, 0, false, std::nullopt, K::StopAfterNotSelected},
  };
  for (const Case& c : cases) {
    auto r = validate_mode(c.r, c.m, c.retries, c.record, c.trace);
    // Both outcomes are folded into one optional, so an accepted row compares empty with empty and
    // a refused one compares the kinds.
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional<K>(r.error().kind), c.kind)
        << (r.ok() ? "" : r.error().text);
  }
  EXPECT_EQ(validate_mode(stop, ok, 0, false, std::nullopt).error().text,
            "--stop-after `./a.flow.yaml` is not a selected flow");
}

TEST_F(Checkpoints, TheFingerprintFollowsEveryInputButTheExports) {
  const std::string base = print();
  ASSERT_EQ(base.size(), 64u);
  // Two pins with nothing changed between them must agree, or the comparisons below would prove
  // nothing.
  EXPECT_EQ(print(), base);
  {
    // An exported name is produced during the run, not an input.
    test::ScopedEnv order("ORDER_ID", "A-99");
    EXPECT_EQ(print(), base);
  }
  // Each change below is undone before the next.
  auto changes = [&](const std::string& what, const std::function<void()>& change, const std::function<void()>& undo) {
    change();
    EXPECT_NE(print(), base) << what;
    undo();
    // This shows that the undo left nothing behind for the next change. It also shows that the
    // fingerprint follows content and not file times, since an undone file has been written twice
    // and still gives the base value.
    EXPECT_EQ(print(), base) << what;
  };
  // Returns the change and its undo. Both lambdas copy the path and the old text, because they run
  // after this one has returned. One added space is enough of a change: the raw bytes count, not
  // what the file means when parsed.
  auto edit_file = [&](const std::string& path) {
    const std::string old = slurp(path);
    return std::pair<std::function<void()>, std::function<void()>>{[=] { test::write(path, old + " "); },
                                                                   [=] { test::write(path, old); }};
  };
  // One file of each kind: a spec, a recorded trace, the manifest and the engine.
  for (const std::string& file : {dir + "/a.flow.yaml", dir + "/b.trace.jsonl", dir + "/suite.yaml", engine}) {
    auto [change, undo] = edit_file(file);
    changes(file, change, undo);
  }
  // This file does not exist in the base state, so the case shows that a values file counts as a
  // change merely by appearing.
  changes("values file", [&] { test::write(dir + "/c.values.yaml", "X: 1\n"); },
          [&] { std::remove((dir + "/c.values.yaml").c_str()); });
  changes("--var", [&] { values.var.push_back("X=1"); }, [&] { values.var.pop_back(); });
  changes("--var order", [&] { values.var = {"X=1", "SUITE_URL=http://127.0.0.1:1"}; },
          [&] { values.var = {"SUITE_URL=http://127.0.0.1:1"}; });
  changes("--var value", [&] { values.var = {"SUITE_URL=http://127.0.0.1:2"}; },
          [&] { values.var = {"SUITE_URL=http://127.0.0.1:1"}; });
  changes("an ambient engine variable", [&] { (void)env_set("HTTPS_PROXY", "http://proxy:1"); },
          [&] { (void)env_unset("HTTPS_PROXY"); });
}

TEST_F(Checkpoints, FlowsRecoveryCannotReplaySafelyAreRefused) {
  struct Case {
    std::function<void()> setup;
    std::string text;
  };
  // The export rows together give the rule for ORDER_ID. One flow alone may produce it, neither
  // the suite's env nor a values file may set it, and b may read it only with a as a declared
  // prerequisite. The row without `depends_on` still lists a before b, which shows that position
  // alone is not enough.
  const Case cases[] = {
      {[&] { test::write(dir + "/c.flow.yaml", "name: c\napp: agent\nagent: {command: ./x}\nsteps:\n  - prompt: hi\n"); },
       "checkpoint recovery currently supports single-surface recorded flows, not external agent processes or "
       "multi-surface flows"},
      {[&] { std::remove((dir + "/c.trace.jsonl").c_str()); },
       "checkpoint requires a valid recorded trace for " + dir + "/c.flow.yaml: cannot read trace " + dir +
           "/c.trace.jsonl: No such file or directory (os error 2)"},
      {[&] { test::api_flow(dir, "c", "/ok", "skip_unless_env: [VS_CKPT_GATE]\n"); },
       "checkpoint flow " + dir + "/c.flow.yaml is gated; enable its required environment before starting the run"},
      {[&] { test::api_flow(dir, "c", "/ok", "exports:\n  ORDER_ID: x\n"); },
       "checkpoint export `ORDER_ID` has more than one producer"},
      {[&] { test::write(dir + "/suite.yaml", kManifest + "env:\n  ORDER_ID: x\n"); },
       "checkpoint exports must not be overwritten by suite env or values"},
      {[&] { test::write(dir + "/b.values.yaml", "ORDER_ID: x\n"); },
       "checkpoint exports must not be overwritten by suite env or values"},
      {[&] { test::write(dir + "/suite.yaml", "flows: [a.flow.yaml, b.flow.yaml, c.flow.yaml]\nstop_on_failure: true\n"); },
       "checkpoint input `ORDER_ID` must come from an earlier declared prerequisite"},
      {[&] { values.var.clear(); }, "checkpoint input `SUITE_URL` is missing or not Unicode"},
  };
  for (const Case& c : cases) {
    // The framework has already run this once. Running it again before each case puts back the
    // files and values the previous case spoiled, so that each refusal has a single cause.
    SetUp();
    // SetUp does not know this file. Left over from its own case, it would still set ORDER_ID in
    // the cases after it.
    std::remove((dir + "/b.values.yaml").c_str());
    c.setup();
    auto p = pin();
    // Stops here if the pin succeeded, since there would be no error to read on the next line.
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().text, c.text);
  }
}

TEST_F(Checkpoints, StagesStartInOrderAndConfirmOnlyAPassWithItsDeclaredExports) {
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  ASSERT_TRUE(*opened);
  Checkpoint& cp = **opened;
  // Opening a new run already writes the journal, before a stage begins: nothing started, nothing
  // confirmed.
  auto saved = read_journal(slurp(journal));
  ASSERT_TRUE(saved.ok()) << saved.error().text;
  EXPECT_FALSE(saved->started);
  EXPECT_TRUE(saved->confirmed.empty());
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  // The journal holds the exported values as plain text, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Path a(dir + "/a.flow.yaml"), b(dir + "/b.flow.yaml");
  // begin() compares the environment with the pinned inputs, so SUITE_URL has to carry the value
  // that --var gave it. The last check of this test moves it and is refused.
  test::ScopedEnv url("SUITE_URL", "http://127.0.0.1:1");
  EXPECT_EQ(cp.begin(b).error().kind, K::NotNextStage);
  ASSERT_TRUE(cp.begin(a).ok());
  // The start is on disk before the flow does its work. A process that dies in between therefore
  // leaves a record that a was begun, and a later resume can tell that its outcome is unknown.
  EXPECT_EQ(read_journal(slurp(journal))->started, "a.flow.yaml");
  EXPECT_EQ(cp.begin(a).error().kind, K::NotNextStage);  // already started

  report::RunReport failed = passed_report("a");
  failed.passed = false;
  using Exports = std::vector<std::pair<std::string, std::string>>;
  // This and the next three calls each miss one condition: a report that did not pass, the
  // declared export absent, the same name given twice, and a name that a does not declare.
  EXPECT_EQ(cp.complete(a, failed, {{"ORDER_ID", "17"}}, secrets).error().text,
            "cannot confirm checkpoint: stage or exports do not match");
  EXPECT_EQ(cp.complete(a, passed_report("a"), Exports{}, secrets).error().kind, K::CannotConfirm);
  EXPECT_EQ(cp.complete(a, passed_report("a"), {{"ORDER_ID", "17"}, {"ORDER_ID", "18"}}, secrets).error().kind,
            K::CannotConfirm);
  EXPECT_EQ(cp.complete(a, passed_report("a"), {{"OTHER", "1"}}, secrets).error().kind, K::CannotConfirm);
  // The refusals left the journal as it was. a still counts as started, so the correct completion
  // below can follow without another begin.
  EXPECT_EQ(read_journal(slurp(journal))->started, "a.flow.yaml");
  ASSERT_TRUE(cp.complete(a, passed_report("a"), {{"ORDER_ID", "17"}}, secrets).ok());
  saved = read_journal(slurp(journal));
  ASSERT_TRUE(saved.ok()) << saved.error().text;
  EXPECT_FALSE(saved->started);
  ASSERT_EQ(saved->confirmed.size(), 1u);
  EXPECT_EQ(cp.completed(a)->name, "a");
  // A flow that is not confirmed has no stored report, and the answer is a null pointer; callers
  // must test it before use.
  EXPECT_EQ(cp.completed(b), nullptr);
  // Puts a's confirmed values into the process environment, which is where the next line finds
  // ORDER_ID.
  cp.restore_exports(a);
  EXPECT_EQ(env_get("ORDER_ID"), "17");

  // Inputs are verified before each stage: a changed pinned file, then a
  // changed referenced variable.
  test::write(dir + "/c.values.yaml", "X: 1\n");
  // The changed file belongs to c although b is being started: the check covers the pinned files
  // of the whole suite, and a file that was absent when pinned counts as changed once it appears.
  // The message carries the resolved path, so the expected text resolves the folder too.
  EXPECT_EQ(cp.begin(b).error().text, "checkpoint input file " + std::filesystem::canonical(dir).string() +
                                          "/c.values.yaml changed during the run; no next operation was started");
  // Removed so that the next refusal can come only from the variable.
  std::remove((dir + "/c.values.yaml").c_str());
  test::ScopedEnv moved("SUITE_URL", "http://127.0.0.1:2");
  EXPECT_EQ(cp.begin(b).error().text,
            "checkpoint effective inputs changed during the run; no next operation was started");
  (void)env_unset("ORDER_ID");
}

// A pinned file whose stamp is unchanged is not read again; one written
// since has another stamp and is read, whatever its size.
TEST_F(Checkpoints, VerifyingReadsOnlyTheFilesWhoseStampMoved) {
  const Path path(std::filesystem::canonical(dir + "/a.flow.yaml").string());
  auto stamp_now = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.str().c_str(), &st), 0);
    // One count of nanoseconds: 2 seconds and 5 nanoseconds give 2'000'000'005. The seconds are
    // made 64 bits wide before the multiplication, which would overflow 32 bits from 3 seconds on.
    auto ns = [](const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    // The change time is part of the stamp beside the modification time, because ordinary calls
    // can set the latter back but not the former.
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
  };
  PinnedInputs pinned;
  // A digest that is not the file's, under the file's own stamp: trusted.
  pinned.files[path] = std::string(64, '0');
  pinned.stamps[path] = stamp_now();
  // Had the file been read, its digest would not have matched the made-up one. Success therefore
  // shows that the equal stamp settled it alone.
  EXPECT_TRUE(pinned.verify_files().ok());

  // The same number of bytes written again a moment later: the stamp moved.
  const std::string text = slurp(path.str());
  pinned.files[path] = *file_digest(path).value();
  // The pause after this line puts the next write clearly later, so that a file system with a
  // coarse clock still gives it another time.
  pinned.stamps[path] = stamp_now();
  ::usleep(20'000);
  std::string changed = text;
  // Picks a last byte that surely differs from the present one, an x becoming y and anything else
  // becoming x, while the length stays the same.
  changed.back() = changed.back() == 'x' ? 'y' : 'x';
  test::write(path.str(), changed);
  // With equal sizes, a check of the length alone could not find the change; it has to come from
  // the times and then the digest.
  ASSERT_EQ(stamp_now().size, pinned.stamps[path].size);
  auto r = pinned.verify_files();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::InputFileChanged);

  // Written back as it was: its digest is the pinned one again, but the
  // file changed just now, so its stamp is not kept and it is read each time.
  test::write(path.str(), text);
  EXPECT_TRUE(pinned.verify_files().ok());
  // Another write within the same clock tick could leave the times as they are, so a stamp this
  // fresh might hide a later change. Dropping it costs one more reading at the next check.
  EXPECT_EQ(pinned.stamps.count(path), 0u);
}

TEST_F(Checkpoints, OpeningRefusals) {
  // The result passed in is a temporary that is gone at the end of the calling statement, and its
  // lock with it. That is why these calls can follow one another on the same journal.
  auto text_of = [](const Result<std::optional<Checkpoint>, SuiteError>& r) {
    return r.ok() ? std::string("opened") : r.error().text;
  };
  const std::string exists_text =
      "checkpoint already exists; use --resume to continue it, or a new path for an intentionally new run";
  // Even an empty file refuses a new run: that something stands at the path is enough, whatever it
  // contains.
  test::write(journal, "");
  EXPECT_EQ(text_of(open()), exists_text);
  std::remove(journal.c_str());
  ::mkdir(journal.c_str(), 0700);
  EXPECT_EQ(text_of(open()), exists_text);
  // The same folder gives another answer on resume, where an existing entry is wanted but has to
  // be a regular file.
  EXPECT_EQ(text_of(open(true)), "checkpoint must be a regular local file");
  ::rmdir(journal.c_str());
  // A resume does not create a journal that is absent; the system's own error is passed on.
  EXPECT_EQ(text_of(open(true)), "No such file or directory (os error 2)");
  // No lock stays behind after a refusal.
  struct stat st {};
  EXPECT_NE(::stat((journal + ".lock").c_str(), &st), 0);

  // A journal with a confirmed first flow.
  {
    // The block ends the checkpoint, and so releases its lock, before the journal is opened again
    // below.
    auto cp = open();
    ASSERT_TRUE(cp.ok()) << cp.error().text;
    test::ScopedEnv url("SUITE_URL", "http://127.0.0.1:1");
    ASSERT_TRUE((*cp)->begin(Path(dir + "/a.flow.yaml")).ok());
    ASSERT_TRUE((*cp)->complete(Path(dir + "/a.flow.yaml"), passed_report("a"), {{"ORDER_ID", "17"}}, secrets).ok());
  }
  (void)env_unset("ORDER_ID");
  EXPECT_EQ(text_of(open(true)), "opened");
  ::chmod(journal.c_str(), 0640);
  EXPECT_EQ(text_of(open(true)), "checkpoint contains exports and must have private permissions (chmod 600)");
  ::chmod(journal.c_str(), 0700);
  // The rule is about group and others. 0640 lets the group read and is refused, while 0700 gives
  // them nothing and passes, although it is not the 0600 that a save sets.
  EXPECT_EQ(text_of(open(true)), "opened");
  EXPECT_EQ(text_of(open(true, "a.flow.yaml")),
            "--stop-after boundary is already confirmed; choose a pending flow or omit the boundary");
  EXPECT_EQ(text_of(open(true, "b.flow.yaml")), "opened");

  // The document, and the same state in the line form of the previous
  // version: both resume, and both are refused when a value in them
  // changed.
  const std::string good = slurp(journal);
  auto read_back = read_journal(good);
  ASSERT_TRUE(read_back.ok()) << read_back.error().text;
  const std::string lines = test::line_journal(*read_back);
  // Replaces the first occurrence of `from` in a fresh copy of `base`, so the cases do not add up.
  // `from` must occur: otherwise find returns npos and replace throws, instead of quietly testing
  // an unchanged journal.
  auto tampered = [&](const std::string& base, const std::string& from, const std::string& to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    test::write(journal, text);
    return text_of(open(true));
  };
  const std::string changed =
      "checkpoint integrity or inputs changed; suite, specs, traces, engine, values and referenced environment "
      "must match";
  const size_t second = lines.find('\n') + 1;
  // The second line together with its line feed. With line feeds at 2 and 5, `second` is 3 and the
  // length is 5 + 1 - 3 = 3.
  const std::string started_a = lines.substr(second, lines.find('\n', second) + 1 - second);
  struct Case {
    const std::string& base;
    std::string from, to, text;
  };
  // Added whitespace passes because the checksum covers the compact form of the state, not the
  // bytes of the file. The document carries schema 1 and the lines schema 2, so giving either the
  // other's number is refused. In the `nul` row, four blanks, `"started": ` and `nul` fill 18
  // columns, so the comma found in place of the last letter stands at 19.
  const Case cases[] = {
      {good, "\"passed\": true", "\"passed\": false", changed},
      {good, "\"schema\": 1", "\"schema\": 2", changed},
      {good, "\"started\": null,", "\"started\": null,\n\n  ", "opened"},  // whitespace only
      {good, "\"started\": null", "\"started\": nul", "invalid checkpoint: expected ident at line 5 column 19"},
      {lines, "\"passed\":true", "\"passed\":false", changed},
      {lines, "\"schema\":2", "\"schema\":1", changed},
      {lines, started_a, "", changed},  // a line taken out
      {lines, "{\"event\":{\"confirmed\"", "{ \"event\" : {\"confirmed\"", "opened"},  // whitespace only
      {lines, "\"passed\":true", "\"passed\":tru", "invalid checkpoint: expected ident at line 3 column 95"},
  };
  for (const Case& c : cases) EXPECT_EQ(tampered(c.base, c.from, c.to), c.text) << c.from << " -> " << c.to;
  // Resuming the lines and starting b writes the document of that state.
  test::write(journal, lines);
  {
    auto cp = open(true);
    ASSERT_TRUE(cp.ok()) << cp.error().text;
    test::ScopedEnv url("SUITE_URL", "http://127.0.0.1:1");
    (*cp)->restore_exports(Path(dir + "/a.flow.yaml"));
    ASSERT_TRUE((*cp)->begin(Path(dir + "/b.flow.yaml")).ok());
  }
  (void)env_unset("ORDER_ID");
  State b_started = *read_back;
  b_started.started = "b.flow.yaml";
  // Byte equality with a document built from the state shows that the lines were replaced as a
  // whole and not added to.
  EXPECT_EQ(slurp(journal), saved_json(Saved{b_started, checksum(b_started)}));
  // Back to the state before b was begun; otherwise the open below would meet a started flow as
  // well as a changed engine.
  test::write(journal, good);
  test::write(engine, "engine v2");
  EXPECT_EQ(text_of(open(true)), changed);
  test::write(engine, "engine v1");

  // Begun and never confirmed: the outcome of b is uncertain.
  {
    auto cp = open(true);
    ASSERT_TRUE(cp.ok()) << cp.error().text;
    test::ScopedEnv url("SUITE_URL", "http://127.0.0.1:1");
    (*cp)->restore_exports(Path(dir + "/a.flow.yaml"));
    // The second begin is evaluated only when the assertion fails, to fetch its text. On success
    // it does not run, and so cannot be refused as already started.
    ASSERT_TRUE((*cp)->begin(Path(dir + "/b.flow.yaml")).ok()) << (*cp)->begin(Path(dir + "/b.flow.yaml")).error().text;
  }
  (void)env_unset("ORDER_ID");
  // b may have done part of its work before the process went, so the resume refuses it instead of
  // running it a second time.
  EXPECT_EQ(text_of(open(true)),
            "checkpoint flow `b.flow.yaml` has an uncertain outcome; reconcile the system and its evidence before a new "
            "reviewed run; resume will not repeat it");

  commands::RecoveryArgs missing;
  missing.checkpoint = Path(t / "no/such/dir/run.ckpt");
  missing.engine = engine;
  EXPECT_EQ(text_of(Checkpoint::open(Path(dir), specs(), manifest(), values, missing)),
            "checkpoint folder " + t / "no/such/dir" + ": No such file or directory (os error 2)");
  // A path that ends in `..` names a folder above and has no last part that could serve as the
  // journal's name.
  missing.checkpoint = Path(t / "..");
  EXPECT_EQ(text_of(Checkpoint::open(Path(dir), specs(), manifest(), values, missing)), "checkpoint needs a file name");
}

}  // namespace
}  // namespace vs::suite
