// Reports shared by the report tests: the ones the golden files show.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/fixtures.h"
#include "base/fs.h"
#include "report/report.h"
#include "trace/leak_scan.h"
#include "trace/step.h"

namespace vs::report::testing {

// The secret set of a run that resolved nothing: masks nothing.
inline const trace::SecretSet& no_secrets() {
  static const trace::SecretSet none;
  return none;
}

inline trace::Step trace_step(std::string id, std::string intent) {
  trace::Step s;
  s.id = std::move(id);
  s.intent = std::move(intent);
  return s;
}

inline std::string fixture(const std::string& name) {
  auto text = read_file(std::string(VS_FIXTURES) + "/report/" + name);
  return text.ok() ? *text : "<missing fixture " + name + ">";
}

// A failed, degraded run of three steps with a recording: the report of
// full_result.json and full_junit.xml.
inline RunReport invoice_report() {
  RunReport r;
  r.name = "invoice approval";
  r.trace_id = "3f2a9c1e-7d41-4b8e-9a55-0c6e2d1b7f30";
  r.passed = false;
  r.degraded = true;
  r.steps.push_back(StepResult::passed(trace_step("s0001", "open the invoice list"), 12, 1200));
  StepResult failed = StepResult::failed(
      trace_step("s0002", "approve \"INV-7\""), 1215, 300,
      "expected text \"Approved\" but saw \"Pending\"\nat /invoices/7 \xC3\xA9", no_secrets());
  failed.selector_tier = "text_anchor";
  failed.degraded = true;
  r.steps.push_back(std::move(failed));
  r.steps.push_back(StepResult::skipped(trace_step("s0003", "log out")));
  r.duration_ms = 1600;
  evidence::Recording rec;
  rec.frames.push_back({40, "frame-00000040-0123456789abcdef.png"});
  rec.steps.push_back({"s0001", 12, 1212, std::nullopt});
  rec.steps.push_back({"s0002", 1215, 1515, "redaction"});
  rec.gif = "recording.gif";
  r.recording = std::move(rec);
  return r;
}

}  // namespace vs::report::testing
