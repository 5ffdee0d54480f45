// The egress verdicts: the containment a flow can expect, the warning for
// an allow-list that is not applied, the verdict of assert_no_egress over
// the run's egress log and the lane it leaves, and the blocked
// destinations of a stored trace.
#include "agentflow/egress_verdict.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "specs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace vs;
using namespace vs::agentflow;
using test::agent_flow;
using test::spec_of;
using Code = Failure::Code;

// The tests compare these reasons whole, both alone and inside the longer warning, tag and failure
// texts, so rewording one in the product means changing it here as well.
const std::string kNotEngaged = "flow does not engage egress (no allow_egress or assert_no_egress)";
const std::string kNoPlatform =
    "egress containment is not available on this platform; it is enforced on Linux (seccomp) and in progress on "
    "Windows";
const std::string kUrlService = "a url: service is not contained; vornstead does not own it";

// Plans with an empty secret set. A plan that fails marks the test as failed but does not stop it:
// the caller gets a default Plan and its loop goes on to the next case.
Plan plan_of_spec(const flow::FlowSpec& spec) {
  trace::SecretSet secrets;
  auto p = plan(spec, secrets);
  EXPECT_TRUE(p.ok()) << p.error().text;
  return p.ok() ? std::move(p).value() : Plan{};
}

// The protocol is fixed at tcp, which is why the expected texts below end each destination with
// "(tcp)".
harness::EgressEvent event(std::string destination, uint64_t at_ms) { return {std::move(destination), "tcp", at_ms}; }

TEST(EgressVerdict, ContainmentAndWarning) {
  struct Case {
    std::string yaml;
    std::string reason;
    // Empty when no warning may be given at all, which is not the same as an empty text.
    std::optional<std::string> warning;
  };
  const std::string warned =
      "warning: this flow declares allow_egress (10.0.0.0/8, ${VS_EGRESS_HOST}:443) but egress containment is not "
      "enforced here (" +
      kNoPlatform +
      "), so the allow-list was NOT applied and the agent could reach any destination. Add assert_no_egress to make "
      "this a hard failure instead of a warning.";
  // In the second flow assert_no_egress sits inside a repeat, and that alone does not engage
  // egress. The fourth has both an allow-list and the assertion as a step of its own, so no
  // warning is due: the assertion turns the same condition into a failure.
  const std::vector<Case> cases = {
      {agent_flow("{command: ./a}", "  - prompt: hi\n"), kNotEngaged, {}},
      {agent_flow("{command: ./a}", "  - prompt: hi\n  - repeat: {until: done, max: 2, steps: [assert_no_egress]}\n"),
       kNotEngaged,
       {}},
      {agent_flow("{command: ./a, allow_egress: [10.0.0.0/8, '${VS_EGRESS_HOST}:443']}", "  - prompt: hi\n"),
       kNoPlatform, warned},
      {agent_flow("{command: ./a, allow_egress: [10.0.0.0/8]}", "  - prompt: hi\n  - assert_no_egress\n"),
       kNoPlatform,
       {}},
      {agent_flow("{url: 'http://127.0.0.1:9/run', proxy_port: 9100}", "  - prompt: hi\n  - assert_no_egress\n"),
       kUrlService,
       {}},
  };
  // Declared outside the loop so that it is still in scope when the flow that refers to it is
  // parsed and planned.
  test::ScopedEnv host("VS_EGRESS_HOST", "10.1.1.1");
  for (const auto& c : cases) {
    auto spec = spec_of(c.yaml);
    auto contained = containment(spec);
    EXPECT_FALSE(contained.enforced) << c.yaml;
    EXPECT_EQ(contained.reason, c.reason) << c.yaml;
    EXPECT_EQ(containment_tag(contained), "not contained (" + c.reason + ")");
    EXPECT_EQ(egress_warning(plan_of_spec(spec), contained), c.warning) << c.yaml;
  }
  // No flow above is expected to be enforced, so the other form of the tag is checked on a value
  // built by hand.
  EXPECT_EQ(containment_tag(harness::Containment{true, ""}), "enforced (linux seccomp)");
}

TEST(EgressVerdict, AssertNoEgressOverTheLog) {
  const harness::Containment enforced{true, ""};
  harness::EgressLog noisy;
  noisy.blocked = {event("10.0.0.5:443", 10), event("10.0.0.6:80", 12), event("10.0.0.5:443", 20)};
  harness::EgressLog faulty;
  // Three faults with two distinct texts: the message must count 3 and list 2.
  faulty.faults = {"connect: unknown family", "sendto: no address", "connect: unknown family"};
  // The faulty log has blocked destinations too, so its row also shows that faults are reported
  // ahead of undeclared egress.
  faulty.blocked = noisy.blocked;

  struct Case {
    std::string name;
    std::string yaml;
    std::optional<harness::Containment> reported;  // the run's own containment
    harness::EgressLog log;
    // Empty when the check must pass; only then is `lane` compared.
    std::optional<std::pair<Code, std::string>> failure;
    // An empty lane on a passing row means that nothing is recorded: the flow engages no egress
    // and the log is quiet.
    std::optional<harness::EgressTrace> lane;
  };
  const std::string cmd_assert = agent_flow("{command: ./a}", "  - prompt: hi\n  - assert_no_egress\n");
  const std::vector<Case> cases = {
      {"nothing engaged, quiet log", agent_flow("{command: ./a}", "  - prompt: hi\n"), {}, {}, {}, {}},
      {"nothing engaged, blocked attempts still make a lane",
       agent_flow("{command: ./a}", "  - prompt: hi\n"),
       {},
       noisy,
       {},
       harness::EgressTrace{"not contained (" + kNotEngaged + ")", {}, noisy.blocked}},
      {"allow-list without the assertion passes with its lane",
       agent_flow("{command: ./a, allow_egress: [10.0.0.0/8]}", "  - prompt: hi\n"),
       {},
       {},
       {},
       harness::EgressTrace{"not contained (" + kNoPlatform + ")", {"10.0.0.0/8"}, {}}},
      {"not enforced", cmd_assert, {}, {}, {{Code::EgressNotEnforced,
        "egress containment is not enforced on this platform/driver (" + kNoPlatform +
            "); assert_no_egress cannot certify"}}, {}},
      {"url service",
       agent_flow("{url: 'http://127.0.0.1:9/run', proxy_port: 9100}", "  - prompt: hi\n  - assert_no_egress\n"),
       {},
       {},
       {{Code::EgressNotEnforced,
         "egress containment is not enforced on this platform/driver (" + kUrlService +
             "); assert_no_egress cannot certify"}},
       {}},
      {"the run's own report wins", cmd_assert, harness::Containment::not_contained("probe failed"), {},
       {{Code::EgressNotEnforced,
         "egress containment is not enforced on this platform/driver (probe failed); assert_no_egress cannot certify"}},
       {}},
      {"faults count repeats and list distinct texts", cmd_assert, enforced, faulty,
       {{Code::EgressFaults,
         "egress containment was installed but could not adjudicate 3 trapped syscall(s) (connect: unknown family; "
         "sendto: no address); the run is not contained and assert_no_egress cannot certify"}},
       {}},
      {"undeclared destinations once each", cmd_assert, enforced, noisy,
       {{Code::UndeclaredEgress,
         "undeclared egress attempted: 10.0.0.5:443 (tcp), 10.0.0.6:80 (tcp); declare it in agent.allow_egress or "
         "remove it from the agent"}},
       {}},
      {"enforced and clean", cmd_assert, enforced, {}, {}, harness::EgressTrace{"enforced (linux seccomp)", {}, {}}},
  };
  for (const auto& c : cases) {
    auto spec = spec_of(c.yaml);
    Plan p = plan_of_spec(spec);
    harness::AgentRun run;
    run.containment = c.reported;
    run.egress = c.log;
    auto planned = containment(spec);
    // A run that reports its own containment overrides what the spec predicted; without a report
    // the prediction stands.
    EXPECT_EQ(achieved_tier(run, planned), c.reported ? *c.reported : planned) << c.name;
    auto r = check_egress(p, run, planned);
    if (c.failure) {
      // Fatal, because the lines below read the error, which an ok result does not have. It ends
      // the whole test, so later rows are not tried.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().code, c.failure->first) << c.name;
      EXPECT_EQ(r.error().text, c.failure->second) << c.name;
      // Not enforced and faults both mean that containment could not certify the run, and count as
      // capability failures. Undeclared egress is something the agent did, and does not.
      EXPECT_EQ(r.error().capability(), c.failure->first != Code::UndeclaredEgress) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
      EXPECT_EQ(*r, c.lane) << c.name;
    }
  }
}

TEST(EgressVerdict, BlockedDestinationsOfAStoredTrace) {
  test::TempDir dir;
  harness::AgentTrace t;
  // Written before `egress` is set, so this trace has no lane. The same value is then extended and
  // written twice more, which makes the order of these steps matter.
  ASSERT_TRUE(harness::write_agent_trace(dir / "plain.json", t).ok());
  t.egress = harness::EgressTrace{"not contained (x)", {"10.0.0.0/8"}, {}};
  ASSERT_TRUE(harness::write_agent_trace(dir / "empty.json", t).ok());
  t.egress->blocked = {event("10.0.0.5:443", 1), event("[::1]:80", 2)};
  ASSERT_TRUE(harness::write_agent_trace(dir / "blocked.json", t).ok());
  // The temporary stream closes at the end of the statement, so the content is on disk before it
  // is read below.
  std::ofstream(dir / "web.trace.jsonl") << "{\"type\":\"header\",\"version\":1}\n";

  EXPECT_EQ(egress_blocked(dir / "missing.json"), std::nullopt);
  EXPECT_EQ(egress_blocked(dir / "web.trace.jsonl"), std::nullopt);
  EXPECT_EQ(egress_blocked(dir / "plain.json"), std::nullopt);
  // A lane that blocked nothing gives an empty list, whereas a missing file, another kind of trace
  // or a trace without a lane gives nullopt.
  EXPECT_EQ(egress_blocked(dir / "empty.json"), std::vector<std::string>{});
  EXPECT_EQ(egress_blocked(dir / "blocked.json"), (std::vector<std::string>{"10.0.0.5:443 (tcp)", "[::1]:80 (tcp)"}));
}

TEST(EgressVerdict, HttpHintOnlyForUrlAgents) {
  Plan url = plan_of_spec(spec_of(agent_flow("{url: 'http://127.0.0.1:9/run', proxy_port: 9100}", "  - prompt: hi\n")));
  Plan cmd = plan_of_spec(spec_of(agent_flow("{command: ./a}", "  - prompt: hi\n")));
  // The address in the hint is built from proxy_port (9100), not from the service's own url (port
  // 9).
  EXPECT_EQ(with_http_hint("agent run failed", url),
            "agent run failed\nis the service pointed at http://127.0.0.1:9100/v1?");
  EXPECT_EQ(with_http_hint("agent run failed", cmd), "agent run failed");
}

}  // namespace
