// `vornstead run DIR` as a real process: suites of api flows against a
// loopback HTTP service (their printed lines, summary, exit codes, JUnit
// file, --json document, hooks, env_from, exports and business data), and a
// suite of web flows in one shared Chromium.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "codec/json.h"
#include "suite/journal.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "line_journal.h"
#include "suite_files.h"

namespace vs::suite {
namespace {

using test::lines_of;
using test::Ran;
using test::write;

// The program in `cwd` with `env` (at most two minutes).
test::Launch in(const std::string& cwd, std::vector<std::string> env = {}) {
  return {.cwd = cwd, .env = std::move(env), .deadline = std::chrono::minutes(2)};
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Durations vary: "(123 ms)" reads "(N ms)".
std::string without_times(std::string text) {
  size_t pos = 0;
  while ((pos = text.find(" ms)", pos)) != std::string::npos) {
    size_t open = text.rfind('(', pos);
    if (open != std::string::npos && open + 1 < pos &&
        text.find_first_not_of("0123456789", open + 1) == pos) {
      text.replace(open + 1, pos - open - 1, "N");
      pos = open + 5;
    } else {
      pos += 4;
    }
  }
  return text;
}

// Every result.json below a suite's run folders.
size_t result_files(const std::string& suite) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(suite, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "result.json") ++n;
  return n;
}

test::Reply service(const test::RecordedRequest& req) {
  if (req.target == "/ok") return test::Reply::make(200, R"({"status":"ok"})");
  if (req.target == "/order") return test::Reply::make(200, R"({"id":"A-17"})");
  if (req.target == "/orders/A-17") return test::Reply::make(200, R"({"status":"ok"})");
  return test::Reply::make(500, R"({"error":"down"})");
}

class Suite : public ::testing::Test {
 protected:
  void api_flow(const std::string& name, const std::string& target, const std::string& extra = "",
                const std::string& expect = R"({"body_contains":"ok","timeout_ms":0})", bool traced = true) {
    test::api_flow(dir, name, target, extra, expect, traced);
  }
  void manifest(const std::string& text) { write(dir + "/suite.yaml", text); }
  std::string url_env() const { return "SUITE_URL=" + server.url(""); }

  Ran run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"run", "suite"});
    return test::Program(VORNSTEAD_EXE, std::move(args), in(t.path(), env)).wait();
  }

  test::TempDir t;
  const std::string dir = t / "suite";
  test::HttpServer server{service};
};

// c fails first; b depends on c; a stands alone.
TEST_F(Suite, AFailedFlowBlocksItsDependentsAndUnderStopOnFailureEveryLaterFlow) {
  api_flow("a", "/ok");
  api_flow("b", "/ok");
  api_flow("c", "/fail");
  const std::string common = "order: [c.flow.yaml, b.flow.yaml, a.flow.yaml]\n"
                             "depends_on:\n  b.flow.yaml: [c.flow.yaml]\nenv:\n  SUITE_URL: " +
                             server.url("") + "\n";
  const std::string junit = "suite/.vornstead/suite-junit.xml";

  manifest(common + "stop_on_failure: true\n");
  Ran r = run({});
  EXPECT_EQ(r.code, 1) << r.err;
  auto lines = lines_of(without_times(r.out));
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "[FAIL] c (N ms)");
  EXPECT_EQ(lines[1].rfind("    [FAIL] s0001 api GET ${SUITE_URL}/fail \u2014 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "[SKIP] suite/b.flow.yaml (suite stopped after a previous flow failed)");
  EXPECT_EQ(lines[3], "[SKIP] suite/a.flow.yaml (suite stopped after a previous flow failed)");
  EXPECT_EQ(lines[4], "FAIL: 0/1 flows passed, 2 skipped -> " + junit);
  EXPECT_EQ(server.request_count(), 1u);
  const std::string xml = test::slurp(t / junit);
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml;
  for (auto name : {"\"c\"", "\"suite/b.flow.yaml\"", "\"suite/a.flow.yaml\""})
    EXPECT_NE(xml.find(name), std::string::npos) << name << "\n" << xml;
  EXPECT_NE(r.err.find("wrote run record -> suite/.vornstead/runs/"), std::string::npos) << r.err;
  EXPECT_EQ(result_files(dir), 1u);

  manifest(common);
  r = run({});
  EXPECT_EQ(r.code, 1) << r.err;
  lines = lines_of(without_times(r.out));
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "[FAIL] c (N ms)");
  EXPECT_EQ(lines[2],
            "[SKIP] suite/b.flow.yaml (prerequisite `c.flow.yaml` did not pass; dependent flow was not executed)");
  EXPECT_EQ(lines[3], "[PASS] a (N ms)");
  EXPECT_EQ(lines[4], "FAIL: 1/2 flows passed, 1 skipped -> " + junit);
}

TEST_F(Suite, MissingTracesAreSkippedOrUnderStrictErrored) {
  api_flow("a", "/ok");
  api_flow("b", "/ok", "", "", false);
  api_flow("c", "/fail");
  Ran r = run({}, {url_env()});
  EXPECT_EQ(r.code, 1) << r.err;
  auto lines = lines_of(without_times(r.out));
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "[PASS] a (N ms)");
  EXPECT_EQ(lines[1], "[SKIP] b (no trace recorded \u2014 vornstead record suite/b.flow.yaml)");
  EXPECT_EQ(lines[2], "[FAIL] c (N ms)");
  EXPECT_EQ(lines[4], "FAIL: 1/2 flows passed, 1 skipped -> suite/.vornstead/suite-junit.xml");

  r = run({"--strict"}, {url_env()});
  EXPECT_EQ(r.code, 2) << r.err;
  lines = lines_of(without_times(r.out));
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[1],
            "[ERROR] b (trace suite/b.trace.jsonl not found \u2014 run `vornstead record suite/b.flow.yaml` first)");
  EXPECT_EQ(lines[4], "FAIL: 1/3 flows passed, 1 errored -> suite/.vornstead/suite-junit.xml");
}

// The time="…" of the element that begins with `head` in a JUnit text.
double junit_time(const std::string& xml, const std::string& head) {
  const size_t at = xml.find(head);
  if (at == std::string::npos) return -1;
  const size_t time = xml.find(" time=\"", at);
  return std::stod(xml.substr(time + 7));
}

// A step skipped after a failure reads [SKIP] as in the flow's own run and
// in the JUnit file; an errored flow's time counts in the suite's time.
TEST_F(Suite, StepLinesTakeTheirStatusWordAndErroredFlowsCountInTheJunitTime) {
  api_flow("c", "/fail");
  std::ofstream(dir + "/c.trace.jsonl", std::ios::app)
      << R"({"id":"s0002","intent":"api GET ${SUITE_URL}/ok","action":{"type":"assert","params":{"kind":"api",)"
         R"("request":{"method":"GET","url":"${SUITE_URL}/ok"},"status":200,"expect":{"timeout_ms":0}}},)"
         R"("selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})"
      << "\n";
  api_flow("e", "/ok");
  manifest("env:\n  SUITE_URL: " + server.url("") +
           "\nafter_each: 'case $VORNSTEAD_SPEC in *e.flow.yaml) sleep 0.6; exit 3;; esac'\n");
  Ran r = run({});
  EXPECT_EQ(r.code, 2) << r.err;
  auto lines = lines_of(without_times(r.out));
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "[FAIL] c (N ms)");
  EXPECT_EQ(lines[1].rfind("    [FAIL] s0001 api GET ${SUITE_URL}/fail \u2014 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "    [SKIP] s0002 api GET ${SUITE_URL}/ok \u2014 previous step failed");
  EXPECT_EQ(lines[3], "[ERROR] e (after_each hook exited with 3 for suite/e.flow.yaml)");

  const std::string xml = test::slurp(t / "suite/.vornstead/suite-junit.xml");
  EXPECT_NE(xml.find("<skipped message=\"previous step failed\"/>"), std::string::npos) << xml;
  EXPECT_GE(junit_time(xml, "<testsuite name=\"e\""), 0.6) << xml;
  EXPECT_GE(junit_time(xml, "<testsuites "), junit_time(xml, "<testsuite name=\"c\"") + 0.6) << xml;
}

// Two specs may declare one flow name; the suite's JUnit file tells their
// flows apart by their spec, so no two test cases share a class and a name.
TEST_F(Suite, FlowsOfOneNameKeepTheirJunitCasesApart) {
  api_flow("a", "/ok");
  api_flow("c", "/ok");
  for (const char* file : {".flow.yaml", ".trace.jsonl"})
    write(dir + "/b" + file, test::slurp(dir + "/a" + file));
  Ran r = run({}, {url_env()});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string xml = test::slurp(t / "suite/.vornstead/suite-junit.xml");
  std::vector<std::string> cases;
  for (size_t at = xml.find("<testcase "); at != std::string::npos; at = xml.find("<testcase ", at + 1))
    cases.push_back(xml.substr(at, xml.find(" time=", at) - at));
  EXPECT_EQ(cases, (std::vector<std::string>{
                       R"x(<testcase classname="a (suite/a.flow.yaml)" name="s0001 api GET ${SUITE_URL}/ok")x",
                       R"x(<testcase classname="a (suite/b.flow.yaml)" name="s0001 api GET ${SUITE_URL}/ok")x",
                       R"x(<testcase classname="c" name="s0001 api GET ${SUITE_URL}/ok")x"}))
      << xml;
  EXPECT_NE(xml.find("<testsuite name=\"a (suite/b.flow.yaml)\" tests=\"1\""), std::string::npos) << xml;
}

TEST_F(Suite, JsonPrintsOnlyTheSummaryDocument) {
  api_flow("a", "/order", "exports:\n  ORDER_ID: ${captured.order}\n", R"({"capture":{"order":"id"},"timeout_ms":0})");
  api_flow("b", "/fail");
  api_flow("c", "/ok");
  api_flow("d", "/ok", "", "", false);
  manifest("order: [a.flow.yaml, d.flow.yaml]\nstop_on_failure: true\n");
  Ran r = run({"--json"}, {url_env()});
  EXPECT_EQ(r.code, 1) << r.err;
  ASSERT_EQ(r.out.rfind("{\n  \"blocked\": 1,\n  \"errored\": 0,\n  \"flows\": [\n", 0), 0u) << r.out;
  ASSERT_EQ(r.out.back(), '\n');
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(json::write(*doc, json::Style::Pretty) + "\n", r.out);
  const json::Object& o = doc->as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"blocked", "errored", "flows", "junit_path", "passed", "skipped"}));
  EXPECT_EQ(o.at("junit_path").as_string(), "suite/.vornstead/suite-junit.xml");
  EXPECT_FALSE(o.at("passed").as_bool());
  EXPECT_EQ(o.at("skipped").as_u64(), 2u);
  const json::Array& flows = o.at("flows").as_array();
  ASSERT_EQ(flows.size(), 4u);
  auto keys_of = [](const json::Value& v) {
    std::string out;
    for (const auto& [k, x] : v.as_object()) out += k + " ";
    return out;
  };
  EXPECT_EQ(keys_of(flows[0]), "authoring exports report report_path spec ");
  EXPECT_TRUE(flows[0].get("authoring")->is_null());
  EXPECT_EQ(json::write(*flows[0].get("exports")), R"(["ORDER_ID"])");
  EXPECT_NE(flows[0].get("report_path")->as_string().find("/result.json"), std::string::npos);
  EXPECT_EQ(flows[0].get("spec")->as_string(), "suite/a.flow.yaml");
  EXPECT_EQ(flows[0].get("report")->get("passed")->as_bool(), true);
  // Skipped for a missing trace (the stop rule lets skipped flows pass).
  EXPECT_EQ(keys_of(flows[1]), "authoring report report_path spec ");
  EXPECT_TRUE(flows[1].get("authoring")->is_null());
  EXPECT_EQ(flows[1].get("report")->get("trace_id")->as_string(), "skipped");
  EXPECT_EQ(keys_of(flows[2]), "authoring exports report report_path spec ");
  EXPECT_EQ(json::write(*flows[2].get("exports")), "[]");
  // Blocked: the report is named by the spec path; no authoring key.
  EXPECT_EQ(keys_of(flows[3]), "report report_path spec ");
  EXPECT_EQ(flows[3].get("report")->get("name")->as_string(), "suite/c.flow.yaml");
  EXPECT_TRUE(flows[3].get("report_path")->is_null());
}

TEST_F(Suite, HooksRunAroundEachFlowAndAFailingOneErrorsTheFlow) {
  api_flow("a", "/ok");
  api_flow("b", "/ok");
  manifest("env:\n  SUITE_URL: " + server.url("") +
           "\nbefore_each: 'echo \"before $VORNSTEAD_SPEC\" >> ../hooks.log'\n"
           "after_each: 'echo after >> ../hooks.log; case $VORNSTEAD_SPEC in *a.flow.yaml) exit 3;; esac'\n");
  // Hooks run in the working directory of the command: here the folder
  // above the suite, so the log lands beside it.
  Ran r = test::run_program(VORNSTEAD_EXE, {"run", "."}, in(dir));
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(without_times(r.out), "[ERROR] a (after_each hook exited with 3 for ./a.flow.yaml)\n"
                                  "[PASS] b (N ms)\n"
                                  "FAIL: 1/2 flows passed, 1 errored -> ./.vornstead/suite-junit.xml\n");
  EXPECT_EQ(test::slurp(t / "hooks.log"), "before ./a.flow.yaml\nafter\nbefore ./b.flow.yaml\nafter\n");
  // The errored flow's replay ran, but only b wrote report files.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(result_files(dir), 1u);

  // A failing before_each: no replay, no after_each.
  manifest("before_each: exit 4\nafter_each: echo after >> ../hooks.log\n");
  std::remove((t / "hooks.log").c_str());
  r = run({"--var", url_env()});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(lines_of(r.out)[0], "[ERROR] a (before_each hook exited with 4 for suite/a.flow.yaml)");
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_FALSE(path_exists(t / "hooks.log"));
}

TEST_F(Suite, ExportsReachLaterFlowsAndBusinessDataStaysWithItsFlow) {
  api_flow("a", "/order", "exports:\n  ORDER_ID: ${captured.order}\n", R"({"capture":{"order":"id"},"timeout_ms":0})");
  api_flow("b", "/orders/${ORDER_ID}");
  write(dir + "/a.values.yaml", "ONLY_A: from-a\n");
  // A parent's manifest plays no part in a suite run.
  write(t / "suite.yaml", "env_from: exit 9\n");
  write(dir + "/suite.yaml", "before_each: 'echo \"$VORNSTEAD_SPEC ${ONLY_A:-unset} ${ORDER_ID:-unset}\" >> hooks.log'\n");
  Ran r = test::run_program(VORNSTEAD_EXE, {"run", ".", "--var", url_env()}, in(dir));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(without_times(r.out), "[PASS] a (N ms)\n"
                                  "  [EXPORT] ORDER_ID\n"
                                  "[PASS] b (N ms)\n"
                                  "PASS: 2/2 flows passed -> ./.vornstead/suite-junit.xml\n");
  EXPECT_EQ(test::slurp(dir + "/hooks.log"), "./a.flow.yaml from-a unset\n./b.flow.yaml unset A-17\n");
}

TEST_F(Suite, PreparationErrorsEndTheRunBeforeAnyFlow) {
  struct Case {
    std::string manifest;
    std::string err;
  };
  api_flow("a", "/ok");
  const Case cases[] = {
      {"env_from: echo 'export A=1'\n",
       "error: env_from output line 1 has invalid name 'export A' (must match [A-Za-z_][A-Za-z0-9_]*)\n"},
      {"env_from: printf 'A=1\\n\\nB\\n'\n", "error: env_from output line 3 is not NAME=VALUE\n"},
      {"env_from: echo boom >&2; exit 3\n", "boom\nerror: env_from command exited with 3: boom\n"},
      {"flows: [./a.flow.yaml]\n",
       "error: suite flow `./a.flow.yaml` must be a relative *.flow.yaml path without traversal\n"},
      {"min_version: 99.0.0\n",
       "error: this suite needs vornstead >= 99.0.0, but this is vornstead 0.23.21 \u2014 upgrade vornstead (or lower "
       "the suite's min_version)\n"},
  };
  for (const Case& c : cases) {
    manifest(c.manifest);
    Ran r = run({});
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(server.request_count(), 0u);

  // A manifest others may write runs no hooks.
  manifest("before_each: echo hi\n");
  ASSERT_EQ(::chmod((dir + "/suite.yaml").c_str(), 0664), 0);
  Ran r = run({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("error: cannot read spec suite/suite.yaml: it is writable by group or others; ", 0), 0u)
      << r.err;

  std::filesystem::create_directories(t / "empty/sub");
  r = test::run_program(VORNSTEAD_EXE, {"run", "empty"}, in(t.path()));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "error: no *.flow.yaml specs under empty\n");
  r = test::run_program(VORNSTEAD_EXE, {"run", "empty", "--record-missing"}, in(t.path()));
  EXPECT_EQ(r.err, "error: no *.flow.yaml specs under empty\n");
}

TEST_F(Suite, CheckpointRunsRefuseRecordMissingAndAgentFlowsReplay) {
  api_flow("a", "/ok");
  write(dir + "/b.flow.yaml", "name: b\napp: agent\nagent: {command: ./agent.sh}\nsteps:\n  - prompt: hi\n");
  write(dir + "/b.trace.jsonl", "{}\n");
  manifest("flows: [a.flow.yaml, b.flow.yaml]\nstop_on_failure: true\n");
  Ran r = run({"--record-missing", "--checkpoint", t / "run.ckpt"}, {url_env()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: checkpoint runs refuse retries, record-missing, and trace overrides; record and review each flow "
            "separately\n");
  EXPECT_FALSE(path_exists(t / "run.ckpt"));
  // The agent flow replays its (broken) trace and fails; it is not an error.
  r = run({"--record-missing"}, {url_env()});
  EXPECT_EQ(r.code, 1) << r.err;
  auto lines = lines_of(without_times(r.out));
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "[PASS] a (N ms)");
  EXPECT_EQ(lines[1],
            "egress containment: not contained (flow does not engage egress (no allow_egress or assert_no_egress))");
  EXPECT_EQ(lines[2].rfind("[FAIL] b \u2014 ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("b.trace.jsonl is not an agent trace: missing field `app`"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].rfind("FAIL: 1/2 flows passed -> ", 0), 0u) << lines[3];
}

// Five web flows share one browser: the CHROME wrapper logs each launch.
// The last one needs a fallback selector.
TEST(SuiteWeb, FiveWebFlowsStartChromiumOnce) {
  test::TempDir t;
  const std::string examples = std::string(VS_FIXTURES) + "/../../examples/";
  const std::string page = test::slurp(examples + "login/login.html");
  test::HttpServer server([&](const test::RecordedRequest& req) {
    if (req.target == "/login.html") return test::Reply::make(200, page, {}, "text/html");
    return test::Reply::make(404, "");
  });
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "suite/login" + std::to_string(i);
    write(t / (name + ".flow.yaml"), test::slurp(examples + "login.flow.yaml"));
    std::string trace = test::slurp(examples + "login.trace.jsonl");
    // The last flow finds its Save button only through the fallback rung.
    if (i == 5) trace.replace(trace.find("\"#save\""), 7, "\"#gone\"");
    write(t / (name + ".trace.jsonl"), trace);
  }
  std::string chrome = "/usr/bin/chromium";
  if (auto c = env_get("CHROME"); c && !c->empty()) chrome = *c;
  write(t / "chrome.sh", "#!/bin/sh\necho launch >> '" + t.path() + "/launches.log'\nexec '" + chrome + "' \"$@\"\n");
  ASSERT_EQ(::chmod((t / "chrome.sh").c_str(), 0755), 0);
  Ran r = test::run_program(VORNSTEAD_EXE,
                            {"run", "suite", "--recording-detail", "off", "--var", "LOGIN_URL=" + server.url("")},
                            in(t.path(), {"CHROME=" + t / "chrome.sh"}));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto lines = lines_of(without_times(r.out));
  ASSERT_EQ(lines.size(), 7u) << r.out << r.err;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i], "[PASS] login (N ms)");
  EXPECT_EQ(lines[4], "[PASS] login (N ms) DEGRADED");
  EXPECT_EQ(lines[5], "PASS: 5/5 flows passed -> suite/.vornstead/suite-junit.xml");
  EXPECT_EQ(lines[6], "DEGRADED: fallback selectors were needed in some flows \u2014 heal them");
  EXPECT_EQ(test::slurp(t / "launches.log"), "launch\n");
}

// ---------------------------------------------------- --record-missing

// The model backend and progress lines of the caller's environment would
// change what a recording does.
const std::vector<std::string> kNoModel = {"VORNSTEAD_AI_", "OPENAI_", "ANTHROPIC_", "VORNSTEAD_PROGRESS="};

test::Launch recording_in(const std::string& cwd, std::vector<std::string> env = {}) {
  test::Launch how = in(cwd, std::move(env));
  how.drop = kNoModel;
  return how;
}

// "#!/bin/sh" wrapper around Chromium that logs each launch to `log`.
std::string chrome_wrapper(const test::TempDir& t, const std::string& log) {
  std::string chrome = "/usr/bin/chromium";
  if (auto c = env_get("CHROME"); c && !c->empty()) chrome = *c;
  write(t / "chrome.sh", "#!/bin/sh\necho launch >> '" + log + "'\nexec '" + chrome + "' \"$@\"\n");
  EXPECT_EQ(::chmod((t / "chrome.sh").c_str(), 0755), 0);
  return t / "chrome.sh";
}

// Three flows without traces: an api flow exporting an order id, an api
// flow that reads it, and a web flow whose address comes from its values
// file. One run records each when its turn comes and replays it at once,
// in one Chromium; a later run records only the trace that went missing,
// again with the export of the flow before it.
TEST(SuiteRecordMissing, EachMissingTraceIsRecordedThenReplayedInTheSameRun) {
  test::TempDir t;
  const std::string examples = std::string(VS_FIXTURES) + "/../../examples/";
  const std::string page = test::slurp(examples + "login/login.html");
  test::HttpServer server([&](const test::RecordedRequest& req) {
    if (req.target == "/login.html") return test::Reply::make(200, page, {}, "text/html");
    return service(req);
  });
  const std::string dir = t / "suite";
  write(dir + "/suite.yaml", "env:\n  SUITE_URL: " + server.url("") + "\n");
  write(dir + "/a.flow.yaml",
        "name: a\napp: api\nexports:\n  ORDER_ID: ${captured.order}\nsteps:\n  - assert_api:\n"
        "      request: GET ${SUITE_URL}/order\n      status: 200\n      capture: {order: id}\n");
  write(dir + "/b.flow.yaml",
        "name: b\napp: api\nsteps:\n  - assert_api:\n      request: GET ${SUITE_URL}/orders/${ORDER_ID}\n"
        "      status: 200\n      body_contains: ok\n");
  write(dir + "/login.flow.yaml", test::slurp(examples + "login.flow.yaml"));
  write(dir + "/login.values.yaml", "LOGIN_URL: " + server.url("") + "\n");
  const std::string launches = t / "launches.log";
  const std::vector<std::string> env = {"CHROME=" + chrome_wrapper(t, launches)};
  const std::vector<std::string> args = {"run", "suite", "--record-missing", "--author", "rules",
                                         "--recording-detail", "off"};

  Ran r = test::run_program(VORNSTEAD_EXE, args, recording_in(t.path(), env));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(without_times(r.out), "[RECORD] suite/a.flow.yaml (no trace yet)\n"
                                  "  [AUTHOR rules] 1: api GET ${SUITE_URL}/order\n"
                                  "[PASS] a (N ms)\n"
                                  "  [EXPORT] ORDER_ID\n"
                                  "[RECORD] suite/b.flow.yaml (no trace yet)\n"
                                  "  [AUTHOR rules] 1: api GET ${SUITE_URL}/orders/${ORDER_ID}\n"
                                  "[PASS] b (N ms)\n"
                                  "[RECORD] suite/login.flow.yaml (no trace yet)\n"
                                  "  [AUTHOR rules] 1: Type alice into the \"Username\" field\n"
                                  "  [AUTHOR rules] 2: Click \"Save\"\n"
                                  "  [AUTHOR rules] 3: the page shows Saved alice\n"
                                  "[PASS] login (N ms)\n"
                                  "PASS: 3/3 flows passed -> suite/.vornstead/suite-junit.xml\n");
  EXPECT_EQ(test::slurp(launches), "launch\n");
  // The traces keep the references, not the values they had.
  const std::string b_trace = test::slurp(dir + "/b.trace.jsonl");
  EXPECT_NE(b_trace.find("${SUITE_URL}/orders/${ORDER_ID}"), std::string::npos) << b_trace;
  EXPECT_EQ(b_trace.find("A-17"), std::string::npos) << b_trace;
  EXPECT_NE(test::slurp(dir + "/login.trace.jsonl").find("${LOGIN_URL}/login.html"), std::string::npos);
  EXPECT_TRUE(path_exists(dir + "/a.trace.jsonl"));

  ASSERT_EQ(std::remove((dir + "/b.trace.jsonl").c_str()), 0);
  std::vector<std::string> json_args = args;
  json_args.push_back("--json");
  r = test::run_program(VORNSTEAD_EXE, json_args, recording_in(t.path(), env));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ(json::write(*doc, json::Style::Pretty) + "\n", r.out);
  const json::Array& flows = doc->get("flows")->as_array();
  ASSERT_EQ(flows.size(), 3u);
  EXPECT_TRUE(flows[0].get("authoring")->is_null());
  EXPECT_EQ(json::write(*flows[1].get("authoring")),
            R"({"reused_steps":0,"routing":[{"intent":"api GET ${SUITE_URL}/orders/${ORDER_ID}","route":"rules",)"
            R"("step":1}],"steps":1,"trace_path":"suite/b.trace.jsonl"})");
  EXPECT_TRUE(flows[1].get("report")->get("passed")->as_bool());
  EXPECT_TRUE(flows[2].get("authoring")->is_null());
  EXPECT_TRUE(path_exists(dir + "/b.trace.jsonl"));
}

// The hooks run around a recording as around its replay, so the recording
// meets the state the replay meets: the service and the hooks write one
// event log. A failing before_each records nothing; a failing after_each
// errors the flow after its recording. The suite's browser block is no
// concern of an api flow, for `record` as for `run --record-missing`.
TEST_F(Suite, RecordMissingRunsTheHooksAroundTheRecording) {
  const std::string events = t / "events.log";
  server.set_handler([events](const test::RecordedRequest& req) {
    std::ofstream(events, std::ios::app) << "request\n";
    return service(req);
  });
  api_flow("a", "/ok", "", "", false);
  const std::string hooks = "browser: {viewport: {width: 800, height: 600}}\n"
                            "before_each: echo before_each >> events.log\n"
                            "after_each: echo after_each >> events.log\n";
  manifest(hooks);
  const std::vector<std::string> args = {"run", "suite", "--record-missing", "--author", "rules"};
  Ran r = test::run_program(VORNSTEAD_EXE, args, recording_in(t.path(), {url_env()}));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(without_times(r.out), "[RECORD] suite/a.flow.yaml (no trace yet)\n"
                                  "  [AUTHOR rules] 1: api GET ${SUITE_URL}/ok\n"
                                  "[PASS] a (N ms)\n"
                                  "PASS: 1/1 flows passed -> suite/.vornstead/suite-junit.xml\n");
  EXPECT_EQ(test::slurp(events), "before_each\nrequest\nafter_each\nbefore_each\nrequest\nafter_each\n");

  struct Case {
    std::string hooks;
    std::string line;
    std::string events;
    bool recorded;
  };
  const Case cases[] = {
      {"before_each: 'echo before_each >> events.log; exit 4'\nafter_each: echo after_each >> events.log\n",
       "[ERROR] a (before_each hook exited with 4 for suite/a.flow.yaml)", "before_each\n", false},
      {"before_each: echo before_each >> events.log\nafter_each: 'echo after_each >> events.log; exit 5'\n",
       "[ERROR] a (after_each hook exited with 5 for suite/a.flow.yaml)", "before_each\nrequest\nafter_each\n",
       true},
  };
  for (const Case& c : cases) {
    std::remove((dir + "/a.trace.jsonl").c_str());
    std::remove(events.c_str());
    manifest(c.hooks);
    r = test::run_program(VORNSTEAD_EXE, args, recording_in(t.path(), {url_env()}));
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
    EXPECT_EQ(lines[1], c.line);
    EXPECT_EQ(test::slurp(events), c.events) << c.line;
    EXPECT_EQ(path_exists(dir + "/a.trace.jsonl"), c.recorded) << c.line;
  }

  // `vornstead record` of the same flow: the viewport is left aside.
  std::remove((dir + "/a.trace.jsonl").c_str());
  manifest(hooks);
  r = test::run_program(VORNSTEAD_EXE, {"record", "suite/a.flow.yaml", "--author", "rules"},
                        recording_in(t.path(), {url_env()}));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(path_exists(dir + "/a.trace.jsonl"));
}

// A recording that fails errors its flow with the recorder's text, in the
// words of the authoring mode, writes no trace and shows no secret it
// resolved; the suite goes on with the next flow.
TEST_F(Suite, AFailedRecordingErrorsItsFlowAndTheSuiteGoesOn) {
  write(dir + "/a.flow.yaml", "name: a\napp: api\nsteps:\n  - Click \"Save\"\n");
  // A POST is sent once: the recording fails at once, quoting the value.
  write(dir + "/b.flow.yaml",
        "name: b\napp: api\nsteps:\n  - assert_api:\n      request: POST ${SUITE_URL}/ok\n"
        "      body_contains: ${API_KEY}\n");
  api_flow("c", "/ok");
  struct Case {
    std::string author;
    std::string a_line;
  };
  const Case cases[] = {
      {"rules", "[ERROR] a (no rules for app 'api' (supported: calc, notepad, web, sap, vision, windows))"},
      {"auto", "[ERROR] a (no authoring model is configured; plain steps may use deterministic grammar fallback: "
               "cannot author step 'Click \"Save\"' ("},
  };
  for (const Case& c : cases) {
    Ran r = test::run_program(VORNSTEAD_EXE,
                              {"run", "suite", "--record-missing", "--author", c.author, "--var", "API_KEY=k-93f1d2"},
                              recording_in(t.path(), {url_env()}));
    EXPECT_EQ(r.code, 2) << r.err;
    auto lines = lines_of(without_times(r.out));
    ASSERT_EQ(lines.size(), 6u) << r.out << r.err;
    EXPECT_EQ(lines[0], "[RECORD] suite/a.flow.yaml (no trace yet)");
    EXPECT_EQ(lines[1].rfind(c.a_line, 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "[RECORD] suite/b.flow.yaml (no trace yet)");
    EXPECT_EQ(lines[3], "[ERROR] b (assertion 'api POST ${SUITE_URL}/ok' does not hold while recording: expected api "
                        "POST ${SUITE_URL}/ok, response body does not contain '<masked>' (status 200) (this method is not "
                        "retried, so it was sent once; add `retry: true` to the step to poll until the expectation "
                        "holds))");
    EXPECT_EQ(lines[4], "[PASS] c (N ms)");
    EXPECT_EQ(lines[5], "FAIL: 1/3 flows passed, 2 errored -> suite/.vornstead/suite-junit.xml");
    EXPECT_EQ((r.out + r.err).find("k-93f1d2"), std::string::npos) << r.out << r.err;
    // Nor in the JUnit file, the run record or anything else written.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) {
        EXPECT_EQ(test::slurp(it->path()).find("k-93f1d2"), std::string::npos) << it->path();
      }
    EXPECT_FALSE(path_exists(dir + "/a.trace.jsonl"));
    EXPECT_FALSE(path_exists(dir + "/b.trace.jsonl"));
  }
}

}  // namespace
}  // namespace vs::suite

namespace vs::suite {
namespace {

// A listening socket that never accepts: a request to it waits for an
// answer that does not come, so a flow stays in the middle of its step.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits (bounded) until a connection is pending.
  bool wait_for_connection(int ms = 60000) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class CheckpointRun : public Suite {
 protected:
  void SetUp() override {
    api_flow("a", "/order", "exports:\n  ORDER_ID: ${captured.order}\n", test::kCaptureOrder);
    api_flow("b", "/orders/${ORDER_ID}");
    api_flow("c", "/ok");
    manifest("flows: [a.flow.yaml, b.flow.yaml, c.flow.yaml]\nstop_on_failure: true\n"
             "depends_on:\n  b.flow.yaml: [a.flow.yaml]\n");
  }
  Ran run_checkpoint(std::vector<std::string> args) {
    args.insert(args.begin(), {"--checkpoint", journal, "--var", url_env()});
    return run(std::move(args));
  }
  // The journal as read back, its checksums verified.
  State saved_state() {
    auto saved = read_journal(test::slurp(journal));
    EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().text);
    if (!saved.ok()) return {};
    return *saved;
  }
  mode_t journal_mode() const {
    struct stat st {};
    ::stat(journal.c_str(), &st);
    return st.st_mode & 0777;
  }
  const std::string journal = t / "run.ckpt";
  const std::string junit = " -> suite/.vornstead/suite-junit.xml";
};

TEST_F(CheckpointRun, StopAfterPausesAndResumeContinuesWithTheExports) {
  Ran r = run_checkpoint({"--stop-after", "a.flow.yaml"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(without_times(r.out), "[PASS] a (N ms)\n  [EXPORT] ORDER_ID\nFAIL: 1/1 flows passed, 2 skipped" + junit + "\n");
  EXPECT_EQ(journal_mode(), 0600u);
  const std::string first = test::slurp(journal);
  State s = saved_state();
  EXPECT_EQ(first, saved_json(Saved{s, checksum(s)}));
  EXPECT_FALSE(s.started);
  ASSERT_EQ(s.confirmed.size(), 1u);
  EXPECT_EQ(s.confirmed[0].spec, "a.flow.yaml");
  EXPECT_EQ(s.confirmed[0].exports, (std::vector<std::tuple<std::string, std::string>>{{"ORDER_ID", "A-17"}}));
  EXPECT_FALSE(path_exists(journal + ".lock"));

  // A changed trace refuses the resume; put back, it continues with b, which
  // reads the restored export.
  const std::string trace = test::slurp(dir + "/c.trace.jsonl");
  test::write(dir + "/c.trace.jsonl", trace + "\n");
  r = run_checkpoint({"--resume"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "error: checkpoint integrity or inputs changed; suite, specs, traces, engine, values and referenced "
            "environment must match\n");
  test::write(dir + "/c.trace.jsonl", trace);
  r = run_checkpoint({"--resume", "--stop-after", "a.flow.yaml"});
  EXPECT_EQ(r.err, "error: --stop-after boundary is already confirmed; choose a pending flow or omit the boundary\n");

  r = run_checkpoint({"--resume"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(without_times(r.out), "[RESUMED] a (previously confirmed; not executed)\n"
                                  "[PASS] b (N ms)\n"
                                  "[PASS] c (N ms)\n"
                                  "PASS: 3/3 flows passed" + junit + "\n");
  EXPECT_EQ(saved_state().confirmed.size(), 3u);

  // Everything confirmed: nothing runs and the journal stays as it was.
  const std::string done = test::slurp(journal);
  const size_t requests = server.request_count();
  r = run_checkpoint({"--resume", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(server.request_count(), requests);
  EXPECT_EQ(test::slurp(journal), done);
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ(doc->get("flows")->as_array()[0].get("resumed")->as_bool(), true);

  // A new run on the same path is refused.
  r = run_checkpoint({});
  EXPECT_EQ(r.err,
            "error: checkpoint already exists; use --resume to continue it, or a new path for an intentionally new "
            "run\n");
}

// Ended in the middle of b: SIGKILL leaves the lock and a journal whose
// last word is "b started"; SIGTERM removes the lock.
TEST_F(CheckpointRun, AnInterruptedFlowIsNeverRepeated) {
  for (int sig : {SIGKILL, SIGTERM}) {
    // b's step goes to a silent server.
    SilentServer silent;
    api_flow("b", "/slow");
    std::string trace = test::slurp(dir + "/b.trace.jsonl");
    for (size_t at; (at = trace.find("${SUITE_URL}")) != std::string::npos;) trace.replace(at, 12, silent.url());
    test::write(dir + "/b.trace.jsonl", trace);
    std::remove(journal.c_str());
    std::remove((journal + ".lock").c_str());
    test::Program p(VORNSTEAD_EXE, {"run", "suite", "--checkpoint", journal, "--var", url_env()}, in(t.path()));
    const pid_t pid = p.pid();
    ASSERT_TRUE(silent.wait_for_connection());
    p.signal(sig);
    Ran r = p.wait();
    State s = saved_state();
    ASSERT_EQ(s.confirmed.size(), 1u);
    EXPECT_EQ(s.confirmed[0].spec, "a.flow.yaml");
    EXPECT_EQ(s.started, "b.flow.yaml");
    if (sig == SIGKILL) {
      EXPECT_EQ(r.signal, SIGKILL);
      ASSERT_TRUE(path_exists(journal + ".lock"));
      EXPECT_EQ(test::slurp(journal + ".lock"), std::to_string(pid) + "\n");
      r = run_checkpoint({"--resume"});
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.err, "error: checkpoint is locked or unavailable (creating " + journal +
                           ".lock: File exists (os error 17)); verify no run is active before removing a stale lock\n");
      std::remove((journal + ".lock").c_str());
    } else {
      EXPECT_EQ(r.code, 143);
      EXPECT_FALSE(path_exists(journal + ".lock"));
    }
    r = run_checkpoint({"--resume"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "error: checkpoint flow `b.flow.yaml` has an uncertain outcome; reconcile the system and its evidence "
              "before a new reviewed run; resume will not repeat it\n");
  }
}

// A journal in the previous version's lines resumes. A crash in the middle
// of an append left its last line torn: torn in b's confirmation, b stays
// started and the resume is refused; torn in b's start, b never ran: the
// resume runs it and c, and the journal becomes the document of the three.
TEST_F(CheckpointRun, AJournalOfLinesResumesWithoutATornLastLine) {
  Ran r = run_checkpoint({"--stop-after", "b.flow.yaml"});
  ASSERT_EQ(r.code, 1) << r.out << r.err;
  const State two = saved_state();
  const std::string full = test::line_journal(two);
  std::vector<size_t> ends;
  for (size_t at = full.find('\n'); at != std::string::npos; at = full.find('\n', at + 1)) ends.push_back(at + 1);
  // Created, a started, a confirmed, b started, b confirmed.
  ASSERT_EQ(ends.size(), 5u) << full;
  ASSERT_EQ(ends.back(), full.size());

  test::write(journal, full.substr(0, full.size() - 20));
  r = run_checkpoint({"--resume"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "error: checkpoint flow `b.flow.yaml` has an uncertain outcome; reconcile the system and its evidence "
            "before a new reviewed run; resume will not repeat it\n");

  test::write(journal, full.substr(0, ends[2] + 25));
  r = run_checkpoint({"--resume"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(without_times(r.out), "[RESUMED] a (previously confirmed; not executed)\n"
                                  "[PASS] b (N ms)\n"
                                  "[PASS] c (N ms)\n"
                                  "PASS: 3/3 flows passed" + junit + "\n");
  State s = saved_state();
  EXPECT_EQ(test::slurp(journal), saved_json(Saved{s, checksum(s)}));
  EXPECT_FALSE(s.started);
  ASSERT_EQ(s.confirmed.size(), 3u);
  EXPECT_EQ(s.confirmed[0], two.confirmed[0]);
  EXPECT_EQ(s.confirmed[2].spec, "c.flow.yaml");
}

// One api step line of a trace: GET `url`, expecting a 200.
std::string get_step(const std::string& id, const std::string& url) {
  return R"({"id":")" + id + R"(","intent":"api GET )" + url +
         R"(","action":{"type":"assert","params":{"kind":"api","request":{"method":"GET","url":")" + url +
         R"("},"status":200,"expect":{"timeout_ms":0}}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})"
         "\n";
}

const std::string kStaleJunit =
    "<testsuites name=\"vornstead\" tests=\"1\" failures=\"0\"><testsuite name=\"stale\"/></testsuites>\n";

// A suite ended by a signal part way through its second flow leaves this
// run's JUnit file, never the last run's: the first flow passed, the second
// with the step that ran, the one interrupted as errored and the rest not
// run, the third not run. It exits as a program ended by that signal does.
TEST_F(Suite, ASignalEndsTheRunWithAJunitFileOfItsOwn) {
  struct Case {
    const char* name;
    int sig;
    int code;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM, 143}, Case{"SIGINT", SIGINT, 130}}) {
    SCOPED_TRACE(c.name);
    SilentServer silent;
    api_flow("a", "/ok");
    api_flow("b", "/ok");
    std::ofstream(dir + "/b.trace.jsonl", std::ios::app)
        << get_step("s0002", silent.url() + "/slow") << get_step("s0003", "${SUITE_URL}/ok");
    api_flow("c", "/ok");
    const std::string junit = dir + "/.vornstead/suite-junit.xml";
    write(junit, kStaleJunit);
    test::Program p(VORNSTEAD_EXE, {"run", "suite", "--var", url_env()}, in(t.path()));
    ASSERT_TRUE(silent.wait_for_connection());
    p.signal(c.sig);
    Ran r = p.wait();
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    const std::string interrupted = std::string("interrupted by ") + c.name;
    EXPECT_NE(r.out.find("[ERROR] b (" + interrupted + ")\n"), std::string::npos) << r.out;

    const std::string xml = test::slurp(junit);
    EXPECT_EQ(xml.find("stale"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testsuites name=\"vornstead\" tests=\"5\" failures=\"0\" errors=\"1\" skipped=\"2\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase classname=\"b\" name=\"s0001 api GET ${SUITE_URL}/ok\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<error message=\"" + interrupted + "\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<skipped message=\"not run: the run stopped at an earlier step\"/>"), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<skipped message=\"not run: the suite was " + interrupted + "\"/>"), std::string::npos)
        << xml;
  }
}

// A small file system mounted for one test and unmounted when it goes; not
// mounted where the test may not mount one.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, size_t bytes) : path_(path) {
    std::filesystem::create_directories(path);
    const std::string size = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, size.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Takes up whatever room is left.
  void fill() const {
    std::FILE* f = std::fopen((path_ + "/filler").c_str(), "wb");
    if (f == nullptr) return;
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// On a full disk the suite says which file it could not write, leaves no
// result.json (none saying the flow passed) and no JUnit file of an
// earlier run.
TEST_F(Suite, AFullDiskNamesTheFileAndLeavesNoRecordThatSaysPassed) {
  SmallDisk disk(dir, 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "a small file system cannot be mounted here";
  api_flow("a", "/ok");
  const std::string junit = dir + "/.vornstead/suite-junit.xml";
  write(junit, kStaleJunit);
  // A second name keeps its room taken when the run removes the old file.
  ASSERT_EQ(::link(junit.c_str(), (dir + "/kept-junit.xml").c_str()), 0);
  disk.fill();
  Ran r = run({}, {url_env()});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  const std::string full = ": No space left on device (os error 28)";
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  EXPECT_EQ(lines[0].rfind("[ERROR] a (cannot write suite/.vornstead/runs/", 0), 0u) << lines[0];
  const std::string tail = "/result.json" + full + ")";
  ASSERT_GE(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
  const std::string last = "error: cannot write suite/.vornstead/suite-junit.xml" + full + "\n";
  ASSERT_GE(r.err.size(), last.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
  EXPECT_FALSE(path_exists(junit));
  EXPECT_EQ(result_files(dir), 0u);
}

}  // namespace
}  // namespace vs::suite
