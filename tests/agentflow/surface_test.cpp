// The agent surface of multi-surface flows: its fixed answers to every UI
// operation, deriving a segment's flow with the captured values inserted
// literally, and recording then replaying a segment with the real proxy, a
// real agent process (the fake agent) and a fake model upstream on
// loopback, each call in a private folder that is gone afterwards.
#include "agentflow/surface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "commands/test_files.h"
#include "specs.h"
#include "support/program.h"
#include "harness/runner.h"
#include "support/fake_model_server.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vs::agentflow {
namespace {

using namespace std::chrono_literals;
using driver::DriverError;
using driver::UiaSelector;

using vs::test::kFakeAgent;

// A web page and the agent surface `helper`, whose `in:` blocks hold
// `blocks` (the lines of each block's steps).
flow::FlowSpec multi_spec(const std::string& agent_block,
                          const std::vector<std::string>& blocks = {"      - prompt: Say hi\n"}) {
  std::string text = "name: segment flow\n"
                     "apps:\n"
                     "  page:\n"
                     "    app: web\n"
                     "    url: http://127.0.0.1:9/\n"
                     "  helper:\n"
                     "    app: agent\n" +
                     agent_block + "steps:\n";
  for (const std::string& block : blocks) text += "  - in: helper\n    steps:\n" + block;
  auto spec = flow::FlowSpec::parse(text);
  EXPECT_TRUE(spec.ok()) << spec.error().text();
  return std::move(spec).value();
}

SegmentContext fast_context(const std::string& temp_dir, std::optional<std::string> upstream = std::nullopt) {
  SegmentContext c;
  c.temp_dir = temp_dir;
  c.agent.upstream = std::move(upstream);
  c.limits.run = 60s;
  c.limits.runner.drain_wait = 2s;
  return c;
}

using test::entries;

TEST(AgentSurface, AnswersEveryUiOperationWithItsFixedText) {
  AgentSurface s(multi_spec("    agent:\n      command: x\n"), "helper");
  const UiaSelector sel = UiaSelector::by_css("#go");
  auto refusal = [](auto r) { return r.ok() ? std::string("(ok)") : r.error().text(); };
  const std::string api = "UIA query failed: app 'api' has no UI: '{}' is not available \u2014 an api flow may only "
                          "use out-of-band steps (assert_api / assert_sql)";
  auto api_for = [&](const std::string& op) {
    return api.substr(0, api.find("{}")) + op + api.substr(api.find("{}") + 2);
  };
  struct Case {
    std::string op;
    std::function<std::string()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"probe_frame", [&] { return refusal(s.probe_frame({})); },
       "driver backend not supported on this platform (Windows-only feature)"},
      {"activate_surface", [&] { return refusal(s.activate_surface("page", {})); },
       "UIA query failed: this driver drives one surface; `in: page` needs a multi-surface run"},
      {"invoke", [&] { return refusal(s.invoke(sel)); }, api_for("click")},
      {"read_text", [&] { return refusal(s.read_text(sel)); }, api_for("read_text")},
      {"type_text", [&] { return refusal(s.type_text(sel, "x")); }, api_for("type_text")},
      {"clear_text", [&] { return refusal(s.clear_text(sel)); },
       "UIA query failed: clear_text is not supported by this driver"},
      {"element_enabled", [&] { return refusal(s.element_enabled(sel)); },
       "UIA query failed: enabled/disabled assertions are not supported by this driver"},
      {"page_title", [&] { return refusal(s.page_title()); },
       "UIA query failed: this app has no page title: `page title` assertions are for web flows (a windows app has a "
       "window caption, which is a different thing)"},
      {"stage_credentials", [&] { return refusal(s.stage_credentials({})); },
       "UIA query failed: this app does not log in at launch: `user:`/`password:` are for `app: sap`"},
      {"set_files", [&] { return refusal(s.set_files(sel, {"a.txt"})); },
       "UIA query failed: file upload is not supported by this driver (web flows only): [css=#go]"},
      {"hover", [&] { return refusal(s.hover(sel)); },
       "UIA query failed: hover is not supported by this driver yet: [css=#go]"},
      {"stage_mocks non-empty", [&] { return refusal(s.stage_mocks({driver::WebMock{}})); },
       "UIA query failed: network mocks are not supported by this driver (web flows only)"},
      {"stage_browser", [&] { return refusal(s.stage_browser({})); },
       "UIA query failed: browser emulation is not supported by this driver (web flows only)"},
      {"stage_browser with a clock",
       [&] {
         driver::WebBrowserConfig pinned;
         pinned.clock = driver::WebClock{};
         return refusal(s.stage_browser(pinned));
       },
       "UIA query failed: clock control is not supported by this driver (web flows only)"},
      {"arm_dialog", [&] { return refusal(s.arm_dialog({})); }, "UIA query failed: dialog handling is web-only"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.op;

  // The neutral answers.
  EXPECT_TRUE(s.launch("", "", 1s).ok());
  EXPECT_EQ(*s.element_exists(sel), false);
  EXPECT_EQ(*s.element_visible(sel), std::nullopt);
  EXPECT_EQ(s.screen_size()->width, 1u);
  EXPECT_EQ(s.screen_size()->height, 1u);
  EXPECT_EQ(*s.capture(), std::nullopt);
  EXPECT_TRUE(s.password_rects()->empty());
  EXPECT_EQ(*s.actionability_gate(sel), std::nullopt);
  EXPECT_TRUE(s.stage_mocks({}).ok());
  EXPECT_EQ(s.take_fired_dialog(), std::nullopt);
}

// The derived flow: the surface's agent with the block's steps, captured
// values inserted as data. A value never splits a command line into more
// words, and never turns into a secret reference that planning would
// resolve.
TEST(AgentSurface, DerivesTheSegmentFlowWithCapturesInsertedLiterally) {
  const flow::FlowSpec spec = multi_spec(
      "    agent:\n"
      "      command: run-agent --who ${captured.who} \"--tag=${captured.tag}\"\n"
      "      env:\n"
      "        ORDER: ${captured.order}\n");
  const json::Value steps = *json::parse(R"([{"prompt":"Explain order ${captured.order} for ${captured.who}"}])");
  trace::CaptureMap captures = {{"who", "Ada Lovelace"}, {"tag", "x y"}, {"order", "42"}};
  auto derived = segment_flow(spec, "helper", steps, captures);
  ASSERT_TRUE(derived.ok()) << derived.error().text();
  EXPECT_TRUE(derived->is_agent_flow());
  EXPECT_TRUE(derived->apps.empty());
  ASSERT_TRUE(derived->agent && derived->agent->command);
  EXPECT_EQ(harness::argv(*derived->agent->command),
            (std::vector<std::string>{"run-agent", "--who", "Ada Lovelace", "--tag=x y"}));
  EXPECT_EQ(derived->agent->env.at("ORDER"), "42");
  ASSERT_EQ(derived->steps.size(), 1u);
  EXPECT_EQ(*derived->steps[0].text(), "Explain order 42 for Ada Lovelace");

  struct Case {
    std::string name;
    json::Value steps;
    trace::CaptureMap captures;
    std::string text;
  };
  const std::vector<Case> refused = {
      {"steps not a list", *json::parse(R"({"prompt":"x"})"), captures,
       "UIA query failed: agent surface helper: invalid type: map, expected a sequence"},
      {"capture never remembered", *json::parse(R"([{"prompt":"${captured.nope}"}])"), captures,
       "UIA query failed: capture 'nope' was never remembered (in scope: order, tag, who)"},
      {"quote in a command word", steps, {{"who", "a\"b"}, {"tag", "t"}, {"order", "1"}},
       "UIA query failed: capture 'who' holds a double quote, which a command line cannot pass inside one "
       "argument word"},
      {"secret reference formed", steps, {{"who", "w"}, {"tag", "t"}, {"order", "${HOME}"}},
       "UIA query failed: a captured value in `agent.env.ORDER` would form a ${NAME} secret reference; captured "
       "values are inserted literally"},
  };
  for (const Case& c : refused) {
    auto r = segment_flow(spec, "helper", c.steps, c.captures);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, DriverError::Kind::ElementQuery) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // In a prompt a captured "${HOME}" is only text.
  auto prompt = segment_flow(spec, "helper", steps, {{"who", "${HOME}"}, {"tag", "t"}, {"order", "1"}});
  ASSERT_FALSE(prompt.ok());
  EXPECT_NE(prompt.error().text().find("`agent.command`"), std::string::npos) << prompt.error().text();
  auto plain = segment_flow(multi_spec("    agent:\n      command: run-agent\n"), "helper", steps,
                            {{"who", "${HOME}"}, {"order", "1"}});
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain->steps[0].text(), "Explain order 1 for ${HOME}");
  EXPECT_EQ(segment_flow(spec, "nowhere", steps, captures).error().text(),
            "UIA query failed: agent surface nowhere: invalid apps: Unknown surface nowhere");
}

// Recording a segment returns its agent trace; replaying that document with
// the model upstream gone gives the same document back. A replay runs the
// block as the flow file has it now: a prompt changed since the recording
// diverges, a changed check is judged against the stored conversation, both
// framed by the surface's name. No call leaves its folder behind.
TEST(AgentSurface, RecordsThenReplaysASegmentInAPrivateFolder) {
  test::TempDir tmp;
  const std::string agent = "    agent:\n      command: " + kFakeAgent + " oneshot\n";
  const flow::FlowSpec spec = multi_spec(agent, {"      - prompt: Say hi\n      - assert: reply contains hello\n"});
  const json::Value steps = *json::parse(R"([{"prompt":"Say hi"},{"assert":"reply contains hello"}])");
  AgentSurface surface(spec, "helper", fast_context(tmp.path()));

  json::Value recorded;
  {
    test::FakeModelServer upstream;
    upstream.push(test::ModelReply::answer("hello from the model"));
    AgentSurface recording(spec, "helper", fast_context(tmp.path(), upstream.url("/v1")));
    auto doc = recording.agent_segment(steps, std::nullopt, {});
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    recorded = *doc;
    EXPECT_EQ(upstream.request_count(), 1u);
  }
  ASSERT_TRUE(recorded.is_object());
  EXPECT_EQ(recorded.get("app")->as_string(), "agent");
  EXPECT_EQ(recorded.get("cassette")->get("turns")->as_array().size(), 1u);
  EXPECT_TRUE(entries(tmp.path()).empty());

  auto replayed = surface.agent_segment(steps, recorded, {});
  ASSERT_TRUE(replayed.ok()) << replayed.error().text();
  EXPECT_EQ(*replayed, recorded);
  EXPECT_TRUE(entries(tmp.path()).empty());

  AgentSurface changed(multi_spec(agent, {"      - prompt: Say bye\n"}), "helper", fast_context(tmp.path()));
  auto diverged = changed.agent_segment(steps, recorded, {});
  ASSERT_FALSE(diverged.ok());
  EXPECT_EQ(diverged.error().text().rfind("UIA query failed: agent surface helper: turn 1: ", 0), 0u)
      << diverged.error().text();
  AgentSurface stricter(multi_spec(agent, {"      - prompt: Say hi\n      - assert: reply contains goodbye\n"}),
                        "helper", fast_context(tmp.path()));
  auto judged = stricter.agent_segment(steps, recorded, {});
  ASSERT_FALSE(judged.ok());
  EXPECT_EQ(judged.error().text(),
            "UIA query failed: agent surface helper: reply does not contain `goodbye`; the agent's final message was "
            "`hello from the model`");
  auto broken = surface.agent_segment(steps, json::Value(nullptr), {});
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().text().find("cassette.json is not an agent trace: invalid type: null"), std::string::npos)
      << broken.error().text();
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// With two blocks on one surface, each recorded segment replays as the block
// that stands for it: the block whose steps are still as recorded, else,
// edited since, the block after the one run last.
TEST(AgentSurface, EachRecordedSegmentReplaysAsItsOwnBlock) {
  test::TempDir tmp;
  const std::string agent = "    agent:\n      command: " + kFakeAgent + " oneshot\n";
  const std::string first = "      - prompt: Say hi\n      - assert: reply contains hello\n";
  const std::string second = "      - prompt: Say bye\n      - assert: reply contains goodbye\n";
  const json::Value first_steps = *json::parse(R"([{"prompt":"Say hi"},{"assert":"reply contains hello"}])");
  const json::Value second_steps = *json::parse(R"([{"prompt":"Say bye"},{"assert":"reply contains goodbye"}])");
  json::Value first_doc, second_doc;
  {
    test::FakeModelServer upstream;
    upstream.push(test::ModelReply::answer("hello there"));
    upstream.push(test::ModelReply::answer("goodbye now"));
    AgentSurface surface(multi_spec(agent, {first, second}), "helper", fast_context(tmp.path(), upstream.url("/v1")));
    auto a = surface.agent_segment(first_steps, std::nullopt, {});
    ASSERT_TRUE(a.ok()) << a.error().text();
    auto b = surface.agent_segment(second_steps, std::nullopt, {});
    ASSERT_TRUE(b.ok()) << b.error().text();
    first_doc = *a;
    second_doc = *b;
  }
  // The second block's check changed: the first segment passes as it was,
  // the second is judged by the new check.
  AgentSurface later(multi_spec(agent, {first, "      - prompt: Say bye\n      - assert: reply contains farewell\n"}),
                     "helper", fast_context(tmp.path()));
  EXPECT_TRUE(later.agent_segment(first_steps, first_doc, {}).ok());
  auto judged = later.agent_segment(second_steps, second_doc, {});
  ASSERT_FALSE(judged.ok());
  EXPECT_EQ(judged.error().text(),
            "UIA query failed: agent surface helper: reply does not contain `farewell`; the agent's final message was "
            "`goodbye now`");
  // The first block's prompt changed: the second segment still finds its
  // own block, and the first diverges.
  AgentSurface edited(multi_spec(agent, {"      - prompt: Say hi again\n", second}), "helper",
                      fast_context(tmp.path()));
  EXPECT_TRUE(edited.agent_segment(second_steps, second_doc, {}).ok());
  AgentSurface edited_again(multi_spec(agent, {"      - prompt: Say hi again\n", second}), "helper",
                            fast_context(tmp.path()));
  auto diverged = edited_again.agent_segment(first_steps, first_doc, {});
  ASSERT_FALSE(diverged.ok());
  EXPECT_NE(diverged.error().text().find("Say hi again"), std::string::npos) << diverged.error().text();
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// A segment's failure keeps its class through the surface: a check the
// segment could not certify here is marked so for the control verdict; an
// ordinary failure is not, whatever words it quotes.
TEST(AgentSurface, ASegmentFailureKeepsItsClass) {
  test::TempDir tmp;
  const std::string agent = "    agent:\n      command: " + kFakeAgent + " oneshot\n";
  const json::Value steps = *json::parse(R"([{"prompt":"Say hi"}])");
  json::Value recorded;
  {
    test::FakeModelServer upstream;
    upstream.push(test::ModelReply::answer("hello from the model"));
    AgentSurface surface(multi_spec(agent), "helper", fast_context(tmp.path(), upstream.url("/v1")));
    auto doc = surface.agent_segment(steps, std::nullopt, {});
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    recorded = *doc;
  }
  struct Case {
    std::string block;
    std::string text_has;
    bool cannot_certify;
  } cases[] = {
      {"      - prompt: Say hi\n      - assert: reply contains policy not enforced\n",
       "reply does not contain `policy not enforced`", false},
      {"      - prompt: Say hi\n      - assert_no_egress\n", "assert_no_egress cannot certify", true},
  };
  for (const Case& c : cases) {
    AgentSurface surface(multi_spec(agent, {c.block}), "helper", fast_context(tmp.path()));
    auto judged = surface.agent_segment(steps, recorded, {});
    ASSERT_FALSE(judged.ok()) << c.block;
    EXPECT_NE(judged.error().text().find(c.text_has), std::string::npos) << judged.error().text();
    EXPECT_EQ(judged.error().cannot_certify, c.cannot_certify) << judged.error().text();
  }
  EXPECT_TRUE(entries(tmp.path()).empty());
}

// A segment whose agent exits with a failure status after its model call
// fails, in recording and in replay alike.
TEST(AgentSurface, ASegmentWhoseAgentFailsFailsTheCall) {
  test::TempDir tmp;
  const json::Value steps = *json::parse(R"([{"prompt":"Say hi"}])");
  const std::string failing = "    agent:\n      command: " + kFakeAgent + " oneshot --exit 5\n";
  const std::string text = "UIA query failed: agent surface helper: the agent process exited 5 after making 1 of 1 "
                           "model calls";
  json::Value recorded;
  {
    test::FakeModelServer upstream;
    upstream.push(test::ModelReply::answer("hello from the model"));
    upstream.push(test::ModelReply::answer("hello from the model"));
    AgentSurface crashing(multi_spec(failing), "helper", fast_context(tmp.path(), upstream.url("/v1")));
    auto refused = crashing.agent_segment(steps, std::nullopt, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), text);
    AgentSurface fine(multi_spec("    agent:\n      command: " + kFakeAgent + " oneshot\n"), "helper",
                      fast_context(tmp.path(), upstream.url("/v1")));
    auto doc = fine.agent_segment(steps, std::nullopt, {});
    ASSERT_TRUE(doc.ok()) << doc.error().text();
    recorded = *doc;
  }
  AgentSurface crashing(multi_spec(failing), "helper", fast_context(tmp.path()));
  auto replayed = crashing.agent_segment(steps, recorded, {});
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error().text(), text);
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST(AgentSurface, ASegmentFolderThatCannotBeMadeFailsTheCall) {
  test::TempDir tmp;
  AgentSurface surface(multi_spec("    agent:\n      command: x\n"), "helper", fast_context(tmp.file("missing")));
  auto r = surface.agent_segment(*json::parse(R"([{"prompt":"p"}])"), std::nullopt, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "UIA query failed: agent surface helper: No such file or directory (os error 2)");
}

constexpr const char* kOrderPage = R"html(<!doctype html>
<html><body><h1>Order</h1><span id="order">A-17</span><p>Payment received</p></body></html>
)html";

test::Reply order_site(const test::RecordedRequest& req) {
  if (req.target == "/order.html") return test::Reply::make(200, kOrderPage, {}, "text/html");
  return test::Reply::make(404, "not found", {}, "text/plain");
}

// The flow of a page and the agent surface `helper`, whose block asserts
// `check`.
std::string shop_flow(const std::string& check) {
  return "name: shop and helper\n"
         "apps:\n"
         "  page:\n"
         "    app: web\n"
         "    url: ${PAGE_URL}/order.html\n"
         "  helper:\n"
         "    app: agent\n"
         "    agent:\n"
         "      command: " +
         kFakeAgent +
         " oneshot\n"
         "steps:\n"
         "  - in: page\n"
         "    steps:\n"
         "      - Remember the \"css:#order\" as order_id\n"
         "  - in: helper\n"
         "    steps:\n"
         "      - prompt: Explain order ${captured.order_id}\n"
         "      - assert: " +
         check +
         "\n"
         "  - in: page\n"
         "    steps:\n"
         "      - assert: the page shows Payment received\n";
}

// A web page on a loopback server and an agent surface in one flow: the
// page's value reaches the agent's prompt as a capture, the recorded trace
// keeps the segment's steps beside its agent trace, and the program
// replays the flow in headless Chromium with the model upstream gone. The
// agent block is replayed as the flow file has it now: a changed check is
// judged against the stored conversation.
// No run leaves a segment folder in the temporary directory.
TEST(AgentSurface, AMultiSurfaceFlowRecordsAndReplaysThroughTheProgram) {
  test::HttpServer site(order_site);
  test::TempDir dir;
  test::TempDir tmp;
  test::write_file(dir / "shop.flow.yaml", shop_flow("reply contains paid"));
  // The model and tool variables of the caller's environment stay out.
  std::vector<std::string> env = {"PAGE_URL=" + site.url(""), "TMPDIR=" + tmp.path(), "VORNSTEAD_NO_UPDATE_CHECK=1",
                                  "OPENAI_BASE_URL", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "VORNSTEAD_AGENT_KEY",
                                  "VORNSTEAD_HEADED", "VORNSTEAD_PROGRESS"};
  {
    test::FakeModelServer upstream;
    upstream.push(test::ModelReply::answer("order A-17 is paid"));
    std::vector<std::string> record_env = env;
    record_env.push_back("VORNSTEAD_AGENT_UPSTREAM=" + upstream.url("/v1"));
    test::Ran rec = test::run_program(
        VORNSTEAD_EXE, {"record", "shop.flow.yaml", "--author", "rules", "--headless", "--recording-detail", "off"},
        {.cwd = dir.path(), .env = record_env});
    ASSERT_EQ(rec.code, 0) << rec.out << rec.err;
    auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].body.find("Explain order A-17"), std::string::npos) << seen[0].body;
  }
  const std::string trace = test::slurp(dir / "shop.trace.jsonl");
  // It holds the agent's conversation: private, as an agent trace is.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "shop.trace.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(trace.find(R"("type":"agent_run","params":{"steps":[{"prompt":"Explain order ${captured.order_id}"})"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find(R"("cassette":{"app":"agent")"), std::string::npos) << trace;

  env.push_back("VORNSTEAD_AGENT_UPSTREAM");
  auto run = [&] {
    return test::run_program(VORNSTEAD_EXE, {"run", "shop.flow.yaml", "--headless", "--recording-detail", "off"},
                             {.cwd = dir.path(), .env = env});
  };
  test::Ran passed = run();
  EXPECT_EQ(passed.code, 0) << passed.out << passed.err;
  EXPECT_NE(passed.out.find("PASS: shop and helper"), std::string::npos) << passed.out;

  test::write_file(dir / "shop.flow.yaml", shop_flow("reply contains refunded"));
  test::Ran judged = run();
  EXPECT_EQ(judged.code, 1) << judged.out << judged.err;
  EXPECT_NE(judged.out.find("reply does not contain `refunded`; the agent's final message was `order A-17 is paid`"),
            std::string::npos)
      << judged.out;
  for (const std::string& name : entries(tmp.path()))
    EXPECT_NE(name.rfind(std::string(kSegmentDirPrefix), 0), 0u) << name;
}

}  // namespace
}  // namespace vs::agentflow
