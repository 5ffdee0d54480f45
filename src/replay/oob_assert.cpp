/*
 * Each check builds its probe first, stops if that is refused, then polls with a time limit taken
 * from the expectation. Two outcomes stay apart: an error in the Result is a run error, while a
 * failure text inside the verdict fails the step. Building comes before polling also because the
 * poll masks the values the secret set holds by then. Only the API check has work left after a
 * poll that held.
 */
#include "replay/oob_assert.h"

#include <variant>

#include "driver/oob.h"
#include "replay/polling.h"

namespace vs::replay {
namespace {

// A probe that could not be built: a capture that cannot be substituted
// fails the step; an unset secret cannot be checked at all.
Result<AssertionVerdict, ReplayError> refused(const trace::RefError& e) {
  // Any error other than MissingSecret must be a CaptureError, since std::get throws on a
  // different alternative.
  if (const auto* missing = std::get_if<trace::MissingSecret>(&e)) return err(ReplayError::missing_secret(*missing));
  return AssertionVerdict{std::get<trace::CaptureError>(e).message, {}};
}

// Drops the answer's body, so it suits only checks that hand nothing on.
Result<AssertionVerdict, ReplayError> poll_verdict(const driver::OobProbe& probe, uint64_t timeout_ms,
                                                   const trace::SecretSet& secrets) {
  auto answer = VS_TRY(polling::poll_oob(probe, timeout_ms, secrets));
  return AssertionVerdict{std::move(answer.failure), {}};
}

}  // namespace

Result<AssertionVerdict, ReplayError> check_sql_assertion(const trace::assertion::Sql& a, trace::SecretSet& secrets) {
  auto probe = driver::build_probe(a, secrets);
  if (!probe) return refused(probe.error());
  return poll_verdict(*probe, driver::oob_timeout(a.expect), secrets);
}

Result<AssertionVerdict, ReplayError> check_api_assertion(const trace::assertion::Api& a,
                                                         const trace::CaptureMap& captures, trace::Corpus& corpus,
                                                         std::vector<std::pair<std::string, std::string>>& new_captures,
                                                         trace::SecretSet& secrets) {
  auto probe = driver::build_probe(a, captures, secrets);
  if (!probe) return refused(probe.error());
  auto answer = VS_TRY(polling::poll_oob(*probe, driver::oob_timeout(a.expect), secrets));
  // A failed poll returns before new_captures or corpus is touched.
  if (answer.failure) return AssertionVerdict{std::move(answer.failure), {}};

  AssertionVerdict verdict;
  const driver::CapturePaths paths = driver::capture_paths(a.expect);
  if (!paths.empty()) {
    // The body is copied here, not moved, because the corpus entry below still needs it; a missing
    // body is read as empty text.
    auto captured = driver::capture_json(answer.body ? *answer.body : std::string(), paths);
    if (captured) {
      // Appends without looking for names already present.
      for (auto& pair : *captured) new_captures.push_back(std::move(pair));
    } else {
      verdict.failure = std::move(captured.error());
    }
  }
  // What the application answered is searched by the leak scan even when
  // the capture failed: the body was received all the same.
  if (answer.body) corpus.push_back(trace::CorpusEntry{std::string(kApiBodyLabel), std::move(*answer.body)});
  return verdict;
}

Result<AssertionVerdict, ReplayError> check_spreadsheet_assertion(const trace::assertion::Spreadsheet& a,
                                                                 const trace::CaptureMap& captures,
                                                                 trace::SecretSet& secrets) {
  auto probe = driver::build_probe(a, captures, secrets);
  if (!probe) return refused(probe.error());
  return poll_verdict(*probe, driver::oob_timeout(a.expect), secrets);
}

}  // namespace vs::replay
