// Out-of-band assertions during replay: `sql`, `api` and `spreadsheet`
// checks turned into probes with their references filled in, polled until
// they hold or their time is up. An `api` check that holds hands its
// captured values to the run and its response body to the leak scan.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "replay/load_trace.h"
#include "replay/steps.h"
#include "trace/assertion.h"
#include "trace/leak_scan.h"
#include "trace/refs.h"

namespace vs::replay {

// The label under which an API response body joins the leak-scan corpus.
inline constexpr std::string_view kApiBodyLabel = "an assert_api response body";

// Every `${NAME}` value these checks resolve joins `secrets`, the run's set,
// which also masks the probes' failure texts.

// The query and `equals` have their `${NAME}` references resolved (an unset
// one is the run error MissingSecret); no captured value is substituted.
Result<AssertionVerdict, ReplayError> check_sql_assertion(const trace::assertion::Sql& a, trace::SecretSet& secrets);

// URL, headers and body get `${captured.NAME}` (an error fails the step
// before anything is sent) and `${NAME}` (an unset one is a run error). When
// the check holds, the `capture` paths of `expect` are read from the
// response into `new_captures`, and the body joins `corpus`.
Result<AssertionVerdict, ReplayError> check_api_assertion(const trace::assertion::Api& a,
                                                         const trace::CaptureMap& captures, trace::Corpus& corpus,
                                                         std::vector<std::pair<std::string, std::string>>& new_captures,
                                                         trace::SecretSet& secrets);

// The workbook path gets both kinds of reference; the rest is used as
// written.
Result<AssertionVerdict, ReplayError> check_spreadsheet_assertion(const trace::assertion::Spreadsheet& a,
                                                                 const trace::CaptureMap& captures,
                                                                 trace::SecretSet& secrets);

}  // namespace vs::replay
