// `vornstead run` for one flow, run as a real process against a loopback
// HTTP service: the bundled example flow (examples/health.*) replayed with
// its printed lines, report files, run records, retries, JSON output,
// business-data values, the suite context and the skip rule.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "codec/json.h"
#include "support/http_server.h"
#include "support/program.h"
#include "test_files.h"
#include "support/processes.h"

namespace vs::commands {
namespace {

using test::kSanitized;

using test::entries;
using test::fresh_dir;
using test::path_exists;
using test::slurp;
using test::write_file;

using test::lines_of;
using test::Ran;

// Runs `vornstead` in `cwd` with the process environment (less HEALTH_URL)
// plus `env`.
Ran run_vornstead(const std::string& cwd, std::vector<std::string> args,
                  const std::vector<std::string>& env = {}) {
  return test::run_program(VORNSTEAD_EXE, std::move(args), {.cwd = cwd, .env = env, .drop = {"HEALTH_URL="}});
}

// The order service of the example, as a scripted loopback server.
test::Reply run_order_service(const test::RecordedRequest& req) {
  if (req.target == "/health") return test::Reply::make(200, R"({"status":"ok","version":"1.4.2"})");
  if (req.target == "/orders")
    return test::Reply::make(200, R"({"orders":[{"id":"A-17","status":"open"},{"id":"B-02","status":"shipped"}]})");
  if (req.target == "/orders/A-17") return test::Reply::make(200, R"({"id":"A-17","status":"open"})");
  return test::Reply::make(404, R"({"error":"not found"})");
}

// A folder holding the example spec and its recorded trace (no values file).
std::string example_dir() {
  std::string dir = fresh_dir("run");
  const std::string examples = std::string(VS_FIXTURES) + "/../../examples/";
  write_file(dir + "/health.flow.yaml", slurp(examples + "health.flow.yaml"));
  write_file(dir + "/health.trace.jsonl", slurp(examples + "health.trace.jsonl"));
  return dir;
}

const std::string kStep1 = "  [PASS] s0001 api GET ${HEALTH_URL}/health";
const std::string kStep2 = "  [PASS] s0002 api GET ${HEALTH_URL}/orders";
const std::string kStep3 = "  [PASS] s0003 api GET ${HEALTH_URL}/orders/${captured.first_order}";

// "PASS: health (5 ms) -> ./.vornstead/runs/<name>/report.html": the run
// directory, or empty when the line has another shape.
std::string run_dir_of_summary(const std::string& line, const std::string& verdict) {
  const std::string head = verdict + ": health (", arrow = " ms) -> ./.vornstead/runs/", tail = "/report.html";
  if (line.rfind(head, 0) != 0) return "";
  size_t a = line.find(arrow);
  if (a == std::string::npos || line.size() < tail.size() ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return "";
  for (size_t i = head.size(); i < a; ++i)
    if (!isdigit(static_cast<unsigned char>(line[i]))) return "";
  return line.substr(a + 8, line.size() - tail.size() - a - 8);
}

TEST(RunCommand, APassingFlowPrintsItsStepsAndWritesReportsAndARunRecord) {
  test::HttpServer server(run_order_service);
  std::string dir = example_dir();
  Ran r = run_vornstead(dir, {"run", "health.flow.yaml", "--var", "HEALTH_URL=" + server.url("")});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], kStep1);
  EXPECT_EQ(lines[1], kStep2);
  EXPECT_EQ(lines[2], kStep3);
  std::string run_dir = run_dir_of_summary(lines[3], "PASS");
  ASSERT_FALSE(run_dir.empty()) << lines[3];
  for (auto file : {"result.json", "report.html", "junit.xml"})
    EXPECT_TRUE(path_exists(dir + "/" + run_dir + "/" + file)) << file;
  EXPECT_EQ(server.request_count(), 3u);

  // The run record sits beside the run directories, in a folder of its own.
  const std::string prefix = "wrote run record -> ./.vornstead/runs/";
  ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  const std::string record_path = lines_of(r.err)[0].substr(std::string("wrote run record -> ").size());
  auto record = json::parse(slurp(dir + "/" + record_path));
  ASSERT_TRUE(record.ok()) << record_path;
  const json::Value& flow = record->as_object().at("flows").as_array().at(0);
  EXPECT_EQ(flow.as_object().at("flow").as_string(), "health.flow.yaml");
  EXPECT_EQ(flow.as_object().at("status").as_string(), "pass");
  EXPECT_EQ(record->as_object().at("env").as_object().at("os").as_string(), "linux");
}

TEST(RunCommand, AFailingFlowIsRetriedAndExitsOne) {
  uint16_t closed_port;
  {
    test::HttpServer gone;
    closed_port = gone.port();
  }
  std::string dir = example_dir();
  Ran r = run_vornstead(dir, {"run", "health.flow.yaml", "--retries", "2", "--var",
                              "HEALTH_URL=http://127.0.0.1:" + std::to_string(closed_port)});
  ASSERT_EQ(r.code, 1) << r.out << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "  retry 1/2: 'health' failed, re-running");
  EXPECT_EQ(lines[1], "  retry 2/2: 'health' failed, re-running");
  EXPECT_EQ(lines[2].rfind("  [FAIL] s0001 api GET ${HEALTH_URL}/health \u2014 request failed: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "  [SKIP] s0002 api GET ${HEALTH_URL}/orders");
  EXPECT_EQ(lines[4], "  [SKIP] s0003 api GET ${HEALTH_URL}/orders/${captured.first_order}");
  EXPECT_FALSE(run_dir_of_summary(lines[5], "FAIL").empty()) << lines[5];
  // Three attempts, three run directories and one run record.
  auto runs = entries(dir + "/.vornstead/runs");
  size_t with_result = 0, records = 0;
  for (const auto& name : runs) {
    with_result += path_exists(dir + "/.vornstead/runs/" + name + "/result.json");
    records += path_exists(dir + "/.vornstead/runs/" + name + "/report.json");
  }
  EXPECT_EQ(runs.size(), 4u);
  EXPECT_EQ(with_result, 1u);
  EXPECT_EQ(records, 1u);
}

TEST(RunCommand, JsonPrintsOneDocumentAndLiveStepLines) {
  test::HttpServer server(run_order_service);
  std::string dir = example_dir();
  Ran r = run_vornstead(dir, {"run", "health.flow.yaml", "--json"}, {"HEALTH_URL=" + server.url("")});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("{\n  \"report\": {\n    \"duration_ms\": ", 0), 0u) << r.out;
  ASSERT_EQ(r.out.back(), '\n');
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  const json::Object& o = doc->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_TRUE(o.at("report").as_object().at("passed").as_bool());
  const std::string report_path = o.at("report_path").as_string();
  EXPECT_EQ(report_path.substr(report_path.size() - 12), "/result.json");
  EXPECT_TRUE(path_exists(dir + "/" + report_path));
  auto err_lines = lines_of(r.err);
  size_t live = 0;
  for (const auto& line : err_lines) {
    if (line.rfind(kStep1 + " (", 0) == 0 || line.rfind(kStep2 + " (", 0) == 0 || line.rfind(kStep3 + " (", 0) == 0) {
      EXPECT_EQ(line.substr(line.size() - 4), " ms)") << line;
      ++live;
    }
  }
  EXPECT_EQ(live, 3u) << r.err;
}

// --var wins over the values file, which wins over the suite's env, which
// wins over the process environment. Only a good address passes.
TEST(RunCommand, BusinessDataPrecedence) {
  test::HttpServer server(run_order_service);
  const std::string good = server.url(""), bad = "http://127.0.0.1:1";
  struct Case {
    std::string name, process_env, suite_env, values_file;
    std::vector<std::string> extra_args;
    int code;
  };
  const Case cases[] = {
      {"values file alone", "", "", good, {}, 0},
      {"values file beats the suite env", bad, bad, good, {}, 0},
      {"suite env beats the process environment", bad, good, "", {}, 0},
      {"--var beats the values file", bad, "", bad, {"--var", "HEALTH_URL=" + good}, 0},
      {"the values file beats a good environment", good, "", bad, {}, 1},
  };
  for (const auto& c : cases) {
    std::string dir = example_dir();
    if (!c.suite_env.empty()) write_file(dir + "/suite.yaml", "env:\n  HEALTH_URL: " + c.suite_env + "\n");
    if (!c.values_file.empty()) write_file(dir + "/health.values.yaml", "HEALTH_URL: " + c.values_file + "\n");
    std::vector<std::string> args{"run", "health.flow.yaml"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    std::vector<std::string> env;
    if (!c.process_env.empty()) env.push_back("HEALTH_URL=" + c.process_env);
    Ran r = run_vornstead(dir, args, env);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.out << r.err;
  }
}

TEST(RunCommand, ValuesRefusalsAreErrors) {
  struct Case {
    std::string values_file;
    std::vector<std::string> extra_args;
    std::string err;
  };
  const Case cases[] = {
      {"HEALTH_URL: http://127.0.0.1:1\nPATH: /tmp/evil\n",
       {},
       "error: values file health.values.yaml key `PATH` names an engine, provider or loader setting, which a "
       "values file may not set (pass it with --var or set it in the environment)\n"},
      {"", {"--var", "1X=s3cret-value"},
       "error: --var `1X=\u2026` has invalid key `1X` (must match [A-Za-z_][A-Za-z0-9_]*)\n"},
      {"", {"--vars", "missing.yaml"}, "error: reading missing.yaml: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    std::string dir = example_dir();
    if (!c.values_file.empty()) write_file(dir + "/health.values.yaml", c.values_file);
    std::vector<std::string> args{"run", "health.flow.yaml"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    Ran r = run_vornstead(dir, args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RunCommand, ASkippedFlowRecordsAPassAndWritesNoReport) {
  std::string dir = fresh_dir("skip");
  write_file(dir + "/suite.yaml", "before_each: touch hook-ran\n");
  write_file(dir + "/gated.flow.yaml",
             "name: gated\napp: api\nskip_unless_env: [VS_RUN_GATE_A, VS_RUN_GATE_B]\n"
             "steps:\n  - assert_api: {request: GET http://127.0.0.1:1/}\n");
  Ran r = run_vornstead(dir, {"run", "gated.flow.yaml"}, {"VS_RUN_GATE_B="});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[SKIP] gated (required env not set: VS_RUN_GATE_A, VS_RUN_GATE_B)\n");
  EXPECT_FALSE(path_exists(dir + "/hook-ran"));
  auto runs = entries(dir + "/.vornstead/runs");
  ASSERT_EQ(runs.size(), 1u);
  auto record = json::parse(slurp(dir + "/.vornstead/runs/" + runs[0] + "/report.json"));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->as_object().at("flows").as_array().at(0).as_object().at("status").as_string(), "pass");

  Ran json = run_vornstead(dir, {"run", "gated.flow.yaml", "--json"});
  ASSERT_EQ(json.code, 0);
  auto doc = json::parse(json.out);
  ASSERT_TRUE(doc.ok()) << json.out;
  EXPECT_TRUE(doc->as_object().at("report_path").is_null());
  EXPECT_EQ(doc->as_object().at("skipped").as_string(), "required env not set: VS_RUN_GATE_A, VS_RUN_GATE_B");
  EXPECT_EQ(doc->as_object().at("report").as_object().at("trace_id").as_string(), "skipped");
}

TEST(RunCommand, HooksRunAroundTheReplayAndAFailingAfterHookWins) {
  test::HttpServer server(run_order_service);
  std::string dir = example_dir();
  write_file(dir + "/suite.yaml",
             "env:\n  HEALTH_URL: " + server.url("") +
                 "\nbefore_each: echo \"before $VORNSTEAD_SPEC\" >> hooks.log\n"
                 "after_each: echo after >> hooks.log; exit 2\n");
  Ran r = run_vornstead(dir, {"run", "health.flow.yaml"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("using suite context from "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error: after_each hook exited with 2 for health.flow.yaml\n"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir + "/hooks.log"), "before health.flow.yaml\nafter\n");
  // The replay ran, but neither report files nor a run record were written.
  for (const auto& name : entries(dir + "/.vornstead/runs")) {
    EXPECT_FALSE(path_exists(dir + "/.vornstead/runs/" + name + "/result.json"));
    EXPECT_FALSE(path_exists(dir + "/.vornstead/runs/" + name + "/report.json"));
  }
}

TEST(RunCommand, CommandErrors) {
  std::string dir = example_dir();
  write_file(dir + "/untraced.flow.yaml", "name: untraced\napp: api\nsteps:\n  - assert_api: {request: GET http://h/}\n");
  write_file(dir + "/cut.flow.yaml", "name: cut\napp: web\nsteps:\n  - assert: page shows Issue #1 created.\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"run", "untraced.flow.yaml"},
       "error: trace untraced.trace.jsonl not found \u2014 run `vornstead record untraced.flow.yaml` first\n"},
      {{"run", "health.flow.yaml", "--checkpoint", "cp.json"}, "error: checkpoint options require a suite directory\n"},
      // The loader's warning comes first.
      {{"run", "cut.flow.yaml"},
       "WARNING: line 4: the step text `page shows Issue` ends where `#1 created.` begins, which YAML reads as a "
       "comment; quote the whole text to keep it: 'page shows Issue #1 created.'\n"
       "error: trace cut.trace.jsonl not found \u2014 run `vornstead record cut.flow.yaml` first\n"},
      {{"run", "absent.flow.yaml"},
       "error: cannot read spec absent.flow.yaml: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    Ran r = run_vornstead(dir, c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A replay that stops with an error at launch (here the placeholder
// driver's refusal of an app kind that has no driver on this platform)
// exits 2 with its error and still leaves its records: the run folder's
// three report files, the flow errored with that error, and a run record.
TEST(RunCommand, AnErroredRunKeepsItsRecords) {
  std::string dir = example_dir();
  write_file(dir + "/sheet.flow.yaml", "name: sheet\napp: excel\nsteps:\n  - Click \"Save\"\n");
  write_file(dir + "/sheet.trace.jsonl",
             R"({"format":"vornstead-trace","version":1,"trace_id":"5d0c7a2e-1b3f-4e8a-9c6d-2f4a8b1e7d90","recorded_at":"2026-01-15T09:00:00Z","spec":{"name":"sheet"},"app":{"name":"excel","adapter":"uia"},"env":{"os":"linux","resolution":[1280,720]}})"
             "\n");
  const std::string error = "driver error: driver backend not supported on this platform (Windows-only feature)";
  Ran r = run_vornstead(dir, {"run", "sheet.flow.yaml"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  auto err_lines = lines_of(r.err);
  ASSERT_EQ(err_lines.size(), 2u) << r.err;
  EXPECT_EQ(err_lines[0].rfind("wrote run record -> ./.vornstead/runs/", 0), 0u) << r.err;
  EXPECT_EQ(err_lines[1], "error: " + error);

  // One run folder, beside the run record, with the three report files.
  std::vector<std::string> runs;
  for (const auto& name : entries(dir + "/.vornstead/runs"))
    if (path_exists(dir + "/.vornstead/runs/" + name + "/result.json")) runs.push_back(name);
  ASSERT_EQ(runs.size(), 1u);
  const std::string run_dir = dir + "/.vornstead/runs/" + runs[0];
  for (auto file : {"report.html", "junit.xml"}) EXPECT_TRUE(path_exists(run_dir + "/" + file)) << file;
  auto result = json::parse(slurp(run_dir + "/result.json"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->as_object().at("trace_id").as_string(), "errored");
  EXPECT_FALSE(result->as_object().at("passed").as_bool());
  const json::Value& step = result->as_object().at("steps").as_array().at(0);
  EXPECT_EQ(step.as_object().at("status").as_string(), "errored");
  EXPECT_EQ(step.as_object().at("detail").as_string(), error);
  EXPECT_NE(slurp(run_dir + "/junit.xml").find("<error"), std::string::npos);

  const std::string record_path = err_lines[0].substr(std::string("wrote run record -> ").size());
  auto record = json::parse(slurp(dir + "/" + record_path));
  ASSERT_TRUE(record.ok()) << record_path;
  const json::Value& flow = record->as_object().at("flows").as_array().at(0);
  EXPECT_EQ(flow.as_object().at("flow").as_string(), "sheet.flow.yaml");
  EXPECT_NE(flow.as_object().at("status").as_string(), "pass");
}

// The lines of the example's recorded trace: the header, then its steps.
std::vector<std::string> example_trace_lines() {
  return lines_of(slurp(std::string(VS_FIXTURES) + "/../../examples/health.trace.jsonl"));
}

// A run that stops part way, at a check that cannot be run (a SQL check of
// a connection nobody configured) or at SIGINT while a request waits, keeps
// the steps that ran in all its records: the first step passed, the second
// errored with the error, the third not run; the report keeps the trace's
// id. SIGINT exits 130 and says the run was interrupted.
TEST(RunCommand, ARunThatStopsPartWayKeepsTheStepsThatRan) {
  test::HttpServer server([](const test::RecordedRequest& req) {
    test::Reply reply = run_order_service(req);
    if (req.target == "/orders") reply.delay = std::chrono::seconds(30);
    return reply;
  });
  const std::vector<std::string> trace = example_trace_lines();
  ASSERT_EQ(trace.size(), 4u);
  const std::string sql_step =
      R"({"id":"s0002","intent":"sql select 1 on ledger","action":{"type":"assert","params":{"kind":"sql",)"
      R"("connection":"ledger","query":"select 1","expect":{"equals":"1","timeout_ms":0}}},"selectors":[],)"
      R"("sync":{"pre":[],"post":[]},"artifacts":{}})";
  struct Case {
    const char* what;
    std::string second_step;
    int sig;  // sent once the second step's request has arrived; 0: none
    int code;
    std::string error;  // how the errored step's detail begins
  };
  const Case cases[] = {
      {"a check that cannot be run", sql_step, 0, 2, "driver error: "},
      {"SIGINT", trace[2], SIGINT, 130, "interrupted by SIGINT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = example_dir();
    write_file(dir + "/health.trace.jsonl", trace[0] + "\n" + trace[1] + "\n" + c.second_step + "\n" + trace[3] + "\n");
    test::Program run(VORNSTEAD_EXE, {"run", "health.flow.yaml", "--var", "HEALTH_URL=" + server.url("")},
                      {.cwd = dir, .drop = {"HEALTH_URL="}, .deadline = std::chrono::seconds(60)});
    if (c.sig != 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      auto asked = [&] {
        for (const auto& req : server.requests())
          if (req.target == "/orders") return true;
        return false;
      };
      while (!asked() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(asked()) << run.err_so_far();
      run.signal(c.sig);
    }
    const auto started = std::chrono::steady_clock::now();
    Ran r = run.wait();
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // Interrupted, it stops within seconds, not when the request would end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(r.out, "");
    auto err_lines = lines_of(r.err);
    ASSERT_FALSE(err_lines.empty());
    EXPECT_EQ(err_lines.back().rfind("error: " + c.error, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("wrote run record -> "), std::string::npos) << r.err;

    std::vector<std::string> runs;
    for (const auto& name : entries(dir + "/.vornstead/runs"))
      if (path_exists(dir + "/.vornstead/runs/" + name + "/result.json")) runs.push_back(name);
    ASSERT_EQ(runs.size(), 1u);
    const std::string run_dir = dir + "/.vornstead/runs/" + runs[0];
    auto result = json::parse(slurp(run_dir + "/result.json"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->as_object().at("trace_id").as_string(), "3b9d6f0e-5c2a-4e71-9a43-8f1d2c6b7a10");
    EXPECT_FALSE(result->as_object().at("passed").as_bool());
    const json::Array& steps = result->as_object().at("steps").as_array();
    ASSERT_EQ(steps.size(), 3u) << slurp(run_dir + "/result.json");
    auto field = [&](size_t i, const char* key) {
      auto it = steps[i].as_object().find(key);
      return it == steps[i].as_object().end() ? std::string("<none>") : it->second.as_string();
    };
    EXPECT_EQ(field(0, "status"), "passed");
    EXPECT_EQ(field(1, "status"), "errored");
    EXPECT_EQ(field(1, "detail"), err_lines.back().substr(7));
    EXPECT_EQ(field(2, "status"), "skipped");
    EXPECT_EQ(field(2, "detail"), "not run: the run stopped at an earlier step");
    const std::string junit = slurp(run_dir + "/junit.xml");
    EXPECT_NE(junit.find("tests=\"3\" failures=\"0\" errors=\"1\" skipped=\"1\""), std::string::npos) << junit;
    EXPECT_NE(slurp(run_dir + "/report.html").find(">ERROR</span>"), std::string::npos);
  }
}

// A trace with a header and no steps fails, and the verdict says why.
TEST(RunCommand, ATraceWithoutStepsSaysWhyItFails) {
  std::string dir = example_dir();
  write_file(dir + "/health.trace.jsonl", example_trace_lines()[0] + "\n");
  Ran r = run_vornstead(dir, {"run", "health.flow.yaml", "--var", "HEALTH_URL=http://127.0.0.1:9"});
  EXPECT_EQ(r.code, 1) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  const std::string reason = " ms) \u2014 the trace holds no steps; record the flow again -> ./.vornstead/runs/";
  EXPECT_EQ(lines[0].rfind("FAIL: health (", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(reason), std::string::npos) << lines[0];
  // The run's JUnit file fails it too, for the reader that sees only that.
  const size_t at = lines[0].find("./.vornstead/runs/");
  ASSERT_NE(at, std::string::npos);
  std::string junit = lines[0].substr(at);
  junit.replace(junit.rfind("report.html"), 11, "junit.xml");
  const std::string xml = slurp(dir + "/" + junit);
  EXPECT_NE(xml.find("<testsuites name=\"vornstead\" tests=\"1\" failures=\"1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"flow failed\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure message=\"the trace holds no steps; record the flow again\"/>"), std::string::npos)
      << xml;
}


// The peak resident memory, in bytes, of `vornstead` run with `args` in
// `cwd`, as its parent reads it when the program has ended (its output is
// dropped); 0 when it could not be read.
size_t peak_resident(const std::string& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> all = {
      "-c",
      "import resource, subprocess, sys\n"
      "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
      "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n",
      VORNSTEAD_EXE};
  all.insert(all.end(), args.begin(), args.end());
  Ran r = test::run_program("/usr/bin/python3", std::move(all), {.cwd = cwd, .drop = {"HEALTH_URL="}});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto lines = lines_of(r.out);
  if (lines.empty()) return 0;
  return std::stoull(lines.back()) * 1024;
}

// A long trace's run takes memory within a small multiple of the trace: with
// its first step failing, every later step is skipped and all of them reach
// the report files, and the run peaks at most six times the trace's size
// above the run of a one-step trace (before, every step cost some 5 KB, 17
// times its line).
TEST(RunCommand, ALongTracePeaksWithinASmallMultipleOfItsSize) {
  if (kSanitized) GTEST_SKIP() << "resident memory is the sanitizer's";
  const std::vector<std::string> example = example_trace_lines();
  std::string dir = example_dir();
  auto trace_of = [&](size_t steps) {
    std::string text = example[0] + "\n";
    for (size_t i = 1; i <= steps; ++i) {
      std::string line = example[1];
      line.replace(line.find("\"s0001\""), 7, "\"s" + std::to_string(100000 + i) + "\"");
      text += line + "\n";
    }
    return text;
  };
  const std::vector<std::string> args = {"run", "health.flow.yaml", "--var", "HEALTH_URL=http://127.0.0.1:9"};
  write_file(dir + "/health.trace.jsonl", trace_of(1));
  const size_t base = peak_resident(dir, args);
  const std::string long_trace = trace_of(20000);
  write_file(dir + "/health.trace.jsonl", long_trace);
  const size_t peak = peak_resident(dir, args);
  ASSERT_GT(base, 0u);
  ASSERT_GT(peak, 0u);
  const size_t growth = peak > base ? peak - base : 0;
  EXPECT_LE(growth, 6 * long_trace.size()) << "a trace of " << long_trace.size() << " bytes peaked " << growth
                                           << " bytes above a one-step trace's " << base;
}

}  // namespace
}  // namespace vs::commands
