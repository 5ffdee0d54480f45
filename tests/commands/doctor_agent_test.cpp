// `vornstead doctor --agent` as a real process: the fake agent reaches the
// probe proxy through the injected base URL and the check passes; the mode
// that ignores the base URL fails the wiring check; the human form prints
// its guidance paragraph followed by the report's verdict or wiring note; a
// command that cannot start is an error.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "codec/json.h"
#include "support/program.h"

namespace vs::commands {
namespace {

using test::Ran;

Ran doctor(std::vector<std::string> args) {
  args.insert(args.begin(), "doctor");
  return test::run_program(VORNSTEAD_EXE, std::move(args));
}

const std::string kAgent = std::string("python3 ") + VS_FAKE_AGENT;

// The probe proxy's address as the human form's first line names it.
std::string proxy_url(const std::string& out) {
  const std::string lead = "proxy listening on ";
  if (out.rfind(lead, 0) != 0) return "";
  return out.substr(lead.size(), out.find('\n') - lead.size());
}

// The names of a JSON report's checks, in order.
std::vector<std::string> check_names(const json::Value& report) {
  std::vector<std::string> names;
  for (const auto& c : report.get("checks")->as_array()) names.push_back(c.get("name")->as_string());
  return names;
}

// The message of the report's check named `name`; empty when it has none.
std::string check_message(const json::Value& report, const std::string& name) {
  for (const auto& c : report.get("checks")->as_array())
    if (c.get("name")->as_string() == name) return c.get("message")->as_string();
  return "";
}

TEST(DoctorAgent, PassesWhenTheAgentReachesTheProxy) {
  Ran r = doctor({"--agent", kAgent + " oneshot", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto report = json::parse(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.substr(0, 39), R"({"area":"agent","pass":true,"checks":[{)");
  const auto& checks = report->get("checks")->as_array();
  EXPECT_EQ(check_names(*report), (std::vector<std::string>{"proxy", "command", "traffic", "exit", "verdict"}));
  EXPECT_EQ(checks[2].get("message")->as_string(), "model requests that reached the proxy: 1");
  // The canned reply answers the agent's own model: it finishes normally.
  EXPECT_EQ(checks[3].get("message")->as_string(), "the agent exited 0");
  EXPECT_EQ(checks[1].get("message")->as_string(), "running: " + kAgent + " oneshot");

  // The human form: the guidance paragraph, then the verdict note.
  Ran human = doctor({"--agent", kAgent + " oneshot"});
  ASSERT_EQ(human.code, 0) << human.out << human.err;
  const std::string url = proxy_url(human.out);
  ASSERT_NE(url, "") << human.out;
  EXPECT_EQ(human.out,
            "proxy listening on " + url + "\n"
            "running: " + kAgent + " oneshot\n"
            "\n"
            "model requests that reached the proxy: 1\n"
            "the agent exited 0\n"
            "\n"
            "At least one client reached the proxy, so recording can capture that traffic.\n"
            "This does NOT prove every model call goes through vornstead: an agent with more\n"
            "than one client can reach the proxy with one and the real provider with another.\n"
            "`record` is the check that settles it - it fails and writes no trace if nothing\n"
            "is captured.\n"
            "At least one client reached the proxy, so recording can capture that traffic. This does NOT prove "
            "every model call goes through vornstead.\n");
}

TEST(DoctorAgent, FailsTheWiringCheckWhenTheBaseUrlIsIgnored) {
  Ran r = doctor({"--agent", kAgent + " ignore", "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  auto report = json::parse(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  EXPECT_FALSE(report->get("pass")->as_bool());
  EXPECT_EQ(check_names(*report),
            (std::vector<std::string>{"proxy", "command", "traffic", "exit", "wiring", "stderr"}));
  EXPECT_EQ(r.out.find("NOTHING reached the proxy. The client is not honouring the base URL vornstead\n"),
            std::string::npos);

  Ran human = doctor({"--agent", kAgent + " ignore"});
  EXPECT_EQ(human.code, 1);
  EXPECT_NE(human.out.find("\nstderr:\nmodel call failed: "), std::string::npos) << human.out;

  // The human form whole, for an agent that makes no model call and says
  // why on standard error: the guidance paragraph, then the wiring note;
  // the agent's words under their heading, then the stderr note.
  const std::string quiet = kAgent + " fail --lines 2 --exit 3";
  Ran none = doctor({"--agent", quiet});
  EXPECT_EQ(none.code, 1) << none.out << none.err;
  const std::string url = proxy_url(none.out);
  ASSERT_NE(url, "") << none.out;
  EXPECT_EQ(none.out,
            "proxy listening on " + url + "\n"
            "running: " + quiet + "\n"
            "\n"
            "model requests that reached the proxy: 0\n"
            "the agent exited 3\n"
            "\n"
            "NOTHING reached the proxy. The client is not honouring the base URL vornstead\n"
            "injected (OPENAI_BASE_URL, OPENAI_API_BASE, OPENAI_BASE, ANTHROPIC_BASE_URL,\n"
            "VORNSTEAD_LLM_PROXY). If it reads a different variable, or builds its base URL\n"
            "from a config object, map it in `agent.env`:\n"
            "\n"
            "    env:\n"
            "      YOUR_VARIABLE: \"${vornstead.proxy_url}\"        # includes /v1\n"
            "      OR:            \"${vornstead.proxy_url_no_v1}\"  # client appends its own\n"
            "\n"
            "If the model call happens in a CHILD process, check that it inherits the\n"
            "environment - that is the usual cause when the command itself looks right.\n"
            "NOTHING reached the proxy. The client is not honouring the base URL vornstead injected "
            "(OPENAI_BASE_URL, OPENAI_API_BASE, OPENAI_BASE, ANTHROPIC_BASE_URL, VORNSTEAD_LLM_PROXY); map it in "
            "`agent.env` via `${vornstead.proxy_url}` or `${vornstead.proxy_url_no_v1}`, and check a "
            "child-process model call inherits the environment.\n"
            "\n"
            "stderr:\n"
            "failure line 1\n"
            "failure line 2\n"
            "failure line 1\n"
            "failure line 2\n");
}

// A client that honours the base URL but calls a path the proxy does not
// serve is told which request came and which calls are served, not that
// nothing arrived.
TEST(DoctorAgent, NamesTheRequestThatReachedTheProxyAndWasNotServed) {
  Ran r = doctor({"--agent", kAgent + " oneshot --path /responses?key=k1", "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  auto report = json::parse(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  EXPECT_EQ(check_names(*report),
            (std::vector<std::string>{"proxy", "command", "traffic", "exit", "wiring", "stderr"}));
  const std::string wiring = check_message(*report, "wiring");
  EXPECT_EQ(wiring.rfind("Requests reached the proxy, but none it serves: POST /v1/responses (answered 404). "
                         "vornstead's model proxy serves OpenAI chat completions (POST /v1/chat/completions) and "
                         "Anthropic messages (POST /v1/messages)",
                         0),
            0u)
      << wiring;
  EXPECT_EQ(r.out.find("NOTHING reached"), std::string::npos);
  EXPECT_EQ(wiring.find("k1"), std::string::npos);
}

TEST(DoctorAgent, StopsAHangingAgentAndRefusesAnUnstartableOne) {
  Ran hung = doctor({"--agent", kAgent + " hang --calls 1", "--timeout", "20", "--json"});
  EXPECT_EQ(hung.code, 0) << hung.out << hung.err;
  EXPECT_NE(hung.out.find("\"name\":\"timeout\""), std::string::npos);
  EXPECT_EQ(hung.out.find("\"name\":\"exit\""), std::string::npos);

  Ran missing = doctor({"--agent", "/nonexistent/agent", "--json"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error: starting the agent (/nonexistent/agent): No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace vs::commands
