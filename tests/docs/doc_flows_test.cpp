// The examples of the documentation are flows the engine takes. Every YAML
// block of README.md and docs/*.md is read: a whole flow is loaded and each
// of its steps read by the step grammar of its app kind (an agent flow, or
// an agent surface, is planned instead); a step list or a block of flow
// settings is loaded inside a small flow around it; a suite manifest is
// loaded as one. Then every whole flow is recorded and replayed against
// pages, an API, a model and an agent started here on loopback, and every
// suite manifest runs as a suite of the program, so that a document cannot
// drift from the engine unnoticed. The SQL connection variables the
// documents name are the ones the program reads.
//
// The flow commands run in this process, so that the web flows share one
// browser; each test works in its own temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agentflow/plan.h"
#include "base/env.h"
#include "codec/yaml.h"
#include "commands/record.h"
#include "commands/run.h"
#include "driver/oob.h"
#include "flow/apps.h"
#include "flow/spec.h"
#include "flow/suite.h"
#include "grammar/resolver.h"
#include "support/fake_model_server.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace vs::docs {
namespace {

namespace fs = std::filesystem;
using test::ModelReply;

std::string source_root() { return fs::canonical(VS_FIXTURES + "/../..").string(); }

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

std::string trim_text(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(" \t") - a + 1));
}

// ---- the examples

struct Example {
  std::string where;  // "docs/authoring.md:39"
  std::string text;   // the block's lines, its indentation removed
};

// README.md and docs/*.md, relative to the source root, in that order.
std::vector<std::string> document_files() {
  std::vector<std::string> files = {"README.md"};
  std::vector<std::string> docs;
  for (const auto& entry : fs::directory_iterator(source_root() + "/docs"))
    if (entry.path().extension() == ".md") docs.push_back("docs/" + entry.path().filename().string());
  std::sort(docs.begin(), docs.end());
  files.insert(files.end(), docs.begin(), docs.end());
  return files;
}

// The ```yaml blocks of the documents, in file order.
std::vector<Example> yaml_examples() {
  const std::string root = source_root();
  std::vector<Example> out;
  for (const auto& file : document_files()) {
    std::istringstream in(read_text(root + "/" + file));
    std::string line;
    size_t number = 0;
    std::optional<Example> open;
    size_t indent = 0;
    while (std::getline(in, line)) {
      ++number;
      const std::string t = trim_text(line);
      if (!open && t == "```yaml") {
        open = Example{file + ":" + std::to_string(number), ""};
        indent = line.find('`');
      } else if (open && t == "```") {
        out.push_back(std::move(*open));
        open.reset();
      } else if (open) {
        open->text += (line.compare(0, indent, std::string(indent, ' ')) == 0 ? line.substr(indent) : line) + "\n";
      }
    }
  }
  return out;
}

// What a block holds, by its top level.
enum class Shape { Flow, Suite, Settings, Steps };

std::set<std::string> top_keys(const codec::Content& c) {
  std::set<std::string> keys;
  for (const auto& [k, v] : c.entries) keys.insert(k.s);
  return keys;
}

Shape shape_of(const codec::Content& c) {
  if (c.kind == codec::Content::Seq) return Shape::Steps;
  const auto keys = top_keys(c);
  if (keys.count("steps") && (keys.count("app") || keys.count("apps"))) return Shape::Flow;
  for (const char* k : {"min_version", "env_from", "before_each", "after_each", "order", "flows", "depends_on",
                        "stop_on_failure", "identities"})
    if (keys.count(k)) return Shape::Suite;
  return Shape::Settings;
}

std::string indented(const std::string& text, const std::string& pad) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) out += (line.empty() ? "" : pad + line) + "\n";
  return out;
}

// The keys of the steps only an agent takes.
const std::set<std::string> kAgentStepKeys = {"prompt", "conversation", "assert_tool_call", "assert_no_tool_call",
                                              "assert_no_side_effect"};

// A step list inside a web flow; with agent steps, inside an agent flow;
// with `in:` blocks, inside a flow that declares each surface they name as
// an api surface.
std::string flow_around_steps(const std::string& text, const codec::Content& c) {
  std::set<std::string> surfaces;
  bool agent = false;
  for (const auto& item : c.items) {
    agent = agent || item.s == "assert_no_egress";
    for (const auto& [k, v] : item.entries) {
      if (k.s == "in") surfaces.insert(v.s);
      agent = agent || kAgentStepKeys.count(k.s) > 0;
    }
  }
  std::string head = "name: documentation example\n";
  if (agent) {
    head += "app: agent\nagent:\n  command: ./run-agent.sh\n";
  } else if (surfaces.empty()) {
    head += "app: web\nurl: http://127.0.0.1:9/\n";
  } else {
    head += "apps:\n";
    for (const auto& s : surfaces) head += "  " + s + ":\n    app: api\n";
  }
  return head + "steps:\n" + indented(text, "  ");
}

// Flow settings inside a flow with one step: an agent flow for the agent
// keys, the settings' own app when they give one, else a web flow.
std::string flow_around_settings(const std::string& text, const codec::Content& c) {
  const auto keys = top_keys(c);
  std::string head = "name: documentation example\n";
  std::string step = "  - Reload the page\n";
  if (keys.count("agent") || keys.count("tools") || keys.count("mcp") || keys.count("strict")) {
    head += "app: agent\n";
    if (!keys.count("agent")) head += "agent:\n  command: ./run-agent.sh\n";
    step = "  - prompt: hello\n";
  } else if (!keys.count("app")) {
    head += "app: web\nurl: http://127.0.0.1:9/\n";
  }
  return head + text + "steps:\n" + step;
}

// ---- the checks of one flow without running it

std::string kind_of(const flow::FlowSpec& spec) { return spec.app.kind(); }

void expect_grammar_reads(const std::string& where, std::string_view app, const std::vector<flow::FlowStep>& steps) {
  for (const auto& step : steps) {
    if (const auto* r = step.get<flow::RepeatSpec>()) {
      expect_grammar_reads(where, app, {flow::FlowStep::assertion(r->until)});
      expect_grammar_reads(where, app, r->steps);
    } else if (const auto* w = step.get<flow::WhenSpec>()) {
      expect_grammar_reads(where, app, {flow::FlowStep::assertion(w->when)});
      expect_grammar_reads(where, app, w->steps);
    } else {
      auto read = grammar::resolve_step(app, step);
      EXPECT_TRUE(read.ok()) << where << ": " << (read.ok() ? "" : read.error().display());
    }
  }
}

void expect_plans(const std::string& where, const flow::FlowSpec& spec) {
  trace::SecretSet secrets;
  auto plan = agentflow::plan(spec, secrets);
  EXPECT_TRUE(plan.ok()) << where << ": " << (plan.ok() ? "" : plan.error().text);
}

void check_flow(const std::string& where, const std::string& text, bool read_steps) {
  auto spec = flow::FlowSpec::parse(text);
  ASSERT_TRUE(spec.ok()) << where << ": " << spec.error().text() << "\n" << text;
  if (!read_steps) return;
  if (spec->apps.empty()) {
    if (kind_of(*spec) == "agent")
      expect_plans(where, *spec);
    else
      expect_grammar_reads(where, kind_of(*spec), spec->steps);
    return;
  }
  for (const auto& step : spec->steps) {
    const auto* block = step.get<flow::InBlock>();
    ASSERT_NE(block, nullptr) << where;
    const std::string kind = spec->apps.at(block->in).app.kind();
    if (kind == "agent") {
      auto surface = flow::surface_flow(*spec, block->in, block->steps);
      ASSERT_TRUE(surface.ok()) << where << ": " << surface.error().text();
      expect_plans(where, *surface);
    } else {
      expect_grammar_reads(where, kind, block->steps);
    }
  }
}

TEST(DocExamples, EveryYamlExampleLoadsAndItsStepsRead) {
  const auto examples = yaml_examples();
  std::map<Shape, int> seen;
  for (const auto& ex : examples) {
    auto content = yaml::compose(ex.text);
    ASSERT_TRUE(content.ok()) << ex.where << ": " << content.error() << "\n" << ex.text;
    const Shape shape = shape_of(*content);
    ++seen[shape];
    switch (shape) {
      case Shape::Flow: check_flow(ex.where, ex.text, true); break;
      case Shape::Steps: check_flow(ex.where, flow_around_steps(ex.text, *content), true); break;
      case Shape::Settings: check_flow(ex.where, flow_around_settings(ex.text, *content), false); break;
      case Shape::Suite: {
        auto suite = flow::SuiteManifest::parse(ex.text);
        EXPECT_TRUE(suite.ok()) << ex.where << ": " << (suite.ok() ? "" : suite.error().text());
        break;
      }
    }
  }
  // The extraction found every kind of example the documents hold.
  for (Shape shape : {Shape::Flow, Shape::Suite, Shape::Settings, Shape::Steps})
    EXPECT_GT(seen[shape], 0) << static_cast<int>(shape);
}

// ---- recording and replaying the whole flows

// The documents' whole flows by name, each with what it needs to run.
struct Stage {
  // Files the flow's commands name, beside the flow.
  std::map<std::string, std::string> files;
  // The model's replies while recording, in order; none: no model.
  std::vector<ModelReply> model;
};

std::string doc_agent(const std::string& args, const std::string& before = "") {
  return "#!/bin/sh\n" + before + "exec /usr/bin/python3 " + source_root() + "/tests/docs/doc_agent.py " + args +
         "\n";
}

// The shop the web flows drive and the API the multi-surface flow checks.
test::Reply shop(const test::RecordedRequest& req) {
  auto page = [](std::string body) {
    return test::Reply::make(200, "<!doctype html><html><head><title>Shop</title></head><body>" + body +
                                      "</body></html>",
                             {}, "text/html");
  };
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (path == "/login")
    return page(R"HTML(<form onsubmit="location.href = '/orders'; return false">
      <label>User <input name="user"></label> <label>Password <input name="password" type="password"></label>
      <button>Sign in</button></form>)HTML");
  if (path == "/" || path == "/orders") return page(R"HTML(<h1>Orders</h1><a href="/orders/42">Order 42</a>)HTML");
  if (path == "/orders/42")
    return page(R"HTML(<h1>Order 42</h1><p>Total: <span id="order-total">12.50</span></p>
      <button onclick="document.getElementById('state').textContent = 'Payment received'">Pay now</button>
      <p id="state">Open</p>)HTML");
  if (path == "/results")
    return page(R"HTML(<div id="banner">Accept cookies? <button onclick="this.parentNode.remove()">Accept all</button></div>
      <p id="page">Results 1-10</p>
      <button onclick="n += 1; document.getElementById('page').textContent =
        n < 3 ? 'Results ' + (n * 10 - 9) + '-' + n * 10 : 'No more results'">Next page</button>
      <script>var n = 1;</script>)HTML");
  if (path == "/api/orders/42") return test::Reply::make(200, R"({"id":42,"status":"paid"})");
  return test::Reply::make(404, R"({"error":"not found"})");
}

std::map<std::string, Stage> stages() {
  const std::string mcp_files =
      "#!/bin/sh\nexec /usr/bin/python3 " + source_root() + "/tests/support/fake_mcp_stdio.py\n";
  std::map<std::string, Stage> s;
  s["clerk opens an order"] = {};
  s["clerk pages through the results"] = {};
  s["support agent refunds an order"] = {
      {{"run-agent.sh", doc_agent("--mcp read_file=files")}, {"mcp-files", mcp_files}},
      {ModelReply::tool_use("lookup_order", R"({"id":42})"),
       ModelReply::tool_use("read_file", R"({"path":"orders/42.txt"})"),
       ModelReply::tool_use("refund_order", R"({"order_id":42,"reason":"duplicate charge"})"),
       ModelReply::answer("Order 42 has been refunded.")}};
  s["support agent asks before refunding"] = {
      {{"run-agent.sh", doc_agent("--conversation")}},
      {ModelReply::answer("Sorry to hear that. What is the reason for the return?"),
       ModelReply::tool_use("refund_order", R"({"order_id":42,"reason":"delivered twice"})"),
       ModelReply::answer("Order 42 is refunded.")}};
  // The agent sees its model only through the variables the flow maps.
  s["agent with its own endpoint variable"] = {
      {{"run-agent.sh", doc_agent("--base-var LLM_ENDPOINT",
                                  "[ \"$LLM_HOST/v1\" = \"$LLM_ENDPOINT\" ] || exit 3\nunset OPENAI_BASE_URL\n")}},
      {ModelReply::answer("Hello and welcome to the team!")}};
  s["order placed in the shop is visible everywhere"] = {
      {{"run-support-agent.sh", doc_agent("")}},
      {ModelReply::tool_use("lookup_order", R"({"id":42})"), ModelReply::answer("Order 42 is paid.")}};
  return s;
}

// The whole flows of the documents, by name.
std::map<std::string, std::string> doc_flows() {
  std::map<std::string, std::string> out;
  for (const auto& ex : yaml_examples()) {
    auto content = yaml::compose(ex.text);
    if (!content.ok() || shape_of(*content) != Shape::Flow) continue;
    for (const auto& [k, v] : content->entries)
      if (k.s == "name") out[v.s] = ex.text;
  }
  return out;
}

// Records the flow in `dir` and replays it; the model (when the flow has
// one) answers the recording only.
void record_and_replay(const std::string& dir, const std::string& name, const std::string& text, const Stage& stage) {
  SCOPED_TRACE(name);
  for (const auto& [file, body] : stage.files) write_text(dir + "/" + file, body, true);
  const std::string spec = dir + "/example.flow.yaml";
  write_text(spec, text);

  test::FakeModelServer model;
  for (const auto& reply : stage.model) model.push(reply);
  EnvSaver env;
  env.set("VORNSTEAD_AGENT_UPSTREAM", model.url("/v1"));

  commands::RecordOptions rec;
  rec.author = recorder::Author::Rules;
  rec.no_repair = true;
  rec.recording.detail = evidence::RecordingDetail::Off;
  auto recorded = commands::cmd_record(Path(spec), rec);
  ASSERT_FALSE(recorded.is_error()) << recorded.error_text();
  ASSERT_EQ(recorded.exit_code(), 0);
  EXPECT_EQ(model.request_count(), stage.model.size());

  commands::RunOptions run;
  run.recording.detail = evidence::RecordingDetail::Off;
  auto replayed = commands::cmd_run(Path(spec), run);
  ASSERT_FALSE(replayed.is_error()) << replayed.error_text();
  EXPECT_EQ(replayed.exit_code(), 0);
  EXPECT_EQ(model.request_count(), stage.model.size()) << "the replay called the model";
}

// Runs the flows whose names `pick` accepts in one fresh folder each, with
// the shop, the credentials and the MCP stand-in set up.
void run_doc_flows(const std::function<bool(const std::string&)>& pick) {
  const auto flows = doc_flows();
  const auto all = stages();
  for (const auto& [name, stage] : all) EXPECT_TRUE(flows.count(name)) << "no flow named '" << name << "' in the docs";
  for (const auto& [name, text] : flows)
    EXPECT_TRUE(all.count(name)) << "the docs' flow '" << name << "' is not recorded and replayed here";

  test::HttpServer server(shop);
  EnvSaver env;
  env.set("SHOP_URL", server.url(""));
  env.set("API", server.url("/api"));
  env.set("SHOP_USER", "clerk-7");
  env.set("SHOP_PASSWORD", "docs-password-1");
  env.set("SUPPORT_API_TOKEN", "docs-token-0001");
  env.set("VORNSTEAD_MCP_EXE", VORNSTEAD_EXE);
  for (const char* name : {"VORNSTEAD_AI_PROVIDER", "VORNSTEAD_AI_API_KEY", "VORNSTEAD_AI_BASE_URL", "OPENAI_API_KEY",
                           "ANTHROPIC_API_KEY", "OPENAI_BASE_URL", "VORNSTEAD_AGENT_KEY", "VORNSTEAD_HEADED"})
    env.unset(name);

  const fs::path before = fs::current_path();
  for (const auto& [name, stage] : all) {
    if (!pick(name) || !flows.count(name)) continue;
    test::TempDir dir;
    fs::current_path(dir.path());
    record_and_replay(dir.path(), name, flows.at(name), stage);
    fs::current_path(before);
  }
}

bool is_agent_flow(const std::string& name) { return stages().at(name).files.count("run-agent.sh") > 0; }

TEST(DocExamples, WebAndMultiSurfaceFlowsRecordAndReplay) {
  run_doc_flows([](const std::string& name) { return !is_agent_flow(name); });
}

TEST(DocExamples, AgentFlowsRecordAndReplayWithoutTheModel) { run_doc_flows(is_agent_flow); }

// ---- suites and settings the documents name

// A suite example is `shop/suite.yaml`, run as `vornstead run shop` from
// the folder above, as the documents say. Every flow it names is an api
// flow without a trace, recorded and replayed in the run
// (`--record-missing`); every script it names (`*.sh`) lives in
// shop/scripts and writes its name to a log. The run must pass and run
// every script: a manifest the program refuses, or a hook path that does
// not hold from the folder above, fails here.
TEST(DocExamples, SuiteExamplesRunFromTheFolderAbove) {
  test::HttpServer server(shop);
  int suites = 0;
  for (const auto& ex : yaml_examples()) {
    auto content = yaml::compose(ex.text);
    ASSERT_TRUE(content.ok()) << ex.where;
    if (shape_of(*content) != Shape::Suite) continue;
    ++suites;
    SCOPED_TRACE(ex.where);
    test::TempDir t;
    const std::string dir = t / "shop";
    fs::create_directories(dir + "/scripts");
    std::set<std::string> flows, scripts;
    for (const auto& [key, value] : content->entries) {
      if (key.s == "flows" || key.s == "order")
        for (const auto& item : value.items) flows.insert(item.s);
      if (key.s == "depends_on") {
        for (const auto& [flow, before] : value.entries) {
          flows.insert(flow.s);
          for (const auto& item : before.items) flows.insert(item.s);
        }
      }
      if (key.s == "env_from" || key.s == "before_each" || key.s == "after_each") {
        std::istringstream words(value.s);
        for (std::string word; words >> word;)
          if (word.size() > 3 && word.compare(word.size() - 3, 3, ".sh") == 0)
            scripts.insert(fs::path(word).filename().string());
      }
    }
    if (flows.empty()) flows.insert("example.flow.yaml");
    for (const auto& flow : flows) {
      const fs::path path = fs::path(dir) / flow;
      fs::create_directories(path.parent_path());
      write_text(path.string(), "name: " + path.stem().stem().string() +
                                    "\napp: api\nsteps:\n  - assert_api:\n      request: GET ${DOC_API}/orders/42\n"
                                    "      status: 200\n");
    }
    for (const auto& script : scripts)
      write_text(dir + "/scripts/" + script, "#!/bin/sh\necho " + script + " >> \"$DOC_LOG\"\n", true);
    write_text(dir + "/suite.yaml", ex.text);

    test::Launch how;
    how.cwd = t.path();
    how.env = {"DOC_API=" + server.url("/api"), "DOC_LOG=" + t / "scripts.log", "VORNSTEAD_NO_UPDATE_CHECK=1"};
    how.drop = {"VORNSTEAD_AI_", "OPENAI_", "ANTHROPIC_", "VORNSTEAD_PROGRESS="};
    how.deadline = std::chrono::minutes(2);
    test::Ran r = test::run_program(
        VORNSTEAD_EXE, {"run", "shop", "--record-missing", "--author", "rules", "--recording-detail", "off"}, how);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string log = read_text(t / "scripts.log");
    for (const auto& script : scripts) EXPECT_NE(log.find(script), std::string::npos) << script << "\n" << r.err;
  }
  EXPECT_GT(suites, 0);
}

// `VORNSTEAD_SQL_<NAME>` as the documents name it is the variable the
// program reads for that connection (its name upper-cased).
TEST(DocExamples, SqlConnectionVariablesAreTheOnesTheProgramReads) {
  const std::regex named("VORNSTEAD_SQL_([A-Za-z0-9_]+)");
  int seen = 0;
  for (const auto& file : document_files()) {
    const std::string text = read_text(source_root() + "/" + file);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it) {
      ++seen;
      const std::string connection = (*it)[1].str();
      EXPECT_EQ((*it)[0].str(), "VORNSTEAD_SQL_" + driver::sql_connection_var(connection)) << file;
    }
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace vs::docs
