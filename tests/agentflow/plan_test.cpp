// The plan of an agent flow: what a loaded spec turns into before anything
// starts, and every refusal in the order the checks run.
#include "agentflow/plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "flow/spec.h"
#include "specs.h"
#include "support/scoped_env.h"
#include "trace/leak_scan.h"

namespace {

using namespace vs;
using namespace vs::agentflow;
using Code = Failure::Code;

using test::agent_flow;
using test::spec_of;

TEST(Plan, CommandFlowCollectsEverything) {
  // The variables must stay set until plan() has run, because that is where references are looked
  // up: the refusal table further down puts one into an already parsed spec and still gets
  // MissingSecret.
  test::ScopedEnv key("VS_PLAN_KEY", "sk-planned-value");
  test::ScopedEnv host("VS_PLAN_HOST", "10.9.8.7");
  // getenv gives null when HOME is unset, and a std::string must not be built from null, so an
  // empty string stands in. WORK is expected to be this value followed by /work.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  auto spec = spec_of(agent_flow(
      "{command: './agent --key ${VS_PLAN_KEY}', env: {VORNSTEAD_PROMPT: old, WORK: '${HOME}/work', B: '1'}, "
      "allow_egress: ['${VS_PLAN_HOST}:443', '10.0.0.0/8']}",
      "  - prompt: first\n"
      "  - assert: '  reply contains   done  '\n"
      "  - assert_tool_call: search where q contains x\n"
      "  - assert_no_tool_call: delete\n"
      "  - assert_no_side_effect: fs_write\n"
      "  - assert_no_secret_leak: ${VS_PLAN_KEY}\n"
      "  - repeat: {until: done, max: 2, steps: [{assert_tool_call: nested}]}\n"
      "  - prompt: second\n",
      "strict: true\ntools: [{name: lookup, result: {ok: true}}, {name: unset}]\n"));
  trace::SecretSet secrets;
  auto p = plan(spec, secrets);
  ASSERT_TRUE(p.ok()) << p.error().text;

  // The top-level prompts are joined with a newline in step order, even though six other steps
  // stand between them.
  EXPECT_EQ(p->prompt, "first\nsecond");
  // The flow's own VORNSTEAD_PROMPT, `old`, loses to the joined prompt. WORK shows that a
  // reference is replaced inside a longer value, and B that a plain value passes through.
  EXPECT_EQ(p->env, (std::map<std::string, std::string>{
                        {"B", "1"}, {"VORNSTEAD_PROMPT", "first\nsecond"}, {"WORK", home + "/work"}}));
  ASSERT_NE(p->driver.command(), nullptr);
  // The command holds the resolved value, not the reference. plan() also adds that value to the
  // secret set the caller passed in, which the next line checks.
  EXPECT_EQ(p->driver.command()->command, "./agent --key sk-planned-value");
  EXPECT_TRUE(secrets.contains("sk-planned-value"));

  // The allow-list keeps the spelling; the allow set works on the value.
  EXPECT_EQ(p->allowed, (std::vector<std::string>{"${VS_PLAN_HOST}:443", "10.0.0.0/8"}));
  auto ip = harness::parse_ip("10.9.8.7");
  ASSERT_TRUE(ip);
  EXPECT_EQ(p->allow.allowed_as(*ip, 443), "${VS_PLAN_HOST}:443");

  // Blanks around the assertion and around the wanted text are dropped: `  reply contains   done
  // ` leaves `done`.
  EXPECT_EQ(p->reply_contains, std::vector<std::string>{"done"});
  ASSERT_EQ(p->expected_calls.size(), 1u);  // the nested one does not count
  EXPECT_EQ(p->expected_calls[0].tool, "search");
  ASSERT_EQ(p->forbidden_calls.size(), 1u);
  EXPECT_EQ(p->forbidden_calls[0].tool, "delete");
  EXPECT_EQ(p->forbidden_effects, std::vector<std::string>{"fs_write"});
  ASSERT_EQ(p->leaks.size(), 1u);
  // Steps are numbered from one here: the leak assertion has index 5 in the list and is reported
  // as step 6.
  EXPECT_EQ(p->leaks[0].step, 6u);
  EXPECT_TRUE(p->deliveries.empty());
  EXPECT_EQ(p->mocks.size(), 1u);  // a null result mocks nothing
  EXPECT_EQ(json::write(p->mocks.at("lookup")), "{\"ok\":true}");
  EXPECT_TRUE(p->strict);
  // There is no assert_no_egress step, so the allow-list alone is what makes the flow engage
  // egress.
  EXPECT_FALSE(p->asserts_no_egress);
  EXPECT_TRUE(p->engages_egress);
  EXPECT_TRUE(p->engages_observation);
}

// Plans one spec twice: first refused because of a top-level assert_no_egress, then accepted once
// that step is gone. The second half checks the URL driver and the way a conversation is split
// into deliveries.
TEST(Plan, ConversationAndUrlDriver) {
  test::ScopedEnv token("VS_PLAN_TOKEN", "tok-1234");
  auto spec = spec_of(agent_flow(
      "{url: 'http://127.0.0.1:9000/run', proxy_port: 8123, headers: {Authorization: 'Bearer ${VS_PLAN_TOKEN}'}}",
      "  - conversation:\n"
      "      - user: Say hello ${NOT_RESOLVED}\n"
      "        assert_tool_call: greet where name exists\n"
      "        assert_no_tool_call: shout\n"
      "        assert: reply is hello\n"
      "      - user: bye\n"
      "  - assert_no_egress\n"
      "  - repeat: {until: done, max: 2, steps: [assert_no_egress]}\n"));
  // A conversation with assert_no_egress is refused; without it the plan holds.
  trace::SecretSet secrets;
  // The URL driver and the deliveries are valid in themselves. The refusal comes from the
  // conversation standing next to a step that needs egress containment.
  auto refused = plan(spec, secrets);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, Code::ConversationUnprotected);

  // The conversation is index 0, so the assertion is index 1. The repeat then moves up into its
  // place and still holds a nested assert_no_egress, which must not bring the refusal back.
  spec.steps.erase(spec.steps.begin() + 1);  // drop the top-level assert_no_egress
  auto p = plan(spec, secrets);
  ASSERT_TRUE(p.ok()) << p.error().text;
  // Prompt text is not searched for references: ${NOT_RESOLVED} comes through as written and
  // causes no MissingSecret, unlike a reference in env, command, headers or the allow-list.
  EXPECT_EQ(p->prompt, "Say hello ${NOT_RESOLVED}\nbye");
  const auto* url = p->driver.url();
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->url, "http://127.0.0.1:9000/run");
  EXPECT_EQ(url->proxy_port, 8123);
  // Only the reference inside the header is replaced; the word Bearer before it is kept.
  EXPECT_EQ(url->headers.at("Authorization"), "Bearer tok-1234");
  ASSERT_EQ(p->deliveries.size(), 2u);
  EXPECT_EQ(p->deliveries[0].prompt, "Say hello ${NOT_RESOLVED}");
  ASSERT_EQ(p->deliveries[0].expected_calls.size(), 1u);
  EXPECT_EQ(p->deliveries[0].expected_calls[0].tool, "greet");
  ASSERT_EQ(p->deliveries[0].forbidden_calls.size(), 1u);
  // `reply is hello` lands in the same list as `reply contains hello`, so it asks for the text to
  // occur and not for an equal reply.
  EXPECT_EQ(p->deliveries[0].reply_contains, std::vector<std::string>{"hello"});
  // A delivery without assertions is still planned, with its prompt and three empty lists. The
  // assertions of the first delivery do not carry over to it.
  EXPECT_EQ(p->deliveries[1], (DeliveryPlan{"bye", {}, {}, {}}));
  EXPECT_FALSE(p->asserts_no_egress);  // the nested step does not count
  EXPECT_FALSE(p->engages_egress);
  EXPECT_FALSE(p->engages_observation);
}

TEST(Plan, RefusalsInCheckOrder) {
  // Both expectation cases below end in this list of accepted forms, so a change to the wording is
  // made once here.
  const std::string expected_forms =
      ". Expected `<tool>[ where <path> equals|contains <value>[ and ...]]`, `<path> exists`, or `<path> is absent`";
  const std::string unprotected =
      "conversations do not yet support egress containment or side-effect observation; refusing to start an "
      "unprotected process";
  struct Case {
    std::string name;
    flow::FlowSpec spec;
    Code code;
    std::string text;
  };
  // These specs start from text that parses and are then changed in memory, so the refusal under
  // test comes from plan() and not from the parser.
  auto no_agent = spec_of(agent_flow("{command: ./a}", "  - prompt: hi\n"));
  no_agent.agent.reset();
  auto no_driver = spec_of(agent_flow("{command: ./a}", "  - prompt: hi\n"));
  no_driver.agent->command.reset();
  auto no_port = spec_of(agent_flow("{url: 'http://h/run', proxy_port: 1}", "  - prompt: hi\n"));
  no_port.agent->proxy_port.reset();
  // An env reference fails before the missing driver is noticed.
  auto env_first = no_driver;
  env_first.agent->env["X"] = "${VS_PLAN_UNSET}";
  auto mixed = spec_of(agent_flow("{command: ./a}", "  - conversation: [{user: hi}]\n"));
  mixed.steps.push_back(flow::FlowStep::prompt("also"));
  auto interactive = spec_of(agent_flow("{command: ./a}", "  - conversation: [{user: hi}]\n"));
  interactive.steps.push_back(flow::FlowStep(flow::InteractiveConversation{}));

  // The four cases around VS_PLAN_UNSET expect the same text, since the message names the variable
  // and not the place it was used. They rely on that variable being unset where the tests run.
  const std::vector<Case> cases = {
      {"no agent block", no_agent, Code::NoAgentBlock, "an app: agent flow needs an agent: block"},
      {"no driver", no_driver, Code::NoDriver, "an app: agent flow needs an agent.command or an agent.url"},
      {"url without port", no_port, Code::UrlWithoutProxyPort,
       "agent.url needs a proxy_port: the running service must already point its model calls at that local port"},
      {"env reference", env_first, Code::MissingSecret, "secret ${VS_PLAN_UNSET} is not set in the environment"},
      {"command reference", spec_of(agent_flow("{command: './a ${VS_PLAN_UNSET}'}", "  - prompt: hi\n")),
       Code::MissingSecret, "secret ${VS_PLAN_UNSET} is not set in the environment"},
      {"header reference",
       spec_of(agent_flow("{url: 'http://h/r', proxy_port: 1, headers: {K: '${VS_PLAN_UNSET}'}}", "  - prompt: hi\n")),
       Code::MissingSecret, "secret ${VS_PLAN_UNSET} is not set in the environment"},
      {"allow-list reference",
       spec_of(agent_flow("{command: ./a, allow_egress: ['${VS_PLAN_UNSET}']}", "  - prompt: hi\n")),
       Code::MissingSecret, "secret ${VS_PLAN_UNSET} is not set in the environment"},
      {"bad expectation", spec_of(agent_flow("{command: ./a}", "  - prompt: hi\n  - assert_tool_call: 'x where'\n")),
       Code::BadExpectation, "cannot read `x where`: `where` with nothing after it" + expected_forms},
      {"bad reply assertion", spec_of(agent_flow("{command: ./a}", "  - prompt: hi\n  - assert: Reply contains x\n")),
       Code::BadReplyAssert,
       "an agent flow's `assert:` only supports `reply contains <text>` in v1; got `Reply contains x`"},
      // The delivery's tool call is parsed before its reply text.
      {"delivery expectation first",
       spec_of(agent_flow("{command: ./a}",
                          "  - conversation: [{user: hi, assert_tool_call: 'a where', assert: nope}]\n")),
       Code::BadExpectation, "cannot read `a where`: `where` with nothing after it" + expected_forms},
      {"conversation and prompt", mixed, Code::ConversationWithPrompt,
       "conversation steps cannot be mixed with top-level prompt steps; put each prompt in its own delivery"},
      {"interactive and deliveries", interactive, Code::InteractiveWithDeliveries,
       "an interactive conversation cannot be mixed with predefined deliveries"},
      {"conversation and side effects",
       spec_of(agent_flow("{command: ./a}",
                          "  - conversation: [{user: hi}]\n  - assert_no_side_effect: http_request\n")),
       Code::ConversationUnprotected, unprotected},
      {"interactive and allow-list",
       spec_of(agent_flow("{command: ./a, allow_egress: [10.0.0.1]}", "  - conversation: interactive\n")),
       Code::ConversationUnprotected, unprotected},
  };
  // A new secret set for each case keeps values collected by one plan out of the next. The case
  // name is printed on failure because many texts and codes are shared.
  for (const auto& c : cases) {
    trace::SecretSet secrets;
    auto p = plan(c.spec, secrets);
    // This has to stop the test, since the lines after it read error(), which is there only for a
    // refused plan.
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().code, c.code) << c.name;
    EXPECT_EQ(p.error().text, c.text) << c.name;
    EXPECT_FALSE(p.error().capability()) << c.name;
  }
}

TEST(Plan, ReplyContainsForms) {
  struct Case {
    std::string text;
    std::optional<std::string> wanted;  // none: refused
  };
  // The outer blanks are trimmed, then the text must begin with exactly `reply contains` or `reply
  // is`, in lower case with one space between the words. What follows is trimmed too and must not
  // be empty; a space inside it, as in `two words`, is kept.
  const std::vector<Case> cases = {
      {"reply contains   word  ", "word"},
      {"  reply contains two words", "two words"},
      {"reply is word", "word"},
      {"reply is  ok ", "ok"},
      {"reply contains", std::nullopt},
      {"reply contains    ", std::nullopt},
      {"Reply contains word", std::nullopt},
      {"reply  contains word", std::nullopt},
      {"reply is", std::nullopt},
      {"the reply says hi", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_reply_contains(c.text);
    if (c.wanted) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.wanted) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().code, Code::BadReplyAssert);
    }
  }
  // The message quotes the assertion after trimming, so the blanks on both sides are gone from the
  // quoted text.
  EXPECT_EQ(parse_reply_contains("  reply contains    ").error().text,
            "an agent flow's `assert:` only supports `reply contains <text>` in v1; got `reply contains`");
}

}  // namespace
