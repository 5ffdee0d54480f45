/*
 * Turns one JSON action authored by a model into resolved actions, or into an error that says why
 * it was refused. ground_one decodes the value, ground_read picks the road by action name
 * (target-free, rule_step or targeted), and check_introduced then compares the result with the
 * step's own text. Refusals come from a table indexed by their code, so enum and table must keep
 * the same order. The caller's RefusedValues is filled by ground_type_text and must live across
 * attempts, because it lets a repeated value through. The text readers at the end supply the word
 * and range matching used on the way.
 */
#include "model/grounding.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "codec/describe.h"
#include "flow/step.h"
#include "grammar/resolver.h"
#include "model/scene.h"
#include "trace/refs.h"

namespace vs::codec {

// The JSON layout of an authored action. Most members are needed by a few actions only, so they
// are optional here, and the ground_ function of the action refuses a missing one with a message
// that names it. target and negate are plain members, read below without a presence test.
template <>
struct Record<model::AuthoredAction> {
  using T = model::AuthoredAction;
  static constexpr std::string_view name = "AuthoredAction";
  static constexpr auto fields = std::tuple{
      field("action", &T::action),
      field("evidence", &T::evidence).opt(),
      field("target", &T::target).def().also("target_css"),
      field("text", &T::text).opt(),
      field("expected", &T::expected).opt(),
      field("contains", &T::contains).opt(),
      field("negate", &T::negate).def(),
      field("checked", &T::checked).opt(),
      field("present", &T::present).opt(),
      field("count", &T::count).opt(),
      field("name", &T::name).opt(),
      field("capture", &T::capture).opt(),
      field("step", &T::step).opt(),
      field("onto", &T::onto).opt(),
      field("values", &T::values).opt(),
      field("x_pct", &T::x_pct).opt(),
      field("y_pct", &T::y_pct).opt(),
      field("to_px", &T::to_px).opt(),
      field("key", &T::key).opt()};
};

// This layout is used in both directions: CaptureAmbiguity::reason writes it and
// read_capture_ambiguity reads it back, so a renamed field changes both.
template <>
struct Record<model::CaptureAmbiguity> {
  using T = model::CaptureAmbiguity;
  static constexpr std::string_view name = "CaptureAmbiguity";
  static constexpr auto fields =
      std::tuple{field("kind", &T::kind), field("reference", &T::reference),
                 field("candidates", &T::candidates)};
};

}  // namespace vs::codec

namespace vs::model {

using grammar::Actions;
using grammar::ResolvedAction;
using grammar::Target;
namespace act = grammar::action;

namespace {

// Every refusal text of grounding, by its code.
struct RefusalText {
  // Must equal the row's index in kRefusals, since refuse finds the row by position and does not
  // search for the code.
  Refusal code;
  std::string_view text;
};
// The {} marks of a text are filled in order from the arguments given to refuse. A changed text
// must keep the number and order of its marks in step with the callers: OutsideStatedRange, for
// one, gets the target token, the page's rule and the typed text, in that order.
constexpr RefusalText kRefusals[] = {
    {Refusal::Other, "{}"},
    {Refusal::NotAnAction, "reply is not a valid action: {}"},
    {Refusal::StepCompleteTooEarly,
     "step_complete is valid only when you are asked to CONTINUE a step that is partway done; a "
     "first reply must author the actions the step needs"},
    {Refusal::RuleStepNeedsStep, "rule_step needs a non-empty 'step'"},
    {Refusal::RuleStepRejected, "rule_step was rejected: {}"},
    {Refusal::RuleStepNoActions, "rule_step resolved to no actions"},
    {Refusal::RuleStepTargetlessTyping,
     "rule_step cannot use targetless typing; choose a listed field target"},
    {Refusal::RuleStepTargetNotListed,
     "rule_step target '{}' is not one of the listed scene targets"},
    {Refusal::RuleStepTargetNotActionable, "rule_step target '{}' is readable but not actionable"},
    {Refusal::RuleStepTypesCapture, "rule_step cannot type a capture reference; use type_captured"},
    {Refusal::RuleStepDrag,
     "rule_step cannot smuggle a drag past the spec's adjacent-assertion check; use the grounded "
     "drag action for a human step beginning with 'Drag'"},
    {Refusal::PressKeyNeedsKey, "press_key needs a non-empty 'key'"},
    {Refusal::AmbiguityNeedsCaptures,
     "capture_ambiguity needs at least two remembered captures in scope"},
    {Refusal::SurfaceOnlyForAssertText, "'surface' is only a valid target for assert_text"},
    {Refusal::ListedTargetMalformed, "listed target '{}' is not a well-formed token"},
    {Refusal::TargetNotListed, "target '{}' is not one of the listed elements"},
    {Refusal::NotActionable, "{} target is readable but not actionable"},
    {Refusal::ClickAtNeedsX, "click_at needs 'x_pct' from 0 through 100"},
    {Refusal::ClickAtNeedsY, "click_at needs 'y_pct' from 0 through 100"},
    {Refusal::TypeTextNeedsText, "type_text needs a non-empty 'text'"},
    {Refusal::TypeTextCaptureReference,
     "type_text cannot contain a capture reference; use type_captured"},
    {Refusal::OutsideStatedRange,
     "the page says of {}: {}. '{}' is outside that - choose a value it will accept, or repeat "
     "this one if you mean it"},
    {Refusal::TypeCapturedNeedsCapture,
     "type_captured needs a safe 'capture' matching [a-z][a-z0-9_]*"},
    {Refusal::CaptureNotInScope, "capture '{}' is not one of the remembered captures in scope"},
    {Refusal::StepNamesOtherCapture, "the step names capture '{}', not '{}'"},
    {Refusal::SelectOptionNeedsText, "select_option needs a non-empty 'text'"},
    {Refusal::SelectOptionsNeedValues, "select_options needs a non-empty 'values' array"},
    {Refusal::SetCheckedNeedsChecked, "set_checked needs boolean checked"},
    {Refusal::DragSourceNotActionable, "drag source is readable but not actionable"},
    {Refusal::DragNeedsOnto, "drag needs a non-empty 'onto' target"},
    {Refusal::DragOntoNotListed, "drag target '{}' is not one of the listed elements"},
    {Refusal::DragOntoNotActionable, "drag destination is readable but not actionable"},
    {Refusal::DragOntoMalformed, "listed drag target '{}' is not a well-formed token"},
    {Refusal::ScrollCollection,
     "cannot scroll a collection; choose an individual cell with scroll_into_view or a scroll "
     "container with scroll"},
    {Refusal::ScrollNeedsOffset, "scroll needs a 'to_px' offset"},
    {Refusal::ScrollIntoViewOffset, "scroll_into_view does not accept to_px"},
    {Refusal::CaptureNeedsName, "capture_text needs a safe 'name' matching [a-z][a-z0-9_]*"},
    {Refusal::CaptureAlreadyInScope, "capture '{}' is already in scope; choose a distinct name"},
    {Refusal::AssertTextNeedsExpected, "assert_text needs a non-empty 'expected'"},
    {Refusal::AssertCountNeedsCollection,
     "assert_count requires a listed collection target; do not count an unrelated control as "
     "evidence of an empty list"},
    {Refusal::AssertCountNeedsCount, "assert_count needs integer count"},
    {Refusal::AssertCheckedNeedsChecked, "assert_checked needs boolean checked"},
    {Refusal::AssertVisibleNeedsPresent, "assert_visible needs boolean present"},
    {Refusal::UnknownAction, "unknown action '{}'"},
    {Refusal::IntroducedReference,
     "the reply uses the reference {} that the step does not contain; use only the values the "
     "step itself names"},
    {Refusal::IntroducedUploadPath,
     "the reply uploads '{}', a file the step does not name; upload only the file the step "
     "names"},
    {Refusal::ReplyNotJson, "reply is not valid JSON: {}"},
    {Refusal::ActionsNotArray, "'actions' must be an array of action objects"},
    {Refusal::ReplyNotActions, "reply must be an action object or an array of them, not {}"},
    {Refusal::ReplyEmpty, "reply authored no action; a step must do something"},
    {Refusal::ReplyTooLong, "reply authored {} actions for one step; the bound is {}"},
    {Refusal::CheckNotReadOnly,
     "a check must contain only read-only assertions, without actions or continuation"},
};

// Runs at compile time through the static_assert below, so a row put in the wrong place stops the
// build instead of giving a refusal the text of its neighbour.
constexpr bool refusal_table_in_order() {
  for (size_t i = 0; i < std::size(kRefusals); ++i)
    if (static_cast<size_t>(kRefusals[i].code) != i) return false;
  return true;
}
static_assert(refusal_table_in_order(), "one row per Refusal, in declaration order");
// The order check alone would pass a table whose last rows are missing, since the remaining rows
// still sit at their own index. This ties the size to the last enumerator; a Refusal declared
// after CheckNotReadOnly must take its place here.
static_assert(static_cast<size_t>(Refusal::CheckNotReadOnly) + 1 == std::size(kRefusals));

constexpr std::string_view kPreviousStepIncomplete =
    "the previous step left a problem behind; the page reports: {}";
// The position counts from one, as in "action 2 of 3 was rejected: ...".
constexpr std::string_view kRejectedAt = "action {} of {} was rejected: {}";
// The report used when previous_step_incomplete arrives without evidence.
constexpr std::string_view kOutstandingProblem = "the page reports an outstanding problem";
// The opening of a capture reference without its closing brace. Searching for it finds a reference
// to any capture name; ground_type_captured appends the name and the brace.
constexpr std::string_view kCapturedPrefix = "${captured.";

// The pronouns that may point at a remembered value, tested in this order.
constexpr std::string_view kPronouns[] = {" it ",         " that ",       " this ",
                                          " them ",       " that value ", " this value ",
                                          " the value ",  " remembered value ",
                                          " same value "};

// Indexes the table without a bounds test, relying on the two assertions above. The number of
// arguments must match the marks in the text of that code.
GroundingError refuse(Refusal code, std::initializer_list<std::string_view> args = {}) {
  return GroundingError::rejected(fmt(kRefusals[static_cast<size_t>(code)].text, args), code);
}

bool contains_text(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The blank at each end lets a search for a blank-enclosed word also match the first and the last
// word. "Type it." becomes " type it ", in which " it " is found, while "edit" does not contain
// it.
std::string padded(std::string_view text) { return " " + normalized_words(text) + " "; }

// ----------------------------------------------------------- values a reply brings in

// Calls f with every text of a JSON value, object keys included.
template <class F>
void each_json_text(const json::Value& v, F& f) {
  // Numbers, booleans and null carry no text and pass through without a call.
  if (v.is_string()) f(v.as_string());
  if (v.is_array())
    for (const auto& e : v.as_array()) each_json_text(e, f);
  if (v.is_object())
    for (const auto& [k, e] : v.as_object()) {
      // A reference can stand in an object key just as in a value, so keys are handed over too.
      f(k);
      each_json_text(e, f);
    }
}

// Calls f with every text an action carries that a run later expands or
// uses as a value: typed texts, expected texts, addresses, queries, paths,
// dialog answers, request parts. Targets and labels are the screen's own
// words and are not expanded, so they are left out.
template <class F>
void each_value_text(const ResolvedAction& a, F&& f) {
  // These helpers adapt each member shape (plain, optional, list, map, JSON value, dialog) to f,
  // so that a branch below is just a list of the members that count.
  auto text = [&](const std::string& s) { f(s); };
  auto opt = [&](const std::optional<std::string>& s) {
    if (s) f(*s);
  };
  auto list = [&](const std::vector<std::string>& l) {
    for (const auto& s : l) f(s);
  };
  auto map = [&](const std::map<std::string, std::string>& m) {
    for (const auto& [k, v] : m) {
      f(k);
      f(v);
    }
  };
  auto value = [&](const json::Value& v) { each_json_text(v, f); };
  auto dialog = [&](const std::optional<trace::Dialog>& d) {
    if (!d) return;
    opt(d->message);
    opt(d->reply);
  };
  // A form without a branch contributes nothing. When a form is added that carries a text a run
  // expands, it needs a branch here, otherwise check_introduced does not see the references in it.
  std::visit(
      [&](const auto& x) {
        using A = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<A, act::Press> || std::is_same_v<A, act::ContextClick> ||
                      std::is_same_v<A, act::DoubleClick> || std::is_same_v<A, act::Hover>) {
          // The label of a press is left out; the message and reply of its dialog are the texts
          // that count.
          dialog(x.dialog);
        } else if constexpr (std::is_same_v<A, act::TypeText> ||
                             std::is_same_v<A, act::TypeFocused>) {
          text(x.text);
        } else if constexpr (std::is_same_v<A, act::Upload> || std::is_same_v<A, act::Navigate>) {
          text(x.path);
        } else if constexpr (std::is_same_v<A, act::AssertScreenshot>) {
          text(x.name);
          list(x.masks);
        } else if constexpr (std::is_same_v<A, act::SelectOptions>) {
          list(x.values);
        } else if constexpr (std::is_same_v<A, act::Capture> ||
                             std::is_same_v<A, act::CaptureDownload> ||
                             std::is_same_v<A, act::AssertCaptured>) {
          text(x.name);
        } else if constexpr (std::is_same_v<A, act::PressKey>) {
          text(x.key);
        } else if constexpr (std::is_same_v<A, act::AssertText>) {
          text(x.expected);
        } else if constexpr (std::is_same_v<A, act::AssertAttribute>) {
          text(x.name);
          text(x.check.value);
        } else if constexpr (std::is_same_v<A, act::AssertStyle>) {
          text(x.prop);
          text(x.value);
        } else if constexpr (std::is_same_v<A, act::AssertSql>) {
          text(x.connection);
          text(x.query);
          opt(x.equals);
        } else if constexpr (std::is_same_v<A, act::AssertApi>) {
          text(x.method);
          text(x.url);
          map(x.headers);
          if (x.body) value(*x.body);
          opt(x.body_contains);
          opt(x.body_json);
          if (x.equals) value(*x.equals);
          opt(x.header);
          opt(x.header_equals);
          opt(x.header_contains);
          // Both the names and the expressions of the capture map are handed over.
          map(x.capture);
        } else if constexpr (std::is_same_v<A, act::AssertSpreadsheet>) {
          text(x.path);
          opt(x.sheet);
          opt(x.at);
          opt(x.column);
          opt(x.row_contains);
          opt(x.equals);
          opt(x.contains);
        }
      },
      a.form);
}

// The characters that continue a path for step_names_path. A blank, a quote, a comma or a bracket
// is not among them and so marks the edge of a path.
bool path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == '/' || c == '\\' || c == '~';
}

// Whether the step names `path` as a whole word: the occurrence is not part
// of a longer path ("a.pdf" is not named by "data.pdf"); a full stop right
// after it ends a sentence.
bool step_names_path(std::string_view step, std::string_view path) {
  // An empty path names no file, so there is nothing the step would have to mention.
  if (path.empty()) return true;
  // The search moves on by one character after a rejected occurrence, because a later one may
  // still stand alone: in "replace data.pdf with a.pdf" the first hit for "a.pdf" lies inside
  // "data.pdf" and the second one counts.
  for (size_t at = step.find(path); at != std::string_view::npos;
       at = step.find(path, at + 1)) {
    if (at > 0 && path_char(step[at - 1])) continue;
    const size_t end = at + path.size();
    // A path character after the hit normally means a longer path. In "Upload a.pdf." the full
    // stop ends the text and the path is accepted; in "a.pdf.bak" the stop is followed by "b", so
    // this occurrence is skipped.
    if (end < step.size() && path_char(step[end])) {
      const bool sentence_end =
          step[end] == '.' && (end + 1 == step.size() || !path_char(step[end + 1]));
      if (!sentence_end) continue;
    }
    return true;
  }
  return false;
}

// A reply may bring in no `${NAME}` reference and no upload path that the
// step's own text does not hold: the model must not reach secrets or files
// the author did not name.
std::optional<GroundingError> check_introduced(const Actions& actions, std::string_view step) {
  // Collected once for the whole reply. The names are views into step, which outlives this call.
  const std::vector<std::string_view> step_refs = trace::ref_names(step);
  for (const ResolvedAction& a : actions) {
    std::optional<GroundingError> bad;
    // The visit cannot be stopped from inside the callback, so once a refusal is set the remaining
    // texts are passed over. This keeps the first offending reference as the one reported.
    each_value_text(a, [&](std::string_view text) {
      if (bad) return;
      for (std::string_view name : trace::ref_names(text)) {
        if (std::find(step_refs.begin(), step_refs.end(), name) != step_refs.end()) continue;
        // ref_names yields bare names, so the reference is put together again for the message:
        // USER is shown as ${USER}.
        bad = refuse(Refusal::IntroducedReference, {"${" + std::string(name) + "}"});
        return;
      }
    });
    if (bad) return bad;
    // The path has already been searched for references above; here the path as a whole must be a
    // word of the step.
    if (const auto* up = a.get<act::Upload>(); up && !step_names_path(step, up->path))
      return refuse(Refusal::IntroducedUploadPath, {up->path});
  }
  return std::nullopt;
}

// ----------------------------------------------------------- rule_step

enum class TargetUse { None, Reading, Acting };

// Chooses the target tests of validate_rule_action. Reading needs a listed target, Acting needs
// one that is also actionable, and None skips both tests. A new kind that acts on a target must
// therefore be added to the switch, or its target goes unchecked.
TargetUse use_of(ResolvedAction::Kind k) {
  using K = ResolvedAction::Kind;
  // Comes before the switch, so the assertions named in is_read_only_assertion need no cases of
  // their own.
  if (k == K::Capture || is_read_only_assertion(k)) return TargetUse::Reading;
  switch (k) {
    case K::Press:
    case K::ContextClick:
    case K::DoubleClick:
    case K::Hover:
    case K::TypeText:
    case K::Upload:
    case K::SelectOptions:
    case K::Clear:
    case K::ClickAt:
    case K::SetChecked:
    case K::Drag:
    case K::Scroll: return TargetUse::Acting;
    default: return TargetUse::None;
  }
}

// The pointers lead into the action passed in and are valid only while it lives unmoved. A drag
// yields both of its ends, so each is tested; an action without a target yields an empty list, and
// the caller's loop does nothing.
std::vector<const Target*> targets_of(const ResolvedAction& a) {
  if (const auto* d = a.get<act::Drag>()) return {&d->target, &d->onto};
  if (const Target* t = a.target()) return {t};
  return {};
}

// The tokens of the scene turned into targets. A resolved rule carries Target values and not
// tokens, so the comparison has to be made between targets.
struct RuleScope {
  // The targets the reply was allowed to name, from the caller's list.
  std::vector<Target> listed;
  // The targets a step may act on, taken from the scene and not from the list, so an acting step
  // must be found in both vectors.
  std::vector<Target> actionable;
};

// A token that the scene cannot turn into a target is dropped without an error. A rule that names
// it is then refused as not listed, or as not actionable.
RuleScope rule_scope(const Scene& scene, const std::vector<std::string>& listed) {
  RuleScope s;
  for (const std::string& token : listed)
    if (auto t = scene.target(token)) s.listed.push_back(std::move(*t));
  for (const std::string& token : scene.actionable_tokens())
    if (auto t = scene.target(token)) s.actionable.push_back(std::move(*t));
  return s;
}

bool holds(const std::vector<Target>& targets, const Target& t) {
  return std::find(targets.begin(), targets.end(), t) != targets.end();
}

// Holds one action from the rule grammar to the limits that directly authored actions meet in
// ground_targeted. The tests run in a fixed order and the first that fails gives the refusal.
std::optional<GroundingError> validate_rule_action(const ResolvedAction& a, const RuleScope& scope,
                                                   const std::vector<std::string>& captures) {
  // Must come before the target tests: use_of gives None for this kind, so typing without a target
  // would pass them untouched.
  if (a.kind() == ResolvedAction::Kind::TypeFocused)
    return refuse(Refusal::RuleStepTargetlessTyping);
  const TargetUse use = use_of(a.kind());
  if (use != TargetUse::None) {
    for (const Target* t : targets_of(a)) {
      // The whole surface has no entry to be listed under, so it is excused from the first test.
      // It is not excused from the second: a check may read the surface, but a press on it still
      // needs it among the actionable targets.
      const bool surface = t->kind() == Target::Kind::Surface;
      if (!surface && !holds(scope.listed, *t))
        return refuse(Refusal::RuleStepTargetNotListed, {grammar::debug_text(*t)});
      if (use == TargetUse::Acting && !holds(scope.actionable, *t))
        return refuse(Refusal::RuleStepTargetNotActionable, {grammar::debug_text(*t)});
    }
  }
  // Typing a remembered value has to go through type_captured, where the scope and the wording of
  // the step are checked.
  if (const auto* tt = a.get<act::TypeText>(); tt && tt->text.find(kCapturedPrefix) != std::string::npos)
    return refuse(Refusal::RuleStepTypesCapture);
  // Stands after the target tests, so a drag with an unlisted end is refused for that end first; a
  // drag with two good ends is refused here.
  if (a.kind() == ResolvedAction::Kind::Drag) return refuse(Refusal::RuleStepDrag);
  if (const auto* c = a.get<act::Capture>(); c && contains_text(captures, c->name))
    return refuse(Refusal::CaptureAlreadyInScope, {c->name});
  return std::nullopt;
}

// Resolves the sentence in the action's step member with the rule grammar and validates each
// action that comes out. One bad action refuses the whole sentence, so the caller gets either the
// full sequence or none of it.
GroundingResult<Actions> ground_rule_step(const AuthoredAction& a, const Scene& scene,
                                          const std::vector<std::string>& listed,
                                          std::string_view app,
                                          const std::vector<std::string>& captures) {
  if (!a.step || is_blank(*a.step)) return err(refuse(Refusal::RuleStepNeedsStep));
  auto resolved = grammar::resolve_step(app, flow::FlowStep::plain(*a.step));
  if (!resolved.ok()) return err(refuse(Refusal::RuleStepRejected, {resolved.error().display()}));
  // A sentence can resolve without an error and still yield nothing to do, which would otherwise
  // count as a successful grounding.
  if (resolved->empty()) return err(refuse(Refusal::RuleStepNoActions));
  // Built once, since each action of the sentence is tested against the same scene.
  const RuleScope scope = rule_scope(scene, listed);
  for (const ResolvedAction& r : *resolved)
    if (auto bad = validate_rule_action(r, scope, captures)) return err(std::move(*bad));
  return std::move(resolved).value();
}

// ----------------------------------------------------------- captures

// Whether `type_captured` may type `name` for this step: with two or more
// captures in scope the step must point at exactly that one.
std::optional<GroundingError> check_capture_reference(std::string_view name, std::string_view step,
                                                      const std::vector<std::string>& captures) {
  // With a single capture in scope the step cannot mean another one. The caller has already
  // checked that name is in scope.
  if (captures.size() < 2) return std::nullopt;
  auto ambiguous = [&](std::vector<std::string> candidates) {
    return GroundingError::capture_ambiguity(
        CaptureAmbiguity::make(std::string(step), std::move(candidates)));
  };
  // A pronoun outweighs a name: with code and total in scope, "Type it into the code field" is
  // ambiguous between both, although code is mentioned.
  if (has_capture_pronoun(step)) return ambiguous(captures);
  std::vector<std::string> mentioned = mentioned_captures(step, captures);
  // A step that names no capture leaves the whole scope as candidates, while one that names
  // several narrows the candidates to those.
  if (mentioned.empty()) return ambiguous(captures);
  if (mentioned.size() >= 2) return ambiguous(std::move(mentioned));
  // Exactly one capture is mentioned here. For "Type the code" with code and total in scope, the
  // name code passes and total is refused with both names in the message.
  if (mentioned[0] == name) return std::nullopt;
  return refuse(Refusal::StepNamesOtherCapture, {mentioned[0], name});
}

// ----------------------------------------------------------- targeted actions

bool in_percent_range(const std::optional<double>& v) {
  // Takes both ends, 0 and 100. An absent value, a NaN and an infinity all fail, so a caller may
  // dereference the optional once this holds.
  return v && std::isfinite(*v) && *v >= 0.0 && *v <= 100.0;
}

// The target a targeted action names: the whole surface (for assert_text
// only), a listed token or a listed `css:` selector.
GroundingResult<Target> resolve_listed_target(const std::string& t, const std::string& name,
                                              const Scene& scene,
                                              const std::vector<std::string>& listed) {
  // "body" means the surface for assert_text alone; under another action it is looked up in the
  // list like any token. "surface" is refused for other actions even if the list holds it.
  if (t == "surface" || (t == "body" && name == "assert_text")) {
    if (name != "assert_text") return err(refuse(Refusal::SurfaceOnlyForAssertText));
    return Target::surface();
  }
  if (contains_text(listed, t)) {
    // Being listed does not prove that the token parses, so a failed lookup gets a refusal of its
    // own.
    auto found = scene.target(t);
    if (!found) return err(refuse(Refusal::ListedTargetMalformed, {t}));
    return std::move(*found);
  }
  // Accepts a selector written without its prefix: ".total" matches a listed "css:.total" and
  // becomes a css target for ".total".
  if (contains_text(listed, "css:" + t)) return Target::css(t);
  return err(refuse(Refusal::TargetNotListed, {t}));
}

// One targeted action being grounded: the reply, what it is checked
// against, its trimmed target token and the target that token names.
struct Targeted {
  // The reference members borrow from ground_targeted and its caller, so a Targeted must not
  // outlive that call.
  const AuthoredAction& a;
  const Scene& scene;
  const std::vector<std::string>& listed;
  std::string_view step;
  const std::vector<std::string>& captures;
  // The trimmed text, which stays valid after target has been moved away. Labels, rules and
  // actionability are looked up by it.
  const std::string& token;
  // Moved into the resolved action by the ground_ functions, so it can be used once, after the
  // last test that may refuse.
  Target target;

  // Whether the target token is one the scene lets a step act on.
  bool actionable() const { return scene.token_is_actionable(token); }
  // The scene's label of a token, empty when it has none.
  std::string label(std::string_view t) const { return scene.label(t).value_or(""); }
  // The wait of a check, from the step's wording.
  uint64_t timeout() const { return grammar::timeout_ms_for_intent(step); }
};

// One resolved action as the whole grounding.
Actions one(ResolvedAction r) { return Actions{std::move(r)}; }

// click and double_click: a press on an actionable target.
GroundingResult<Actions> ground_click(Targeted& g) {
  // Tested before anything is moved, so a refused click leaves g whole.
  if (!g.actionable()) return err(refuse(Refusal::NotActionable, {"click"}));
  if (g.a.action == "click") return one(act::Press{std::move(g.target), g.label(g.token), std::nullopt});
  return one(act::DoubleClick{std::move(g.target), g.label(g.token), std::nullopt});
}

// click_at: a press at a point given in percent of the target's box.
GroundingResult<Actions> ground_click_at(Targeted& g) {
  if (!g.actionable()) return err(refuse(Refusal::NotActionable, {"click_at"}));
  // Each coordinate has its own refusal so the reply can be corrected one member at a time; with
  // both wrong, x is reported.
  if (!in_percent_range(g.a.x_pct)) return err(refuse(Refusal::ClickAtNeedsX));
  if (!in_percent_range(g.a.y_pct)) return err(refuse(Refusal::ClickAtNeedsY));
  return one(act::ClickAt{std::move(g.target), *g.a.x_pct, *g.a.y_pct});
}

// type_text: a literal text typed into an actionable field, within the
// range the page states for it.
GroundingResult<Actions> ground_type_text(Targeted& g, RefusedValues& refused) {
  const AuthoredAction& a = g.a;
  if (!a.text || a.text->empty()) return err(refuse(Refusal::TypeTextNeedsText));
  // A reference typed here would go round the scope and wording checks of ground_type_captured, so
  // the refusal sends the model there.
  if (a.text->find(kCapturedPrefix) != std::string::npos)
    return err(refuse(Refusal::TypeTextCaptureReference));
  if (!g.actionable()) return err(refuse(Refusal::NotActionable, {"type_text"}));
  // The range the page states for the field; a value the model repeats
  // after one refusal is typed.
  std::pair<std::string, std::string> pair{g.token, *a.text};
  // The key is the token together with the exact text. Repeating "150" for the same field skips
  // the range test, whereas "151", or "150" for another field, is tested afresh.
  if (!refused.contains(pair)) {
    // Each step needs the one before it: a rule for the field, a range in that rule, a number in
    // the text. If one is missing there is nothing to compare and the text is typed as given.
    auto rule = g.scene.rule(g.token);
    auto range = rule ? stated_range(*rule) : std::nullopt;
    auto number = range ? parse_f64(trim(*a.text)) : std::nullopt;
    // For the rule "between 1 and 100", the texts "1" and "100" pass and "150" is refused.
    if (number && (*number < range->first || *number > range->second)) {
      // Recorded before the refusal goes out, which is what lets the next attempt with the same
      // value pass. The pair owns copies, so the message can still use the token and the text.
      refused.insert(std::move(pair));
      return err(refuse(Refusal::OutsideStatedRange, {g.token, *rule, *a.text}));
    }
  }
  return one(act::TypeText{std::move(g.target), *a.text});
}

// type_captured: a remembered capture in scope, typed by reference into an
// actionable field the step points at it for.
GroundingResult<Actions> ground_type_captured(Targeted& g) {
  const AuthoredAction& a = g.a;
  // The name's form is tested before its scope, so a missing or malformed name gets the message
  // that explains the pattern.
  if (!a.capture || !valid_capture_name(*a.capture))
    return err(refuse(Refusal::TypeCapturedNeedsCapture));
  if (!contains_text(g.captures, *a.capture))
    return err(refuse(Refusal::CaptureNotInScope, {*a.capture}));
  if (!g.actionable()) return err(refuse(Refusal::NotActionable, {"type_captured"}));
  // Comes last because its result may be a capture ambiguity and not a plain refusal; by now the
  // name and the field are known to be good.
  if (auto bad = check_capture_reference(*a.capture, g.step, g.captures)) return err(std::move(*bad));
  // Types the reference and not the remembered value: the capture code becomes the text
  // ${captured.code}.
  return one(act::TypeText{std::move(g.target), std::string(kCapturedPrefix) + *a.capture + "}"});
}

// select_option: one option's text, typed into an actionable choice.
GroundingResult<Actions> ground_select_option(Targeted& g) {
  if (!g.actionable()) return err(refuse(Refusal::NotActionable, {"select_option"}));
  if (!g.a.text || g.a.text->empty()) return err(refuse(Refusal::SelectOptionNeedsText));
  // The trailing true is what sets a choice apart from plain typing; ground_type_text builds the
  // same form without it.
  return one(act::TypeText{std::move(g.target), *g.a.text, true});
}

// select_options: several non-empty option values chosen in an actionable list.
GroundingResult<Actions> ground_select_options(Targeted& g) {
  const AuthoredAction& a = g.a;
  if (!g.actionable()) return err(refuse(Refusal::NotActionable, {"select_options"}));
  // One empty entry refuses the whole list. The separate test for an empty list is needed because
  // any_of finds nothing in it and would let it pass.
  if (!a.values || a.values->empty() ||
      std::any_of(a.values->begin(), a.values->end(), [](const auto& v) { return v.empty(); }))
    return err(refuse(Refusal::SelectOptionsNeedValues));
  return one(act::SelectOptions{std::move(g.target), *a.values});
}

// set_checked: an actionable checkbox set to the state given.
GroundingResult<Actions> ground_set_checked(Targeted& g) {
  if (!g.actionable()) return err(refuse(Refusal::NotActionable, {"checkbox"}));
  // Tests that the member is present, not that it is true: "checked": false is a valid request to
  // clear the box.
  if (!g.a.checked) return err(refuse(Refusal::SetCheckedNeedsChecked));
  return one(act::SetChecked{std::move(g.target), *g.a.checked});
}

// drag: an actionable source dragged onto another listed, actionable target.
GroundingResult<Actions> ground_drag(Targeted& g) {
  if (!g.actionable()) return err(refuse(Refusal::DragSourceNotActionable));
  if (!g.a.onto || is_blank(*g.a.onto)) return err(refuse(Refusal::DragNeedsOnto));
  const std::string& onto = *g.a.onto;
  // The destination must itself be an entry of the list; the bare selector form that
  // resolve_listed_target accepts for the source is not tried here.
  if (!contains_text(g.listed, onto)) return err(refuse(Refusal::DragOntoNotListed, {onto}));
  if (!g.scene.token_is_actionable(onto)) return err(refuse(Refusal::DragOntoNotActionable));
  auto onto_target = g.scene.target(onto);
  // As with the source, a listed token may still fail to parse, and this must be known before the
  // optional is moved from below.
  if (!onto_target) return err(refuse(Refusal::DragOntoMalformed, {onto}));
  return one(act::Drag{std::move(g.target), g.label(g.token), std::move(*onto_target), g.label(onto)});
}

// scroll (by an offset) and scroll_into_view (with none), never of a
// whole collection.
GroundingResult<Actions> ground_scroll(Targeted& g) {
  // Looks the token up as a collection target or as its css form, so a collection is refused under
  // either spelling, and before the offset is looked at.
  if (g.scene.collection_by_target_or_css(g.token)) return err(refuse(Refusal::ScrollCollection));
  if (g.a.action == "scroll") {
    // A presence test, so an offset of 0 is a valid request.
    if (!g.a.to_px) return err(refuse(Refusal::ScrollNeedsOffset));
    return one(act::Scroll{std::move(g.target), grammar::ScrollTo::pixels(*g.a.to_px)});
  }
  // An offset has no meaning here and is refused, not ignored, so the model learns that it picked
  // the wrong action.
  if (g.a.to_px) return err(refuse(Refusal::ScrollIntoViewOffset));
  return one(act::Scroll{std::move(g.target), grammar::ScrollTo::of(grammar::ScrollTo::Kind::IntoView)});
}

// capture_text and capture_count: the target's text or count remembered
// under a new, safe name.
GroundingResult<Actions> ground_capture(Targeted& g) {
  const AuthoredAction& a = g.a;
  if (!a.name || !valid_capture_name(*a.name)) return err(refuse(Refusal::CaptureNeedsName));
  // A second capture under a name in scope would make a later reference to that name unclear, so
  // the model is asked for another one.
  if (contains_text(g.captures, *a.name))
    return err(refuse(Refusal::CaptureAlreadyInScope, {*a.name}));
  // The last member is true for capture_count and false for capture_text, the one difference
  // between the two results.
  return one(act::Capture{std::move(g.target), *a.name, a.action == "capture_count"});
}

// assert_text: the target's text equals, contains or lacks the expected text.
GroundingResult<Actions> ground_assert_text(Targeted& g) {
  const AuthoredAction& a = g.a;
  if (!a.expected || a.expected->empty()) return err(refuse(Refusal::AssertTextNeedsExpected));
  using K = grammar::TextMatch::Kind;
  // negate wins over contains. With negate set the match is NotContains even when contains is
  // false or absent; without it, contains true gives Contains, and false or absent gives Equals.
  const K matcher = a.negate ? K::NotContains : a.contains.value_or(false) ? K::Contains : K::Equals;
  return one(act::AssertText{std::move(g.target), *a.expected, grammar::TextMatch::of(matcher),
                             g.timeout()});
}

// assert_count: a listed collection holds the given number of items.
GroundingResult<Actions> ground_assert_count(Targeted& g) {
  // Asks for a collection by its target alone, a narrower test than the one ground_scroll uses.
  if (!g.scene.collection_by_target(g.token)) return err(refuse(Refusal::AssertCountNeedsCollection));
  // A presence test, so a count of 0 is a valid claim that the list is empty.
  if (!g.a.count) return err(refuse(Refusal::AssertCountNeedsCount));
  return one(act::AssertCount{std::move(g.target), *g.a.count, g.timeout()});
}

// assert_checked: the target is checked or not, as given.
GroundingResult<Actions> ground_assert_checked(Targeted& g) {
  // As in set_checked, false is a valid value here and asserts an unchecked box; just a missing
  // member is refused.
  if (!g.a.checked) return err(refuse(Refusal::AssertCheckedNeedsChecked));
  return one(act::AssertChecked{std::move(g.target), *g.a.checked, g.timeout()});
}

// assert_visible: the target is present or absent, as given.
GroundingResult<Actions> ground_assert_visible(Targeted& g) {
  // "present": false asserts that the target is absent. It must still be a listed target, since
  // ground_targeted resolves it first.
  if (!g.a.present) return err(refuse(Refusal::AssertVisibleNeedsPresent));
  return one(act::AssertPresence{std::move(g.target), *g.a.present, g.timeout()});
}

// Grounds an action that names a target: the target first, then the
// action by its name.
GroundingResult<Actions> ground_targeted(const AuthoredAction& a, const Scene& scene,
                                         const std::vector<std::string>& listed,
                                         std::string_view step,
                                         const std::vector<std::string>& captures,
                                         RefusedValues& refused) {
  // A named local and not a temporary, because g.token refers to it until this function returns.
  const std::string t(trim(a.target));
  const std::string& name = a.action;

  // The target.
  Target target = VS_TRY(resolve_listed_target(t, name, scene, listed));
  Targeted g{a, scene, listed, step, captures, t, std::move(target)};

  // The target has been resolved by now, so an unknown action with an unlisted target is refused
  // for its target. The ground_ functions shared by two names read a.action again to tell them
  // apart.
  if (name == "click" || name == "double_click") return ground_click(g);
  if (name == "click_at") return ground_click_at(g);
  if (name == "type_text") return ground_type_text(g, refused);
  if (name == "type_captured") return ground_type_captured(g);
  if (name == "select_option") return ground_select_option(g);
  if (name == "select_options") return ground_select_options(g);
  if (name == "set_checked") return ground_set_checked(g);
  if (name == "drag") return ground_drag(g);
  if (name == "scroll" || name == "scroll_into_view") return ground_scroll(g);
  if (name == "capture_text" || name == "capture_count") return ground_capture(g);
  if (name == "assert_text") return ground_assert_text(g);
  if (name == "assert_count") return ground_assert_count(g);
  if (name == "assert_checked") return ground_assert_checked(g);
  if (name == "assert_visible") return ground_assert_visible(g);
  return err(refuse(Refusal::UnknownAction, {name}));
}

// Sorts the actions into those that need no scene, rule_step, and those that name a target. The
// first group returns before the scene text is parsed. step_complete, previous_step_incomplete and
// capture_ambiguity come back as errors by design, since they give no action to run.
GroundingResult<Actions> ground_read(const AuthoredAction& a,
                                     const std::vector<std::string>& listed,
                                     std::string_view scene_text, std::string_view app,
                                     std::string_view step,
                                     const std::vector<std::string>& captures,
                                     RefusedValues& refused) {
  // Actions without a target first.
  if (a.action == "step_complete") return err(refuse(Refusal::StepCompleteTooEarly));
  // The model's evidence becomes the text of the report.
  if (a.action == "previous_step_incomplete")
    return err(GroundingError::previous_step_incomplete(
        a.evidence.value_or(std::string(kOutstandingProblem))));
  if (a.action == "press_key") {
    if (!a.key || is_blank(*a.key)) return err(refuse(Refusal::PressKeyNeedsKey));
    return Actions{act::PressKey{*a.key, {}}};
  }
  if (a.action == "capture_ambiguity") {
    // With fewer than two captures there is nothing to confuse, so the claim itself is refused.
    if (captures.size() < 2) return err(refuse(Refusal::AmbiguityNeedsCaptures));
    // The reply does not choose the candidates: the whole scope is offered, with the step as the
    // reference.
    return err(GroundingError::capture_ambiguity(CaptureAmbiguity::make(std::string(step), captures)));
  }
  // Lives until this function returns; the Targeted built further down holds a reference to it.
  const Scene scene = Scene::parse(scene_text);
  if (a.action == "rule_step") return ground_rule_step(a, scene, listed, app, captures);
  return ground_targeted(a, scene, listed, step, captures, refused);
}

}  // namespace

// ----------------------------------------------------------- records

Result<AuthoredAction, std::string> read_authored_action(const json::Value& v) {
  // A decoding error is rendered to plain text here, which ground_one then places in the
  // NotAnAction refusal.
  auto r = codec::from_value<AuthoredAction>(v);
  if (!r.ok()) return err(r.error().render(codec::Road::json_value()));
  return std::move(r).value();
}

// Brings the candidates into one form, so the same set gives the same record whatever its order:
// total, code, total becomes code, total. kind is not set here and keeps the value the type gives
// it.
CaptureAmbiguity CaptureAmbiguity::make(std::string reference, std::vector<std::string> candidates) {
  std::sort(candidates.begin(), candidates.end());
  // unique drops equal neighbours only, which is why the sort has to come first.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  CaptureAmbiguity a;
  a.reference = std::move(reference);
  a.candidates = std::move(candidates);
  return a;
}

// The text is JSON, in the form read_capture_ambiguity takes back.
std::string CaptureAmbiguity::reason() const { return codec::to_json(*this); }

Result<CaptureAmbiguity, std::string> read_capture_ambiguity(std::string_view text) {
  return codec::from_json_text<CaptureAmbiguity>(text);
}

GroundingError GroundingError::rejected(std::string text, Refusal refusal) {
  GroundingError e;
  e.kind = Kind::Rejected;
  e.refusal = refusal;
  e.text = std::move(text);
  return e;
}

// Gives callers outside this file the table texts through refuse, which is local to it.
GroundingError GroundingError::refusal_of(Refusal code,
                                          std::initializer_list<std::string_view> args) {
  return refuse(code, args);
}

// Wraps the refusal of one action in a list with its place. position counts from one: for position
// 3 of 5 the text starts "action 3 of 5 was rejected", and grounded becomes 2, the number of
// actions before it. The code of the inner refusal is kept, so callers can still tell the reason.
GroundingError GroundingError::rejected_at(const GroundingError& inner, size_t position,
                                           size_t total) {
  GroundingError e;
  e.kind = Kind::RejectedAt;
  e.refusal = inner.refusal;
  e.text = fmt(kRejectedAt, {std::to_string(position), std::to_string(total), inner.text});
  // The test keeps a position of 0 from wrapping round to a huge unsigned value.
  e.grounded = position > 0 ? position - 1 : 0;
  e.total = total;
  return e;
}

// Leaves text empty; display builds the words from the ambiguity record.
GroundingError GroundingError::capture_ambiguity(CaptureAmbiguity a) {
  GroundingError e;
  e.kind = Kind::CaptureAmbiguity;
  e.ambiguity = std::move(a);
  return e;
}

// Stores the bare report. display puts the sentence around it, so text should not already contain
// that sentence.
GroundingError GroundingError::previous_step_incomplete(std::string report) {
  GroundingError e;
  e.kind = Kind::PreviousStepIncomplete;
  e.text = std::move(report);
  return e;
}

// Where the words are kept depends on the kind: the two rejections are complete texts, an
// ambiguity is shown as its JSON record, and an incomplete previous step is formatted now.
std::string GroundingError::display() const {
  switch (kind) {
    case Kind::Rejected:
    case Kind::RejectedAt: return text;
    case Kind::CaptureAmbiguity: return ambiguity.reason();
    case Kind::PreviousStepIncomplete: return fmt(kPreviousStepIncomplete, {text});
  }
  // Gives the function a result for a kind value outside the cases above.
  return text;
}

// ----------------------------------------------------------- grounding

GroundingResult<Actions> ground_one(const json::Value& action,
                                    const std::vector<std::string>& listed,
                                    std::string_view scene, std::string_view app,
                                    std::string_view step,
                                    const std::vector<std::string>& captures,
                                    RefusedValues& refused) {
  // Errors of each stage end the call, so ground_read sees a decoded action and check_introduced
  // sees a grounding that succeeded.
  auto read = read_authored_action(action);
  if (!read.ok()) return err(refuse(Refusal::NotAnAction, {read.error()}));
  auto grounded = ground_read(*read, listed, scene, app, step, captures, refused);
  if (!grounded.ok()) return grounded;
  // Runs on the resolved actions and not on the reply, so references and upload paths that came in
  // through the sentence of a rule_step are caught as well.
  if (auto bad = check_introduced(*grounded, step)) return err(std::move(*bad));
  return grounded;
}

// ----------------------------------------------------------- text readers

bool is_read_only_assertion(ResolvedAction::Kind k) {
  using K = ResolvedAction::Kind;
  // An allow-list: a kind not named here counts as not read-only. Screenshot, SQL, API and
  // spreadsheet assertions are not on it, nor is Capture, which use_of adds for itself.
  switch (k) {
    case K::AssertText:
    case K::AssertCaptured:
    case K::AssertCount:
    case K::AssertChecked:
    case K::AssertEnabled:
    case K::AssertAttribute:
    case K::AssertStyle:
    case K::AssertPresence: return true;
    default: return false;
  }
}

// Reduces a text to lower-case ASCII words with one blank between them: "Order_No: 42!" becomes
// "order no 42". Any other byte separates words, the underscore included, which is how a capture
// name can match its spoken form. A text without letters or digits gives an empty string.
std::string normalized_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) {
      pending_blank = true;
      continue;
    }
    // The blank is written when the next word starts, not when the last one ends, so none is left
    // at the end; the test for an empty result keeps one from the front.
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Matches whole words, thanks to the blanks in kPronouns and those padded adds: "Type it into
// Notes" is a hit and "Edit the title" is not.
bool has_capture_pronoun(std::string_view step) {
  const std::string words = padded(step);
  for (std::string_view p : kPronouns)
    if (words.find(p) != std::string::npos) return true;
  return false;
}

// Both sides go through padded, so the capture order_no is found in "Enter the order no." and code
// is not found in "barcode". The result keeps the order of captures.
std::vector<std::string> mentioned_captures(std::string_view step,
                                            const std::vector<std::string>& captures) {
  const std::string words = padded(step);
  std::vector<std::string> out;
  // Names may overlap: with order and order_no in scope, "order no" mentions both, and
  // check_capture_reference then reports an ambiguity.
  for (const std::string& c : captures)
    if (words.find(padded(c)) != std::string::npos) out.push_back(c);
  return out;
}

// Reads the first "between A and B" of a rule. "Must be between 1 and 100, inclusive." gives 1 and
// 100. A wording it cannot read gives nullopt, which ground_type_text takes as no range at all.
std::optional<std::pair<double, double>> stated_range(std::string_view rule) {
  constexpr std::string_view kBetween = "between ";
  constexpr std::string_view kAnd = " and ";
  // Lets "Between" and "AND" match too. It must stay in scope to the end, since the views below
  // point into it.
  const std::string lower = ascii_lower(rule);
  const size_t from = lower.find(kBetween);
  if (from == std::string::npos) return std::nullopt;
  const std::string_view after = std::string_view(lower).substr(from + kBetween.size());
  const size_t and_at = after.find(kAnd);
  if (and_at == std::string_view::npos) return std::nullopt;
  // The whole stretch up to " and " must be a number, so "between the hours of 1 and 5" states no
  // range.
  auto low = parse_f64(trim(after.substr(0, and_at)));
  if (!low) return std::nullopt;
  // The upper bound is the first word after " and "; whatever follows it, such as a unit, is
  // ignored.
  auto words = split_whitespace(after.substr(and_at + kAnd.size()));
  if (words.empty()) return std::nullopt;
  std::string_view word = words.front();
  // Strips punctuation from the end only, so a decimal point inside survives: "10.5." becomes
  // "10.5".
  while (!word.empty() && (word.back() == ',' || word.back() == '.' || word.back() == ';'))
    word.remove_suffix(1);
  auto high = parse_f64(word);
  // Written as a negated <= so that a NaN on either side, for which the comparison is false, is
  // rejected along with a reversed range such as "between 9 and 5".
  if (!high || !(*low <= *high)) return std::nullopt;
  return std::pair{*low, *high};
}

}  // namespace vs::model
