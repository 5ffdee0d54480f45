// Export of a recorded trace as a Tosca test case (the test-case JSON a
// Tosca migration tool reads as its `file_format: JSON` input).
//
// Only SAP GUI (`sap-com`) and web traces export. Each step becomes at most
// one Tosca action: a keyword action (navigate, start a transaction, send
// keys) or a module action on a GUI element; consecutive actions of the
// same form that share a step intent form one Tosca test step. Steps that
// cannot be expressed are listed, with the reason, instead of exported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "trace/header.h"
#include "trace/step.h"

namespace vs::trace {

struct ToscaExport {
  // {"description", "hash", "name", "steps", "testcasetype"}; every object's
  // keys in ascending byte order. The caller pretty-prints it.
  json::Value test_case;
  // "{id} ({intent}): not exported, {reason}" per left-out step, after the
  // one note on guard and repeat blocks when the trace has any.
  std::vector<std::string> skipped;
};

namespace tosca {

// One exported action before grouping.
struct Exported {
  std::string step_name;
  json::Value action;
  bool keyword = false;
};

// The whole export. The only error is the refusal of an adapter other than
// web or sap-com: "Tosca export supports sap and web traces; this trace uses
// the {} adapter". (`export` itself is a reserved word in C++.)
Result<ToscaExport, std::string> export_trace(const Header& header, const std::vector<Step>& steps);

// One step as an action, or the reason it is not exported.
Result<Exported, std::string> export_step(const Step& step, bool sap, std::string_view app_name,
                                          std::string_view app_url);

// Groups consecutive entries of equal step name and keyword flag and builds
// the test-step objects {"actions", "name", "order"}.
json::Array assemble(const std::vector<Exported>& exported);

// `${captured.X}` → "{B[X]}", any other `${X}` → "{CP[X]}".
std::string tosca_value(std::string_view text);
// An SAP transaction code from a launch URL: "/nva01" → "VA01".
std::string transaction(std::string_view text);
// A link starting with "/" joined to the application URL's origin; any
// other link unchanged.
std::string absolute(std::string_view app_url, std::string_view link);

}  // namespace tosca
}  // namespace vs::trace
