/*
 * Turns one spec step into actions by trying sources in a fixed order, where the first that
 * applies ends the search. `author_actions` asks `try_reuse` first, then handles a blank page,
 * then picks either the model or the grammar from the step's kind, the author mode and whether a
 * client exists. Model calls, including those of `replan_remainder` for a partly done step, get
 * their input from `model_context`, which reads the live screen through the driver. Failures leave
 * as a `RecordError`; those the spec's writer can settle by rewording or configuration are built
 * by `clarification`. The reuse cursor is the state carried from step to step, and it moves only
 * when a whole reuse succeeds.
 */
#include "recorder/authoring.h"

#include <algorithm>
#include <optional>

#include "base/unicode.h"
#include "grammar/resolver.h"
#include "model/clarify.h"
#include "model/grounding.h"
#include "model/scene.h"
#include "recorder/ladder.h"
#include "trace/refs.h"

namespace vs::recorder {

namespace {

using grammar::ResolvedAction;
using K = ResolvedAction::Kind;

// Counts characters, not words: it is passed as `max_chars` to `collapse_words`.
constexpr size_t kScreenWords = 1500;

// Checks that read state only: reused without looking for their element.
bool is_unchecked_assertion(const ResolvedAction& a) {
  // A kind not listed falls to the default, so a new action kind has its element looked up before
  // reuse until it is added here.
  switch (a.kind()) {
    case K::AssertText:
    case K::AssertCaptured:
    case K::AssertCount:
    case K::AssertChecked:
    case K::AssertEnabled:
    case K::AssertAttribute:
    case K::AssertStyle:
    case K::AssertPresence:
    case K::AssertSql:
    case K::AssertApi:
    case K::AssertSpreadsheet: return true;
    default: return false;
  }
}

// The actions of the first matching group of the earlier trace, when every
// one of them still fits the screen; none abandons reuse for this step. A
// step the grammar resolves takes only as many of the group's steps as it
// has actions: adjacent spec steps that read alike leave one group in the
// earlier trace, and each takes its own share of it.
Result<std::optional<grammar::Actions>, RecordError> try_reuse(driver::AppDriver& driver, ReuseCursor& cursor,
                                                               std::string_view intent,
                                                               std::optional<size_t> actions_of_step) {
  auto index = cursor.find(intent);
  if (!index) return std::optional<grammar::Actions>();
  const std::vector<trace::Step>& group = cursor.groups()[*index].steps;
  // With a group of four steps and a spec step of two actions, count is 2 and the other two stay
  // for the next step that reads alike. An unknown or zero action count takes the whole group.
  const size_t count =
      actions_of_step && *actions_of_step > 0 ? std::min(*actions_of_step, group.size()) : group.size();
  grammar::Actions actions;
  for (size_t i = 0; i < count; ++i) {
    const trace::Step& old = group[i];
    auto action = decode_step(old);
    // One step that does not decode drops the whole reuse, even if earlier ones fitted; the cursor
    // has not moved, so nothing needs undoing.
    if (!action) return std::optional<grammar::Actions>();
    if (!is_unchecked_assertion(*action)) {
      // An action without a selector has nothing to look up and is accepted as it is.
      if (auto selector = action_selector(*action)) {
        auto exists = driver.element_exists(*selector);
        // A driver failure ends the authoring with an error, whereas an element that is merely
        // absent only sends the step on to the other routes.
        if (!exists.ok()) return err(RecordError::driver(exists.error()));
        if (!*exists) return std::optional<grammar::Actions>();
      }
    }
    actions.push_back(std::move(*action));
  }
  // Taken only after every action has passed, so an abandoned attempt leaves the group whole.
  cursor.take(*index, count);
  return std::optional<grammar::Actions>(std::move(actions));
}

// The spec's own address wins over the live one; a driver that cannot tell its address gives none
// and does not fail the step.
std::optional<std::string> page_address(AuthoringContext& ctx) {
  if (ctx.spec.url) return *ctx.spec.url;
  auto url = ctx.driver.current_url();
  if (!url.ok()) return std::nullopt;
  return *url;
}

// The model's view of the step: the page inventory (read first), the date,
// the address and the screen words.
Result<model::AuthoringContext, RecordError> model_context(AuthoringContext& ctx, std::string_view app,
                                                           const std::vector<std::string>& completed,
                                                           std::string_view step_text,
                                                           const std::vector<std::string>& captures) {
  // Scene and date are required, so their failure ends the call; the screen words and the address
  // further down are optional and may be none.
  auto scene = ctx.driver.scene();
  if (!scene.ok()) return err(RecordError::driver(scene.error()));
  if (!*scene) return err(RecordError(record_error::NoScene{std::string(app)}));
  auto today = ctx.driver.today();
  if (!today.ok()) return err(RecordError::driver(today.error()));
  model::AuthoringContext m;
  m.flow = ctx.spec.name;
  m.app = std::string(app);
  m.performed = completed;
  m.step = std::string(step_text);
  m.scene = std::move(**scene);
  m.captures = captures;
  m.today = std::move(*today);
  m.screen_text = surface_words(ctx.driver);
  m.url = page_address(ctx);
  m.secrets = ctx.secrets;
  return m;
}

// The inventory of the current screen for a clarification; empty when the
// driver gives none.
std::vector<model::SceneElement> current_scene(AuthoringContext& ctx) {
  auto scene = ctx.driver.scene();
  if (!scene.ok() || !*scene) return {};
  return model::scene_inventory(**scene, ctx.secrets);
}

RecordError clarification(AuthoringContext& ctx, const std::vector<std::string>& completed, std::string_view step,
                          model::ClarifyStage stage, std::string reason, std::optional<std::string> rules_error,
                          std::vector<model::SceneElement> scene) {
  model::Clarification c;
  c.step = std::string(step);
  // Zero-based position of the failing step: with two steps completed the index is 2, the third
  // step.
  c.step_index = completed.size();
  c.completed_steps = completed;
  c.stage = stage;
  // The reason may be plain prose or a structured ambiguity record. A record is turned into a
  // readable sentence and its reference and candidates are also kept as fields; anything else
  // passes through unchanged.
  auto ambiguity = model::read_capture_ambiguity(reason);
  if (ambiguity.ok() && ambiguity->kind == "capture_reference_ambiguity") {
    std::string names;
    for (size_t i = 0; i < ambiguity->candidates.size(); ++i) {
      if (i) names += ", ";
      names += ambiguity->candidates[i];
    }
    c.reason = "remembered-value reference '" + ambiguity->reference + "' is ambiguous; name one of: " + names;
    c.capture_reference = ambiguity->reference;
    c.capture_candidates = ambiguity->candidates;
  } else {
    c.reason = std::move(reason);
  }
  c.rules_error = std::move(rules_error);
  c.scene = std::move(scene);
  c.hint = std::string(kClarifyHint);
  (void)ctx;
  return RecordError::clarify(std::move(c));
}

bool is_address_navigation(const grammar::Actions& actions) {
  // Without this an empty list would pass the loop and count as a navigation.
  if (actions.empty()) return false;
  for (const ResolvedAction& a : actions) {
    const auto* nav = a.get<grammar::action::Navigate>();
    if (!nav) return false;
    // A path such as "/login" has no page to be relative to here, so each navigation needs a full
    // address or a reference that may supply one.
    if (nav->path.find("://") == std::string::npos && !trace::has_refs(nav->path)) return false;
  }
  return true;
}

}  // namespace

std::string collapse_words(std::string_view text, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  bool pending_space = false;
  size_t pos = 0;
  char32_t cp = 0;
  while (chars < max_chars) {
    const size_t start = pos;
    if (!decode_utf8(text, pos, cp)) break;
    if (is_white_space(cp)) {
      // Leading white space sets nothing because the output is still empty, and trailing white
      // space is never written because the blank waits for a following character. For example, " a
      // \n b" gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      // The blank counts towards the limit too, so the cap is checked again before the character
      // after it is added.
      if (++chars == max_chars) break;
    }
    // The replacement character is encoded afresh instead of copied, so whatever bytes decoded to
    // it, the output holds its proper UTF-8 form.
    if (cp == 0xFFFD)
      append_utf8(out, cp);
    else
      out.append(text.substr(start, pos - start));
    ++chars;
  }
  return out;
}

std::optional<std::string> surface_words(driver::AppDriver& driver) {
  auto text = driver.surface_text();
  if (!text.ok()) return std::nullopt;
  std::string words = collapse_words(*text, kScreenWords);
  // A screen with only white space is reported like an unreadable one.
  if (words.empty()) return std::nullopt;
  return words;
}

Result<AuthoredStep, RecordError> author_actions(AuthoringContext& ctx, std::string_view app,
                                                 const std::vector<std::string>& completed,
                                                 const std::vector<std::string>& captures,
                                                 const flow::FlowStep& given, bool& model_used,
                                                 ReuseCursor* cursor) {
  const std::string intent = given.intent();
  const bool rules_step = given.is(flow::FlowStep::Kind::Rules);
  // A rules step is resolved as a plain step with the same text, while `rules_step` keeps it away
  // from both reuse and the model. `intent` still comes from the step as given.
  const flow::FlowStep step = rules_step ? flow::FlowStep::plain(*given.text()) : given;

  // 1. The earlier trace's steps for the same text, when they still fit.
  if (cursor && !rules_step) {
    std::optional<size_t> actions_of_step;
    // A step the grammar cannot resolve leaves the count unset, so `try_reuse` takes the full
    // group.
    if (auto resolved = grammar::resolve_step(app, step); resolved.ok()) actions_of_step = resolved->size();
    auto reused = VS_TRY(try_reuse(ctx.driver, *cursor, intent, actions_of_step));
    if (reused) return AuthoredStep{std::move(*reused), std::nullopt, false, StepAuthoringRoute::Reused};
  }

  // 2. Whether the model may author it.
  bool candidate = !rules_step && step.is(flow::FlowStep::Kind::Plain);
  bool check = false;
  if (step.is(flow::FlowStep::Kind::Assert)) {
    // An assertion the grammar understands stays with the rules in every mode; only a refused one
    // becomes a candidate, and it is then authored as a check, not an act.
    if (!grammar::resolve_step(app, step).ok()) candidate = check = true;
  }

  // 3. A blank page: only a step that names an address can start the flow.
  if (!ctx.spec.url) {
    // If the address cannot be read, the page is not taken for blank and the normal route goes on.
    auto url = ctx.driver.current_url();
    if (url.ok() && *url == "about:blank") {
      if (intent.find("://") != std::string::npos || trace::has_refs(intent)) {
        auto resolved = grammar::resolve_step(app, step);
        // A clear navigation is taken from the grammar even when a model is configured. A step
        // that names an address but does more, or does not resolve, falls through to the route
        // below.
        if (resolved.ok() && is_address_navigation(*resolved))
          return AuthoredStep{std::move(*resolved), std::nullopt, false, StepAuthoringRoute::Rules};
      } else {
        return err(RecordError(record_error::NoPage{intent}));
      }
    }
  }

  // 4. The route.
  const bool use_model = candidate && ctx.mode != Author::Rules && ctx.client != nullptr;
  if (candidate && ctx.mode == Author::Llm && !ctx.client)
    return err(clarification(ctx, completed, intent, model::ClarifyStage::NoModel, std::string(kLlmWithoutModel),
                             std::nullopt, current_scene(ctx)));

  if (!use_model) {
    // True only when no client exists, since a candidate in Auto mode with a client has
    // `use_model` set. An assertion that gets here was already refused by the grammar, so it ends
    // in the clarification, and the fallback warning is left to plain steps.
    const bool fallback = candidate && ctx.mode == Author::Auto;
    auto resolved = grammar::resolve_step(app, step);
    if (!resolved.ok()) {
      if (fallback) {
        std::string rules_error = resolved.error().display();
        return err(clarification(
            ctx, completed, intent, model::ClarifyStage::NoModel,
            "no model backend is configured, and the visible deterministic fallback could not author this step: " +
                rules_error,
            rules_error, current_scene(ctx)));
      }
      return err(RecordError::rules(resolved.error()));
    }
    if (fallback)
      return AuthoredStep{std::move(*resolved), std::string(kFallbackWarning), false, StepAuthoringRoute::Fallback};
    return AuthoredStep{std::move(*resolved), std::nullopt, false, StepAuthoringRoute::Rules};
  }

  // 5. The model, on the live screen.
  model::AuthoringContext m = VS_TRY(model_context(ctx, app, completed, intent, captures));
  auto authored =
      model::author_steps_inner(*ctx.client, m, check ? model::StepPurpose::Check : model::StepPurpose::Act);
  if (!authored.ok()) {
    const model::AgentError& e = authored.error();
    // The model's refusal to author becomes a clarification showing the very scene it was given,
    // not a fresh reading; other agent errors are passed on as they are.
    if (e.kind == model::AgentError::Kind::Authoring)
      return err(clarification(ctx, completed, intent, model::ClarifyStage::Model, e.message, std::nullopt,
                               model::scene_inventory(m.scene, ctx.secrets)));
    return err(RecordError::agent(e));
  }
  // Set only on success and never reset here, so one flag can be passed through a whole recording.
  model_used = true;
  return AuthoredStep{std::move(authored->actions), std::nullopt, authored->continues, StepAuthoringRoute::Llm};
}

Result<std::optional<model::AuthoredSteps>, RecordError> replan_remainder(
    AuthoringContext& ctx, std::string_view app, const std::vector<std::string>& completed,
    std::string_view step_text, const std::vector<std::string>& captures,
    const std::vector<std::string>& performed, std::string_view refusal) {
  // No client means no further actions, the same answer as a finished step, and the driver is not
  // touched.
  if (!ctx.client) return std::optional<model::AuthoredSteps>();
  model::AuthoringContext m = VS_TRY(model_context(ctx, app, completed, step_text, captures));
  model::RemainderProgress progress;
  // `performed` is what was done within this step, apart from `completed`, which goes into the
  // model context as the earlier steps.
  progress.performed = performed;
  progress.refused = std::string(refusal);
  if (auto text = ctx.driver.surface_text(); text.ok()) progress.page_text = collapse_words(*text, kScreenWords);
  auto rest = model::author_remainder(*ctx.client, m, progress);
  if (!rest.ok()) return err(RecordError::agent(rest.error()));
  return std::move(*rest);
}

}  // namespace vs::recorder
