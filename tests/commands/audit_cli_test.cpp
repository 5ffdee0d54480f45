// `vornstead audit` run as a real process over run records: the record a
// skipped control flow leaves, the report forms, the exit codes of the
// verdicts, `--since` and every refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report/run_record.h"
#include "support/program.h"
#include "test_files.h"
#include "trace/leak_scan.h"

namespace vs::commands {
namespace {

using report::ControlVerdict;
using test::fresh_dir;
using test::Ran;
using test::write_file;

// `args` is taken by value so that "audit" can be put in front of it, and a caller's list, such as
// a case's `args` in the refusal table, stays as it was. `cwd` matters wherever a test passes a
// relative suite path, because the expected errors repeat that path as typed.
Ran audit(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), "audit");
  return test::run_program(VORNSTEAD_EXE, std::move(args), {.cwd = cwd});
}

// Stores a record of id `id` under `dir` whose flows carry these controls.
void store(const std::string& dir, const std::string& id,
           std::vector<std::pair<std::string, ControlVerdict>> controls) {
  // Every stored record gets the same `started_at`, so only the ids carry the order of the runs.
  // The tests store records with ascending ids and expect the highest one to be read as the
  // latest.
  report::RunRecord r;
  r.run_id = id;
  r.started_at = "2026-01-15T09:00:00Z";
  r.vornstead_version = "0.23.21";
  r.env.os = "linux";
  for (auto& [cid, verdict] : controls) {
    report::ControlRecord c;
    c.id = cid;
    c.verdict = verdict;
    c.evidence.trace = cid + ".trace.jsonl";
    // The flow's status is Pass whatever the control's verdict, so an exit code of 1 in these
    // tests comes from the verdict and not from a failed flow.
    r.flows.push_back(report::FlowRecord{cid + ".flow.yaml", report::FlowStatus::Pass, false, c});
  }
  trace::SecretSet none;
  // A failed ASSERT returns from this helper only, which is why it must return void; the calling
  // test carries on without the record.
  ASSERT_TRUE(report::RunRecord::write(r, Path(dir), 10, none).ok());
}

TEST(AuditCommand, ASkippedControlFlowIsReportedAsACapabilityError) {
  std::string dir = fresh_dir("audit-skip");
  write_file(dir + "/gated.flow.yaml",
             "name: gated\napp: api\ncontrol: {id: ac.9, title: Orders stay private}\n"
             "skip_unless_env: [VS_AUDIT_GATE]\n"
             "steps:\n  - assert_api: {request: GET http://127.0.0.1:1/}\n");
  // The gate variable is passed with an empty value, which the reason expected below counts as not
  // set. A skipped flow still lets the run exit 0.
  Ran run = test::run_program(VORNSTEAD_EXE, {"run", "gated.flow.yaml"}, {.cwd = dir, .env = {"VS_AUDIT_GATE="}});
  ASSERT_EQ(run.code, 0) << run.err;

  // "." is reported under the folder's own name.
  const std::string suite = dir.substr(dir.rfind('/') + 1);
  Ran json = audit(dir, {".", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The id is new for each run, so it is cut out of the output: 8 is the length of `"run": "`, and
  // 25 that of an id such as 2026-01-14T09-00-00Z-0001. The YAML form below must then name the
  // same run.
  const std::string run_id = json.out.substr(json.out.find("\"run\": \"") + 8, 25);
  EXPECT_EQ(json.out,
            "{\n"
            "  \"suite\": \"" + suite + "\",\n"
            "  \"run\": \"" + run_id + "\",\n"
            "  \"controls\": [\n"
            "    {\n"
            "      \"id\": \"ac.9\",\n"
            "      \"title\": \"Orders stay private\",\n"
            "      \"flow\": \"gated.flow.yaml\",\n"
            "      \"verdict\": \"capability-error\",\n"
            "      \"reason\": \"required env not set: VS_AUDIT_GATE\",\n"
            "      \"evidence\": {\n"
            "        \"trace\": \"gated.trace.jsonl\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(json.err, "");

  Ran yaml = audit(dir, {"."});
  ASSERT_EQ(yaml.code, 0) << yaml.err;
  EXPECT_EQ(yaml.out,
            "suite: " + suite + "\nrun: " + run_id +
                "\ncontrols:\n- id: ac.9\n  title: Orders stay private\n  flow: gated.flow.yaml\n"
                "  verdict: capability-error\n  reason: 'required env not set: VS_AUDIT_GATE'\n"
                "  evidence:\n    trace: gated.trace.jsonl\n\n");
}

TEST(AuditCommand, OnlyAFailedControlRaisesTheExitCode) {
  std::string dir = fresh_dir("audit-verdicts");
  store(dir, "2026-01-14T09-00-00Z-0001", {{"A", ControlVerdict::Pass}, {"B", ControlVerdict::Fail}});
  store(dir, "2026-01-15T09-00-00Z-0001", {{"A", ControlVerdict::Pass}, {"B", ControlVerdict::CapabilityError}});
  // Without `--run` the record of the 15th is read, where B is a capability error. Had the one of
  // the 14th been picked, its failed B would give 1, as the next call shows.
  EXPECT_EQ(audit(dir, {dir}).code, 0);
  Ran older = audit(dir, {dir, "--run", "2026-01-14T09-00-00Z-0001"});
  EXPECT_EQ(older.code, 1);
  EXPECT_NE(older.out.find("run: 2026-01-14T09-00-00Z-0001\n"), std::string::npos) << older.out;

  // A record with no flows becomes the latest; it must give an empty list and exit 0, not a
  // refusal.
  store(dir, "2026-01-16T09-00-00Z-0001", {});
  Ran empty = audit(dir, {dir, "--json"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_NE(empty.out.find("\"controls\": []\n}\n"), std::string::npos) << empty.out;
}

TEST(AuditCommand, SinceComparesTheLatestRecordWithAnEarlierOne) {
  std::string dir = fresh_dir("audit-since");
  const std::string base = "2026-01-14T09-00-00Z-0001", head = "2026-01-15T09-00-00Z-0001";
  store(dir, base, {{"A", ControlVerdict::Pass}, {"B", ControlVerdict::Fail}, {"C", ControlVerdict::Pass}});
  store(dir, head, {{"A", ControlVerdict::CapabilityError}, {"B", ControlVerdict::Pass}, {"C", ControlVerdict::Pass},
                    {"D", ControlVerdict::Fail}});
  // C passes in both records and so is not listed. The exit code of 1 is due to A, which went from
  // pass to capability error; the second folder below shows that B's and D's changes alone give 0.
  Ran diff = audit(dir, {dir, "--since", base});
  EXPECT_EQ(diff.code, 1);
  EXPECT_EQ(diff.out, "base: " + base + "\nhead: " + head +
                          "\nadded:\n- id: D\n  verdict: fail\nremoved: []\nchanged:\n- id: A\n  old: pass\n"
                          "  new: capability-error\n- id: B\n  old: fail\n  new: pass\n\n");

  // The latest record is compared with itself, so base and head are the same id and all three
  // lists are empty.
  Ran same = audit(dir, {dir, "--since", head, "--json"});
  EXPECT_EQ(same.code, 0);
  EXPECT_EQ(same.out, "{\n  \"base\": \"" + head + "\",\n  \"head\": \"" + head +
                          "\",\n  \"added\": [],\n  \"removed\": [],\n  \"changed\": []\n}\n");

  // Fail to pass alone, and an added failure, leave the gate open; a lost control closes it.
  std::string dir2 = fresh_dir("audit-since2");
  store(dir2, base, {{"B", ControlVerdict::Fail}, {"C", ControlVerdict::Pass}});
  store(dir2, head, {{"B", ControlVerdict::Pass}, {"C", ControlVerdict::Pass}, {"D", ControlVerdict::Fail}});
  EXPECT_EQ(audit(dir2, {dir2, "--since", base}).code, 0);
  // This third record becomes the head. Against the base it lacks C, which is the loss that turns
  // the exit code to 1; D was never in the base, so its absence does not count.
  store(dir2, "2026-01-16T09-00-00Z-0001", {{"B", ControlVerdict::Pass}});
  EXPECT_EQ(audit(dir2, {dir2, "--since", base}).code, 1);
}

TEST(AuditCommand, RefusalsPrintOnlyTheirErrorAndExitWithTwo) {
  std::string dir = fresh_dir("audit-refusals");
  write_file(dir + "/file.txt", "not a folder");
  const std::string runs = "suite/.vornstead/runs";
  ASSERT_EQ(::mkdir((dir + "/suite").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/empty").c_str(), 0700), 0);
  store(dir + "/suite", "2026-01-15T09-00-00Z-0001", {{"A", ControlVerdict::Pass}});
  const std::string no_record =
      "no run record under empty/.vornstead/runs - run `vornstead run empty` first, then audit reads the "
      "record it wrote";
  // The cases also fix the order of the checks: a path that is not a directory is refused before
  // `--run` is looked at, and a suite without records before the `--since` id is.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"file.txt"}, "audit runs over a suite directory; file.txt is not a directory"},
      {{"file.txt", "--run", "x"}, "audit runs over a suite directory; file.txt is not a directory"},
      {{"missing"}, "audit runs over a suite directory; missing is not a directory"},
      {{"empty"}, no_record},
      {{"empty", "--json"}, no_record},
      {{"empty", "--since", "x"}, no_record},
      {{"suite", "--run", "nope"},
       "no run record 'nope' under suite/.vornstead/runs: No such file or directory (os error 2)"},
      {{"suite", "--since", "nope"},
       "no run record 'nope' under suite/.vornstead/runs: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    Ran r = audit(dir, c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.args[0];
  }
  // Ids that are not plain folder names never reach the file system.
  for (std::string id : {"..", ".", "../suite", "a/b", "a\\b"}) {
    Ran r = audit(dir, {"suite", "--run", id});
    EXPECT_EQ(r.code, 2) << id;
    // Only the start of the message is compared, so the cause after the colon is left open.
    EXPECT_EQ(r.err.rfind("error: no run record '" + id + "' under suite/.vornstead/runs: ", 0), 0u) << r.err;
  }
  // A record that is not valid JSON is a read error of the latest record.
  ::mkdir((dir + "/" + runs + "/2026-01-16T09-00-00Z-0001").c_str(), 0700);
  // This id is later than that of the valid record in the same suite, so the broken one is the
  // latest. Exit code 2 shows that audit does not fall back to the older record.
  write_file(dir + "/" + runs + "/2026-01-16T09-00-00Z-0001/report.json", "{");
  Ran bad = audit(dir, {"suite"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("error: ", 0), 0u);
  EXPECT_EQ(bad.err.find("no run record"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace vs::commands
