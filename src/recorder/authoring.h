// Where the actions of one spec step come from while recording (its
// authoring route): the steps of an earlier trace that still fit (reused),
// the step grammar (rules), the model on the live screen (llm), or the
// grammar standing in for a model that is not configured (fallback). A step
// that cannot be authored ends the recording with a clarification: the
// step, why, and what the screen offered.
//
// Contract: runs on the recording thread; calls the driver (current_url,
// element_exists, scene, today, surface_text) and the model client from
// that thread only. At most one authoring call per spec step plus the
// client's own single corrective retry; nothing is retried here. The
// context's references must outlive each call. Secret values are masked in
// everything sent to the model and in every clarification.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "driver/app_driver.h"
#include "flow/spec.h"
#include "flow/step.h"
#include "grammar/resolved.h"
#include "model/authoring.h"
#include "model/client.h"
#include "recorder/results.h"
#include "recorder/reuse.h"
#include "trace/leak_scan.h"

namespace vs::recorder {

// The fixed texts of the routes.
inline constexpr std::string_view kLlmWithoutModel =
    "--author llm was requested, but no model backend is configured (run `vornstead config ai` or set "
    "VORNSTEAD_AI_PROVIDER / VORNSTEAD_AI_API_KEY)";
inline constexpr std::string_view kFallbackWarning =
    "no model backend is configured; Author::Auto used deterministic rules for this plain step. Configure a "
    "model for natural-language authoring, use `rules:` for an intentional per-step rule, or `--author rules` "
    "globally";
// The fallback warning said once for several steps (heal).
inline constexpr std::string_view kFallbackStepsWarning =
    "no model backend is configured; Author::Auto used deterministic rules for these plain steps. Configure a "
    "model for natural-language authoring, use `rules:` for an intentional per-step rule, or `--author rules` "
    "globally";
inline constexpr std::string_view kClarifyHint =
    "Describe the intended action or expected result, including which item you mean when several match, then "
    "record again. Natural-language authoring needs a configured model. If required business information is "
    "missing, supply it rather than guessing.";

// What one spec step was authored into.
struct AuthoredStep {
  grammar::Actions actions;
  std::optional<std::string> warning;  // the fallback route's warning only
  bool continues = false;              // the model said more of the step follows
  StepAuthoringRoute route = StepAuthoringRoute::Rules;
};

// What a recording lends the authoring routes.
struct AuthoringContext {
  const flow::FlowSpec& spec;
  driver::AppDriver& driver;
  Author mode = Author::Auto;
  model::ModelClient* client = nullptr;  // none: no model backend configured
  const trace::SecretSet* secrets = nullptr;
};

// Authors one spec step under the app kind `app`. `completed` are the
// intents of the spec steps authored before it, `captures` the capture
// names so far (sorted). Sets `model_used` when the model authored it;
// advances the cursor when it reuses.
Result<AuthoredStep, RecordError> author_actions(AuthoringContext& ctx, std::string_view app,
                                                 const std::vector<std::string>& completed,
                                                 const std::vector<std::string>& captures,
                                                 const flow::FlowStep& step, bool& model_used,
                                                 ReuseCursor* cursor);

// Asks the model how to finish a partly done step: none when nothing
// remains (or there is no model), else the further actions.
Result<std::optional<model::AuthoredSteps>, RecordError> replan_remainder(
    AuthoringContext& ctx, std::string_view app, const std::vector<std::string>& completed,
    std::string_view step_text, const std::vector<std::string>& captures,
    const std::vector<std::string>& performed, std::string_view refusal);

// The visible text with every whitespace run made one blank, trimmed, cut
// to 1500 characters; none when the driver fails or nothing is left.
std::optional<std::string> surface_words(driver::AppDriver& driver);

// Whitespace runs (Unicode) made one blank, trimmed, cut to `max_chars`
// characters.
std::string collapse_words(std::string_view text, size_t max_chars);

}  // namespace vs::recorder
