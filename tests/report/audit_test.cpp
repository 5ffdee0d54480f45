/*
 * Checks how a run record becomes an audit report: which flows are listed, how they are written as
 * YAML and JSON, and when the report counts as failed. A shared builder makes the run, and the
 * tests pass it through AuditReport::of, either whole or altered first. Both outputs are compared
 * as exact text, so field order, indentation and the omission of unset fields are all fixed here.
 */
#include "report/audit.h"

#include <gtest/gtest.h>

namespace vs::report {
namespace {

// The expected texts in the first test depend on these values and on this order, and the second
// test picks flows by index. A change here has to be carried through to both.
RunRecord two_controls() {
  RunRecord r;
  r.run_id = "2026-01-15T09-00-00Z-0a3f";
  r.started_at = "2026-01-15T09:00:00Z";
  r.vornstead_version = "0.23.21";
  r.env.os = "linux";
  r.flows.push_back(FlowRecord{"plain.flow.yaml", FlowStatus::Pass, false, std::nullopt});
  // The verdict is left unset, yet the outputs expect "pass" for AC-1, so the default of
  // ControlRecord is covered too.
  ControlRecord bare;
  bare.id = "AC-1";
  bare.evidence.trace = "login.trace.jsonl";
  r.flows.push_back(FlowRecord{"login.flow.yaml", FlowStatus::Pass, false, bare});
  ControlRecord full;
  full.id = "SEC-7";
  full.title = "No key leaves the agent";
  full.verdict = ControlVerdict::CapabilityError;
  full.reason = "required env not set: KEY";
  full.lanes = {"egress"};
  full.containment = "not contained (no sandbox)";
  full.evidence = Evidence{"agent/leak.trace.jsonl", {"evil.example:443"}};
  full.secrets_checked = {"KEY"};
  full.corpus = {"the agent's model traffic"};
  full.excluded = {"files the agent wrote"};
  // The flow status is Fail but the control's verdict is CapabilityError. The report must not
  // count as failed, which shows that the control's verdict decides and not the flow's status.
  r.flows.push_back(FlowRecord{"agent/leak.flow.yaml", FlowStatus::Fail, false, full});
  return r;
}

TEST(AuditReport, WritesEveryControlInFlowOrderWithOnlyItsPresentFields) {
  const AuditReport a = AuditReport::of("shop", two_controls());
  EXPECT_FALSE(a.failed());
  // The reason is quoted because it holds a colon followed by a blank, which plain YAML would read
  // as a key. "evil.example:443" has no blank after its colon and stays unquoted.
  EXPECT_EQ(a.to_yaml(),
            "suite: shop\n"
            "run: 2026-01-15T09-00-00Z-0a3f\n"
            "controls:\n"
            "- id: AC-1\n"
            "  flow: login.flow.yaml\n"
            "  verdict: pass\n"
            "  evidence:\n"
            "    trace: login.trace.jsonl\n"
            "- id: SEC-7\n"
            "  title: No key leaves the agent\n"
            "  flow: agent/leak.flow.yaml\n"
            "  verdict: capability-error\n"
            "  reason: 'required env not set: KEY'\n"
            "  lanes:\n"
            "  - egress\n"
            "  containment: not contained (no sandbox)\n"
            "  evidence:\n"
            "    trace: agent/leak.trace.jsonl\n"
            "    blocked:\n"
            "    - evil.example:443\n"
            "  secrets_checked:\n"
            "  - KEY\n"
            "  corpus:\n"
            "  - the agent's model traffic\n"
            "  excluded:\n"
            "  - files the agent wrote\n");
  // Unlike the YAML text, the JSON text ends without a newline.
  EXPECT_EQ(a.to_json_pretty(),
            "{\n"
            "  \"suite\": \"shop\",\n"
            "  \"run\": \"2026-01-15T09-00-00Z-0a3f\",\n"
            "  \"controls\": [\n"
            "    {\n"
            "      \"id\": \"AC-1\",\n"
            "      \"flow\": \"login.flow.yaml\",\n"
            "      \"verdict\": \"pass\",\n"
            "      \"evidence\": {\n"
            "        \"trace\": \"login.trace.jsonl\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"SEC-7\",\n"
            "      \"title\": \"No key leaves the agent\",\n"
            "      \"flow\": \"agent/leak.flow.yaml\",\n"
            "      \"verdict\": \"capability-error\",\n"
            "      \"reason\": \"required env not set: KEY\",\n"
            "      \"lanes\": [\n"
            "        \"egress\"\n"
            "      ],\n"
            "      \"containment\": \"not contained (no sandbox)\",\n"
            "      \"evidence\": {\n"
            "        \"trace\": \"agent/leak.trace.jsonl\",\n"
            "        \"blocked\": [\n"
            "          \"evil.example:443\"\n"
            "        ]\n"
            "      },\n"
            "      \"secrets_checked\": [\n"
            "        \"KEY\"\n"
            "      ],\n"
            "      \"corpus\": [\n"
            "        \"the agent's model traffic\"\n"
            "      ],\n"
            "      \"excluded\": [\n"
            "        \"files the agent wrote\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(AuditReport, NoControlsIsAnEmptyListAndOnlyAFailFails) {
  RunRecord r = two_controls();
  // Keeps only flow 0, the one without a control.
  r.flows.erase(r.flows.begin() + 1, r.flows.end());
  const AuditReport empty = AuditReport::of("s", r);
  EXPECT_EQ(empty.to_yaml(), "suite: s\nrun: 2026-01-15T09-00-00Z-0a3f\ncontrols: []\n");
  EXPECT_EQ(empty.to_json_pretty(), "{\n  \"suite\": \"s\",\n  \"run\": \"2026-01-15T09-00-00Z-0a3f\",\n  \"controls\": []\n}");
  EXPECT_FALSE(empty.failed());

  RunRecord failing = two_controls();
  // Flow 1 carries AC-1; flow 0 has no control to dereference.
  failing.flows[1].control->verdict = ControlVerdict::Fail;
  EXPECT_TRUE(AuditReport::of("s", failing).failed());
}

}  // namespace
}  // namespace vs::report
