// Heal: the positional step comparison, the report's JSON, the file names
// beside a trace, promotion of fallback rungs into a proposal, the
// re-recording road against a stand-in recorder, and installing a proposal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "recorder/heal.h"
#include "recorder/heal_report.h"
#include "support/temp_dir.h"
#include "trace/paths.h"

namespace vs::recorder {
namespace {

// One line without a newline at its end, so each test adds the line ending it wants to try. The
// promotion test expects it back byte for byte as the proposal's first line, even after a CRLF
// ending in the source.
constexpr std::string_view kHealTraceHeader =
    R"({"format":"vornstead-trace","version":1,"trace_id":"7d0f5c8e-2b1a-4c3d-9e8f-0a1b2c3d4e5f","recorded_at":"2026-01-15T09:00:00Z","spec":{"name":"orders"},"app":{"name":"web","adapter":"web","url":"http://127.0.0.1/"},"env":{"os":"linux","resolution":[1280,720]}})";

// Builds one step line with a single text_anchor rung. Each argument reaches a separate part of
// the step: `intent` only the intent, `label` only the selectors, `wait` only the post wait's
// timeout, so a test can change one part and expect just that name in the diff. Arguments are
// pasted in unescaped, so a quote or backslash would break the JSON, and `wait` must be a bare
// number.
std::string click_line(std::string_view id, std::string_view intent, std::string_view label,
                       std::string_view wait = "5000") {
  return std::string(R"({"id":")") + std::string(id) + R"(","intent":")" + std::string(intent) +
         R"(","action":{"type":"click","params":{}},"selectors":[{"tier":"text_anchor","provenance":"web","payload":{"text":")" +
         std::string(label) +
         R"("}}],"sync":{"pre":[],"post":[{"kind":"element_exists","timeout_ms":)" + std::string(wait) +
         R"(,"selector_ref":0}]},"artifacts":{}})";
}

// A step whose first rung failed in a replay and whose third (a11y) matched.
constexpr std::string_view kLadderStep =
    R"({"id":"s0002","intent":"press save","action":{"type":"click","params":{"selector_ref":1}},"selectors":[{"tier":"native_id","provenance":"web","payload":{"id":"save"}},{"tier":"text_anchor","provenance":"web","payload":{"text":"Save"}},{"tier":"a11y","provenance":"web","payload":{"name":"Save","role":"button"}}],"sync":{"pre":[{"kind":"element_exists","timeout_ms":5000,"selector_ref":2}],"post":[{"kind":"element_exists","timeout_ms":5000,"selector_ref":0}]},"artifacts":{}})";

// Takes step lines only: a header line would parse but make std::get throw. A line that does not
// parse fails the test and is left out, which moves every later step up one position.
std::vector<trace::Step> trace_steps_of(const std::vector<std::string>& lines) {
  std::vector<trace::Step> out;
  for (const auto& l : lines) {
    auto p = trace::parse_trace_line(l);
    EXPECT_TRUE(p.ok()) << l;
    if (p.ok()) out.push_back(std::get<trace::Step>(*p));
  }
  return out;
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper. The
// calling test is marked failed but carries on.
void write(const std::string& path, std::string_view text) { ASSERT_TRUE(atomic_write(path, text).ok()); }

// An unreadable file comes back as a marker text, so a comparison fails with a readable message
// instead of dereferencing an error result.
std::string read(const std::string& path) {
  auto r = read_file(path);
  return r.ok() ? *r : std::string("<missing>");
}

// True for folders as well as files, which the baselines test relies on.
bool exists(const std::string& path) { return std::filesystem::exists(path); }

// With three old and four new steps, three pairs are compared and the fourth new step counts as
// added. Pair one is equal, pair two is "save" against "confirm", pair three is "close" against
// "save", hence two changes even though only one step was inserted.
TEST(DiffSteps, PairsByPositionAndNamesChangedPartsInFixedOrder) {
  auto old_steps = trace_steps_of({click_line("s0001", "open", "Open"), click_line("s0002", "save", "Save"),
                             click_line("s0003", "close", "Close")});
  // A step inserted in the middle shifts every later pair.
  auto new_steps = trace_steps_of({click_line("s0001", "open", "Open"), click_line("s0002", "confirm", "Confirm"),
                             click_line("s0003", "save", "Save"), click_line("s0004", "close", "Close")});
  StepDiff d = diff_steps(old_steps, new_steps);
  ASSERT_EQ(d.changes.size(), 2u);
  // A change carries the id and intent of the old step, so it reads "save" here and not "confirm".
  EXPECT_EQ(d.changes[0].id, "s0002");
  EXPECT_EQ(d.changes[0].intent, "save");
  EXPECT_EQ(d.changes[0].fields, (std::vector<std::string>{"intent", "selectors"}));
  EXPECT_EQ(d.changes[1].id, "s0003");
  EXPECT_EQ(d.added, 1u);
  EXPECT_EQ(d.removed, 0u);

  // Swapping the arguments turns the surplus step into a removed one: 4 old against 3 new gives
  // removed 1 and added 0.
  StepDiff back = diff_steps(new_steps, old_steps);
  EXPECT_EQ(back.added, 0u);
  EXPECT_EQ(back.removed, 1u);
}

// The two lines differ in id and in the post wait's timeout, 5000 against 9000. Neither may count
// as drift, since positions make the pairs and ids are not compared.
TEST(DiffSteps, IgnoresIdsWaitsAndArtifacts) {
  auto a = trace_steps_of({click_line("s0001", "save", "Save", "5000")});
  auto b = trace_steps_of({click_line("s0009", "save", "Save", "9000")});
  EXPECT_TRUE(diff_steps(a, b).changes.empty());
}

TEST(DiffSteps, ActionParametersAndSurface) {
  auto a = trace_steps_of({click_line("s0001", "save", "Save")});
  auto b = a;
  // The copy started from empty params, so adding a selector_ref alone is enough to make the
  // action differ.
  b[0].action = trace::Action::open(trace::Action::Kind::Click, json::Object{{"selector_ref", json::Value(1)}});
  b[0].surface = "admin";
  StepDiff d = diff_steps(a, b);
  ASSERT_EQ(d.changes.size(), 1u);
  EXPECT_EQ(d.changes[0].fields, (std::vector<std::string>{"action", "surface"}));
  // Both sides of a change are kept as the step's JSON, so the surface set on the new step can be
  // looked up there.
  EXPECT_TRUE(d.changes[0].old_step.is_object());
  EXPECT_TRUE(d.changes[0].new_step.get("surface"));
}

TEST(HealReportJson, KeysInByteOrderOptionalMembersLeftOut) {
  HealReport r;
  // A report with nothing in it still writes its flag, both counts and the empty change list. Only
  // the two paths and the routing disappear.
  EXPECT_EQ(json::write(heal_report_value(r)),
            R"({"changed":false,"steps_added":0,"steps_changed":[],"steps_removed":0})");
  r.changed = true;
  r.proposed_path = "a.proposed.jsonl";
  r.diff_html = "a.heal.html";
  // The diagnostic's last member is empty and leaves no key in the routing entry.
  r.routing.push_back(StepAuthoringDiagnostic{1, "save", StepAuthoringRoute::Rules, std::nullopt});
  // An empty json::Value in a change is written as null and not left out, so `old` and `new` both
  // show up in the output.
  r.steps_changed.push_back(StepChange{"s0001", "save", {"intent"}, json::Value(1), json::Value()});
  EXPECT_EQ(json::write(heal_report_value(r)),
            R"({"changed":true,"diff_html":"a.heal.html","proposed_path":"a.proposed.jsonl",)"
            R"("routing":[{"intent":"save","route":"rules","step":1}],"steps_added":0,)"
            R"("steps_changed":[{"fields":["intent"],"id":"s0001","intent":"save","new":null,"old":1}],"steps_removed":0})");
}

// The ending ".trace.jsonl" is replaced and the folder kept. A name without that full ending is
// kept whole and extended, so "orders.jsonl" becomes "orders.jsonl.proposed.jsonl" and does not
// lose its own ending. The last case shows that nothing need stand before the ending.
TEST(HealPaths, ProposalAndPageBesideTheTrace) {
  struct Case {
    const char* trace;
    const char* proposal;
    const char* page;
  } cases[] = {
      {"orders.trace.jsonl", "orders.proposed.jsonl", "orders.heal.html"},
      {"flows/orders.trace.jsonl", "flows/orders.proposed.jsonl", "flows/orders.heal.html"},
      {"orders.jsonl", "orders.jsonl.proposed.jsonl", "orders.jsonl.heal.html"},
      {".trace.jsonl", ".proposed.jsonl", ".heal.html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proposed_path(Path(c.trace)).str(), c.proposal) << c.trace;
    EXPECT_EQ(review_path(Path(c.trace)).str(), c.page) << c.trace;
  }
}

TEST(LoadSteps, NoHeaderNeededBlankAndCrlfLinesAndErrors) {
  test::TempDir dir;
  const std::string path = dir / "a.trace.jsonl";
  // The middle line holds only spaces and a carriage return. It must be skipped like an empty
  // line, leaving two steps.
  write(path, click_line("s0001", "open", "Open") + "\r\n   \r\n" + click_line("s0002", "save", "Save") + "\n");
  auto steps = load_steps(Path(path));
  ASSERT_TRUE(steps.ok()) << steps.error().display();
  EXPECT_EQ(steps->size(), 2u);

  // The header is accepted where there is one, and the cut-off object after it is what fails.
  write(path, std::string(kHealTraceHeader) + "\n{\"id\":\n");
  auto bad = load_steps(Path(path));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, HealError::Kind::Trace);
  // rfind with position 0 tests for a prefix. The parser's own detail after it is left open.
  EXPECT_EQ(bad.error().display().rfind("invalid trace: invalid trace line: ", 0), 0u) << bad.error().display();

  // A file that cannot be opened gets its own message with the path and the system's error text,
  // apart from the "invalid trace" errors for bad content.
  auto missing = load_steps(Path(dir / "none.trace.jsonl"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "cannot read trace " + dir / "none.trace.jsonl" + ": No such file or directory (os error 2)");
}

TEST(RemapSelectorRefs, FollowsThePromotedRung) {
  // current rung 1 failed in the replay, rung 3 matched and moves to the front
  json::Value v = json::parse(R"({"a":[{"selector_ref":0},{"selector_ref":1},{"selector_ref":2},)"
                              R"({"selector_ref":3},{"selector_ref":4},{"selector_ref":-1},{"selector_ref":"2"}]})")
                      .value();
  // The order 0,1,2,3,4 becomes 3,0,1,2,4, so 0 turns into 1, 2 into 3, 3 into 0, and 4 stays. The
  // exception is 1: it named the rung that failed, so it goes to the promoted rung at 0 instead of
  // following its old rung to 2. Negative and string values are no rung numbers and stay as they
  // are.
  remap_selector_refs(v, 1, 3);
  EXPECT_EQ(json::write(v), R"({"a":[{"selector_ref":1},{"selector_ref":0},{"selector_ref":3},)"
                            R"({"selector_ref":0},{"selector_ref":4},{"selector_ref":-1},{"selector_ref":"2"}]})");
}

// Gives each test a fresh folder and the three paths a heal works with; none of the files exist
// until a test or the heal writes them. `dir` must be declared first, because the path members are
// initialised from it in declaration order.
class HealFallbacks : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string trace = dir / "orders.trace.jsonl";
  std::string proposal = dir / "orders.proposed.jsonl";
  std::string page = dir / "orders.heal.html";
};

TEST_F(HealFallbacks, PromotesTheMatchedRungAndCopiesEveryOtherLine) {
  const std::string first = click_line("s0001", "open", "Open");
  // Line endings are mixed on purpose: CRLF after the header and both steps, and an empty line
  // ended by a bare LF. That makes four lines, the empty one included.
  write(trace, std::string(kHealTraceHeader) + "\r\n" + first + "\r\n\n" + std::string(kLadderStep) + "\r\n");
  // The replay's id of a later pass of the step still names it.
  auto r = heal_fallbacks(Path(trace), {{"s0009", "a11y"}, {"s0002.2", "a11y"}, {"s0002", "native_id"}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r->changed);
  ASSERT_EQ(r->steps_changed.size(), 1u);
  // The action's own reference moved with the ladder.
  EXPECT_EQ(r->steps_changed[0].fields, (std::vector<std::string>{"action", "selectors"}));
  EXPECT_EQ(r->steps_added, 0u);
  // The report holds paths in display form, so the expected values go through Path::display too.
  EXPECT_EQ(r->proposed_path, Path(proposal).display());
  EXPECT_EQ(r->diff_html, Path(page).display());
  EXPECT_TRUE(r->routing.empty());

  const std::string text = read(proposal);
  auto lines = trace_text_lines(text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kHealTraceHeader);
  EXPECT_EQ(lines[1], first);
  // The empty line is copied as well, so the proposal has as many lines as the trace.
  EXPECT_EQ(lines[2], "");
  auto promoted = std::get<trace::Step>(trace::parse_trace_line(lines[3]).value());
  ASSERT_EQ(promoted.selectors.size(), 3u);
  // Only the a11y rung moves. The two others keep their order and slide down one place, which is
  // what the reference checks below build on.
  EXPECT_EQ(trace::tier_name(promoted.selectors[0].tier), "a11y");
  EXPECT_EQ(trace::tier_name(promoted.selectors[1].tier), "native_id");
  EXPECT_EQ(trace::tier_name(promoted.selectors[2].tier), "text_anchor");
  json::Value v = trace::step_value(promoted);
  // action pointed at rung 1 (which failed): now the promoted rung 0; the
  // pre wait pointed at the promoted rung 2: 0; the post wait at rung 0,
  // which moved down: 1.
  EXPECT_EQ(json::write(*v.get("action")), R"({"params":{"selector_ref":0},"type":"click"})");
  EXPECT_EQ(v.get("sync")->get("pre")->as_array()[0].get("selector_ref")->as_u64(), 0u);
  EXPECT_EQ(v.get("sync")->get("post")->as_array()[0].get("selector_ref")->as_u64(), 1u);
  // Copied lines lose their carriage returns too: the whole proposal is written with LF endings,
  // the last line included.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(exists(page));
}

TEST_F(HealFallbacks, NothingToPromoteWritesNothing) {
  write(trace, std::string(kHealTraceHeader) + "\n" + std::string(kLadderStep) + "\n");
  // An earlier proposal stands in for any write. A heal with nothing to promote must neither
  // overwrite nor remove it, unlike a re-recording that finds the same steps, which removes the
  // proposal it has just made.
  write(proposal, "older proposal\n");
  // The current rung (1, text_anchor) is not a promotion; no rung has the
  // visual tier; "s0002." is no pass of s0002.
  for (const auto& fallbacks : std::vector<std::vector<Fallback>>{
           {{"s0002", "text_anchor"}}, {{"s0002", "visual_template"}}, {{"s0002.", "a11y"}}, {}}) {
    // All four lists run against the same files, which works only because no round writes
    // anything.
    auto r = heal_fallbacks(Path(trace), fallbacks);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_FALSE(r->changed);
    EXPECT_FALSE(r->proposed_path);
    EXPECT_FALSE(r->diff_html);
  }
  EXPECT_EQ(read(proposal), "older proposal\n");
  EXPECT_FALSE(exists(page));
}

TEST_F(HealFallbacks, BadLineEndsTheHealWithNothingWritten) {
  // The bad line comes after a step that does have a promotion, so this shows that the whole trace
  // must parse before the proposal is written.
  write(trace, std::string(kHealTraceHeader) + "\n" + std::string(kLadderStep) + "\nnot json\n");
  auto r = heal_fallbacks(Path(trace), {{"s0002", "a11y"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HealError::Kind::Trace);
  EXPECT_FALSE(exists(proposal));
}

TEST_F(HealFallbacks, FailedProposalWriteNamesTheWrite) {
  write(trace, std::string(kHealTraceHeader) + "\n" + std::string(kLadderStep) + "\n");
  std::filesystem::create_directory(proposal);  // a folder where the proposal goes
  auto r = heal_fallbacks(Path(trace), {{"s0002", "a11y"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HealError::Kind::WriteProposal);
  // The message must start with the proposal's path. The system's reason after it is not pinned.
  EXPECT_EQ(r.error().display().rfind("cannot write proposal " + proposal + ": ", 0), 0u) << r.error().display();
}

// A trace holding an agent's conversation keeps its private mode through
// the proposal and its installation.
TEST_F(HealFallbacks, AnAgentConversationStaysPrivateThroughTheProposal) {
  // Under this mask an ordinary new file of mode 0666 comes out as 0644, so finding 0600 below
  // shows that the mode was set deliberately, whatever mask the test run was started with.
  const mode_t old_mask = ::umask(022);
  trace::Step agent;
  agent.id = "s0003";
  agent.intent = "Run agent helper";
  // This step has no part in the promotion; being in the trace is enough to make the proposal
  // private.
  agent.action = trace::Action::agent_run({json::Value(json::Array{}), json::Value(json::Object{})});
  write(trace, std::string(kHealTraceHeader) + "\n" + std::string(kLadderStep) + "\n" + trace::step_line(agent) + "\n");
  auto r = heal_fallbacks(Path(trace), {{"s0002", "a11y"}});
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_TRUE(r->changed);
  struct stat st {};
  ASSERT_EQ(::stat(proposal.c_str(), &st), 0);
  // st_mode also carries the file type, so it is masked down to the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Installing must not widen the mode: the file that now bears the trace's name is still readable
  // by its owner alone.
  ASSERT_TRUE(install_proposal(Path(trace)).ok());
  ASSERT_EQ(::stat(trace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(old_mask);
}

// A step yields a fallback only if it passed, is degraded and names a tier. Of the four, s0001 is
// not degraded, s0003 failed and s0004 has no tier, which leaves s0002.
TEST_F(HealFallbacks, FallbacksFromARunReport) {
  auto run = report::RunReport::from_json_text(
      R"({"name":"orders","trace_id":"t","passed":true,"degraded":true,"steps":[)"
      R"({"id":"s0001","intent":"a","status":"passed","started_ms":0,"duration_ms":1,"selector_tier":"a11y"},)"
      R"({"id":"s0002","intent":"b","status":"passed","started_ms":0,"duration_ms":1,"selector_tier":"a11y","degraded":true},)"
      R"({"id":"s0003","intent":"c","status":"failed","detail":"x","started_ms":0,"duration_ms":1,"selector_tier":"a11y","degraded":true},)"
      R"({"id":"s0004","intent":"d","status":"passed","started_ms":0,"duration_ms":1,"degraded":true}],"duration_ms":3})");
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(fallbacks_from_report(*run), (std::vector<Fallback>{{"s0002", "a11y"}}));
}

class HealByRecording : public HealFallbacks {
 protected:
  // Writes `text` as the recording of the proposal, like the recorder.
  RecordInto writes(std::string text, Path* seen = nullptr) {
    // The text is moved into the callable, which can therefore outlive this call. `seen` is a
    // plain pointer, so the caller's Path must still exist when the heal runs the recorder.
    return [text = std::move(text), seen](const Path& p, const std::vector<trace::Step>& held)
               -> Result<RecordSummary, RecordError> {
      // The recording is held to the steps of the trace being healed.
      EXPECT_FALSE(held.empty());
      if (seen) *seen = p;
      if (!atomic_write(p.str(), text).ok()) return err(RecordError::message("write"));
      RecordSummary s;
      s.trace_path = p.display();
      // One routing entry goes into the summary so that a test can see it arrive in the heal's
      // report.
      s.routing.push_back(StepAuthoringDiagnostic{1, "open", StepAuthoringRoute::Rules, std::nullopt});
      return s;
    };
  }
};

TEST_F(HealByRecording, SameStepsRemoveTheProposal) {
  const std::string body = std::string(kHealTraceHeader) + "\n" + click_line("s0001", "open", "Open") + "\n";
  write(trace, body);
  Path seen;
  // The recorder writes a body identical to the trace, so a proposal file does exist for a moment
  // and the heal has to delete it.
  auto r = heal_by_recording(Path(trace), writes(body, &seen));
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The recorder is given the proposal's path and never the trace's, so the trace stays untouched
  // while recording.
  EXPECT_EQ(seen.str(), proposal);
  EXPECT_FALSE(r->changed);
  EXPECT_FALSE(r->proposed_path);
  // The routing is reported even when nothing changed.
  EXPECT_EQ(r->routing.size(), 1u);
  EXPECT_FALSE(exists(proposal));
  EXPECT_FALSE(exists(page));
}

TEST_F(HealByRecording, DriftKeepsProposalAndPage) {
  write(trace, std::string(kHealTraceHeader) + "\n" + click_line("s0001", "open", "Open") + "\n");
  // The new label changes the first step's selectors and the second step is surplus, so the
  // recording differs both in a pair and in length.
  auto r = heal_by_recording(Path(trace), writes(std::string(kHealTraceHeader) + "\n" + click_line("s0001", "open", "Open now") +
                                                 "\n" + click_line("s0002", "save", "Save") + "\n"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->steps_added, 1u);
  EXPECT_EQ(r->proposed_path, proposal);
  EXPECT_EQ(r->diff_html, page);
  EXPECT_TRUE(exists(proposal));
}

TEST_F(HealByRecording, OnlyAnAddedStepStillCounts) {
  write(trace, std::string(kHealTraceHeader) + "\n" + click_line("s0001", "open", "Open") + "\n");
  auto r = heal_by_recording(Path(trace), writes(std::string(kHealTraceHeader) + "\n" + click_line("s0001", "open", "Open") +
                                                 "\n" + click_line("s0002", "save", "Save") + "\n"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->changed);
  // Nothing differs within the pairs, so `changed` has to take the added count into account and
  // not just the list of changes.
  EXPECT_TRUE(r->steps_changed.empty());
}

TEST_F(HealByRecording, ErrorsBeforeAndDuringTheRecording) {
  bool called = false;
  // Fails without writing a file. Despite its name it is run in the second half of the test, where
  // its error is the one reported.
  auto never = [&](const Path&, const std::vector<trace::Step>&) -> Result<RecordSummary, RecordError> {
    called = true;
    return err(RecordError::message("boom"));
  };
  // The trace has not been written yet. Reading it comes first, so the heal fails with Io before
  // the recorder is called.
  auto missing = heal_by_recording(Path(trace), never);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, HealError::Kind::Io);
  EXPECT_FALSE(called);

  // A header with no steps is still a trace that can be re-recorded, so this time the recorder
  // runs and its error comes back with the heal's prefix.
  write(trace, std::string(kHealTraceHeader) + "\n");
  write(proposal, "older\n");
  auto failed = heal_by_recording(Path(trace), never);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "cannot re-record flow: boom");
  // A failed recording must leave an earlier proposal in place.
  EXPECT_EQ(read(proposal), "older\n");
}

TEST_F(HealByRecording, InstallReplacesTheTraceAndCarriesBaselines) {
  // Neither text is a valid trace line, yet the installation succeeds: it moves the file without
  // parsing it.
  write(trace, "old\n");
  write(proposal, "new\n");
  const std::string theirs = dir / "orders.proposed.baselines";
  const std::string ours = dir / "orders.baselines";
  // Ties the folder names written out here to the ones the trace library derives, so a change of
  // that naming fails here and not in some later check.
  ASSERT_EQ(trace::baselines_dir(Path(proposal)).str(), theirs);
  std::filesystem::create_directories(theirs);
  std::filesystem::create_directories(ours);
  write(theirs + "/cart.png", "minted");
  write(ours + "/cart.png", "stale");
  write(ours + "/home.png", "kept");
  ASSERT_TRUE(install_proposal(Path(trace)).ok());
  EXPECT_EQ(read(trace), "new\n");
  EXPECT_FALSE(exists(proposal));
  // The proposal's baselines are merged into the trace's folder: a file of the same name is
  // replaced, one that only the trace has is kept, and the emptied folder goes.
  EXPECT_EQ(read(ours + "/cart.png"), "minted");
  EXPECT_EQ(read(ours + "/home.png"), "kept");
  EXPECT_FALSE(exists(theirs));

  // The first installation used up the proposal. A second one must fail and leave the installed
  // trace alone.
  auto again = install_proposal(Path(trace));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(read(trace), "new\n");
}

}  // namespace
}  // namespace vs::recorder
