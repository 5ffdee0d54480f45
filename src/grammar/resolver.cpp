/*
 * Turns one flow step into the list of actions to perform, or into an error that says what to
 * write instead. A step's text first passes the refusal table, a list of fixed phrases. SQL, API,
 * spreadsheet and screenshot checks are then built here from their specs, while other steps go to
 * the grammar chosen by the app kind. The actions that grammar returns are tested once more, for
 * kinds that are not supported inside an iframe. The entry point wraps the whole path and turns an
 * exception into an ordinary error.
 */
#include "grammar/resolver.h"

#include <exception>

#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "grammar/desktop.h"
#include "grammar/sap.h"
#include "grammar/text.h"
#include "grammar/web.h"
#include "trace/app_kind.h"

namespace vs::grammar {

namespace {

// The reasons up to kNoHover belong to rows of the refusal table and reach the user unchanged as
// the `reason` of a Refused error.
constexpr std::string_view kLoop =
    "repetition is a block, not a step: write `repeat:` with an `until:` condition and a `max:` "
    "bound, whose passes are expanded while recording so the trace still holds what happened "
    "rather than a program that decides what to do - a loop written inside a step could not be "
    "expanded, because by the time the step's own text is parsed there is nothing left to expand "
    "it into";
constexpr std::string_view kConditional =
    "a branch is a block, not a step: write `when: <condition>` with `steps:` under it, and the "
    "condition is read once while recording so the trace holds the branch that was actually "
    "taken - if the two branches are two different things to prove, they are still two flows";
constexpr std::string_view kRegex =
    "a capture reads an element's whole text; there is no pattern extraction, because a regex in "
    "the grammar is a second language inside the first - give the value its own element, or "
    "assert against the text you can see";
constexpr std::string_view kBetween =
    "extracting the text between two markers is pattern matching by another name (see the regex "
    "refusal) - 'Remember the \"<target>\" as <name>' reads a whole element, which is the unit a "
    "page actually renders";
constexpr std::string_view kDate =
    "there is no date expression: computed against the wall clock a flow means something "
    "different every day, and computed against a pinned 'browser.clock' it is a constant you can "
    "write by hand - pin the clock and type the literal";
constexpr std::string_view kNoHover =
    "an action that skips the pointer dispatches an event no user could produce, so a flow that "
    "passes with it does not describe anything a person can do - 'Click' already moves the "
    "pointer and is what a user does";
// Given as Unresolvable, not Refused: it depends on the target the grammar produced, so the phrase
// table cannot detect it.
constexpr std::string_view kIframeUnsupported =
    "this action is not supported inside an iframe. It can only dispatch an untrusted event "
    "(`isTrusted` is false), so an application that checks it does nothing and the step still "
    "passes - the release-without-effect false green. A plain Click or `Press … button` now "
    "works inside a frame (a real trusted click); this specific action does not yet. Drive it "
    "from the page itself, or use an action that sets and verifies a value: Type, Replace, "
    "Clear, Check/Uncheck, Remember, Scroll";
// The placeholder takes the text of the caught exception.
constexpr std::string_view kInternalFault =
    "internal parser error ({}) — please report this step text";
constexpr std::string_view kUnknownPanic = "unknown panic";

constexpr std::string_view kApiRequest =
    "assert_api request must be '<METHOD> <url>' (e.g. 'GET ${API}/x')";
constexpr std::string_view kApiBody = "assert_api body is only sent for POST/PUT/PATCH";
constexpr std::string_view kApiEqualsPath =
    "assert_api equals requires body_json (the response path to compare)";
constexpr std::string_view kApiEqualsScalar =
    "assert_api equals must be a string, number, or boolean";
constexpr std::string_view kApiCountPath =
    "assert_api count/count_at_least requires body_json (the path to the array)";
constexpr std::string_view kApiCountBoth = "assert_api sets at most one of count/count_at_least";
constexpr std::string_view kApiCountEquals =
    "assert_api count/count_at_least cannot pair with equals (a count needs an array, equals "
    "needs a scalar leaf)";
constexpr std::string_view kApiHeaderName =
    "assert_api header_equals/header_contains requires header (the response header name)";
constexpr std::string_view kApiHeaderBoth =
    "assert_api sets at most one of header_equals/header_contains";
// Unlike the other assert_api reasons this one is a format string; its placeholder takes the name
// of the offending capture.
constexpr std::string_view kApiCapture =
    "assert_api capture '{}' needs a name matching [a-z][a-z0-9_]* and a response path";
constexpr std::string_view kSheetCell =
    "assert_spreadsheet needs either `at` or both `column` and `row_contains`";
constexpr std::string_view kSheetTogether =
    "assert_spreadsheet's `column` and `row_contains` must be set together";
constexpr std::string_view kSheetNotBoth =
    "assert_spreadsheet sets `at` OR `column`+`row_contains`, not both";
constexpr std::string_view kSheetCheck = "assert_spreadsheet sets at most one of equals/contains";
constexpr std::string_view kScreenshotPlain =
    "assert_screenshot name must be a plain file name (no path separators)";
constexpr std::string_view kScreenshotAt =
    "assert_screenshot name must not contain `@` (reserved for the surface qualifier)";

// The refusal table: each row applies when the lowercased, trimmed step
// text passes one of its tests (unused tests have an empty text); rows are
// tried in order.
enum class Test { Contains, StartsWith };
struct Selector {
  Test test = Test::Contains;
  // Must be written in lower case, because it is compared with text that has already been
  // lowercased. Spaces at its ends are part of the test: " while " does not match inside
  // "meanwhile".
  std::string_view text;
};
struct Refusal {
  std::string_view kind;
  Selector selectors[3];
  std::string_view reason;
};
// The first matching row decides the reason, so order matters when a text fits several: "if the
// list is empty click Next until Done" is reported as a loop, not as a conditional.
constexpr Refusal kRefusals[] = {
    {"loop",
     {{Test::Contains, " until "}, {Test::StartsWith, "while "}, {Test::Contains, " while "}},
     kLoop},
    {"conditional",
     {{Test::StartsWith, "if "}, {Test::Contains, " otherwise "}, {Test::Contains, " else "}},
     kConditional},
    {"regex",
     {{Test::Contains, "matching /"}, {Test::Contains, " matching regex"}, {Test::Contains, "regex"}},
     kRegex},
    {"between", {{Test::Contains, "the text between "}, {Test::Contains, " between \""}}, kBetween},
    {"date", {{Test::Contains, "${date:"}, {Test::Contains, "{date["}}, kDate},
    {"nohover",
     {{Test::Contains, "without hovering"}, {Test::Contains, "without the pointer"}},
     kNoHover},
};

// A text starting with one of these skips the refusal table, so that the
// " until " of a wait is not taken for a loop.
constexpr std::string_view kWaitOpenings[] = {"wait until", "wait  until"};

// Expects text that is already trimmed and lowercased; StartsWith tests would miss "  While ..."
// otherwise. The result points into the constant table, so it stays valid after the text is gone;
// null means the step is not refused.
const Refusal* refusal_for(std::string_view lowered) {
  for (auto w : kWaitOpenings)
    if (lowered.starts_with(w)) return nullptr;
  for (const auto& row : kRefusals) {
    for (const auto& sel : row.selectors) {
      // Rows with fewer than three tests leave empty selectors behind. An empty text is found in
      // every string, so without this skip such a row would refuse every step that reaches it.
      if (sel.text.empty()) continue;
      bool hit = sel.test == Test::StartsWith ? lowered.starts_with(sel.text)
                                              : lowered.find(sel.text) != std::string_view::npos;
      if (hit) return &row;
    }
  }
  return nullptr;
}

// The grammar of an app kind (trace/app_kinds.def, names compared exactly);
// none for a kind without rules.
using AppGrammar = RulesResult<Actions> (*)(const flow::FlowStep&);
AppGrammar grammar_of(std::string_view app) {
  switch (trace::app_kind(app).grammar) {
    case trace::AppKind::Grammar::Web: return &web::resolve;
    case trace::AppKind::Grammar::Sap: return &sap::resolve;
    case trace::AppKind::Grammar::Calc: return &calc::resolve;
    case trace::AppKind::Grammar::Notepad: return &notepad::resolve;
    case trace::AppKind::Grammar::Windows: return &windows::resolve;
    case trace::AppKind::Grammar::None: break;
  }
  return nullptr;
}

// Changes only the bytes a to z, so the result does not depend on the locale and other bytes pass
// through as they are.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Converts a spec's timeout to milliseconds: 3 gives 3000, and an absent value gives the default
// of 10000. An explicit 0 counts as given and stays 0.
uint64_t timeout_of(const std::optional<uint64_t>& seconds) {
  return seconds ? sat_mul(*seconds, 1000) : kDefaultTimeoutMs;
}

// Validates the whole spec before building anything, and reports the first rule broken, naming the
// request text as the step.
RulesResult<ResolvedAction> api_check(const flow::ApiAssertSpec& spec) {
  auto fail = [&](std::string_view reason) { return err(unresolvable(spec.request, reason)); };
  // Splits at the first space only: "post ${API}/x" gives the method "POST" and the URL
  // "${API}/x". A request that begins with a space yields an empty method and is rejected below.
  size_t space = spec.request.find(' ');
  if (space == std::string::npos) return fail(kApiRequest);
  std::string method = ascii_upper(trim(std::string_view(spec.request).substr(0, space)));
  std::string_view url = trim(std::string_view(spec.request).substr(space + 1));
  if (method.empty() || url.empty()) return fail(kApiRequest);
  // Compares the uppercased method, so "get" with a body is caught as well.
  if (spec.body && (method == "GET" || method == "HEAD" || method == "DELETE"))
    return fail(kApiBody);
  if (spec.equals && !spec.body_json) return fail(kApiEqualsPath);
  if (spec.equals && (spec.equals->is_array() || spec.equals->is_object()))
    return fail(kApiEqualsScalar);
  // Either count form needs a path to an array, whereas `equals` needs a path to a single value;
  // the checks below therefore demand a path for each and forbid combining them.
  bool counted = spec.count || spec.count_at_least;
  if (counted && !spec.body_json) return fail(kApiCountPath);
  if (spec.count && spec.count_at_least) return fail(kApiCountBoth);
  if (spec.equals && counted) return fail(kApiCountEquals);
  if ((spec.header_equals || spec.header_contains) && !spec.header) return fail(kApiHeaderName);
  if (spec.header_equals && spec.header_contains) return fail(kApiHeaderBoth);
  // One bad entry fails the whole step. "order_id" is accepted as a name, "orderId" is not because
  // of its capital letter, and a blank response path is rejected too.
  for (const auto& [name, path] : spec.capture)
    if (!valid_capture_name(name) || is_blank(path)) return fail(fmt(kApiCapture, {name}));
  action::AssertApi a;
  // Copies the expectation fields in one assignment to the action's ApiExpect base, so a field
  // added to that base is carried over without a change here. The fields AssertApi declares itself
  // are outside the base and must each be set below.
  static_cast<trace::ApiExpect&>(a) = spec;
  a.method = std::move(method);
  a.url = std::string(url);
  a.headers = spec.headers;
  a.body = spec.body;
  a.status = spec.status;
  a.timeout_ms = timeout_of(spec.timeout_seconds);
  return ResolvedAction(std::move(a));
}

// A cell is addressed in exactly one way: by `at`, or by `column` together with `row_contains`.
// The three tests reject, in turn, no address, half of the pair, and `at` mixed with either half.
// Having neither `equals` nor `contains` is allowed.
RulesResult<ResolvedAction> spreadsheet_check(const flow::SpreadsheetAssertSpec& spec) {
  auto fail = [&](std::string_view reason) { return err(unresolvable(spec.path, reason)); };
  bool column = spec.column.has_value();
  bool row = spec.row_contains.has_value();
  if (!spec.at && !column && !row) return fail(kSheetCell);
  if (!spec.at && column != row) return fail(kSheetTogether);
  if (spec.at && (column || row)) return fail(kSheetNotBoth);
  if (spec.equals && spec.contains) return fail(kSheetCheck);
  // The values are matched to fields by position. Several neighbours are all optional strings, so
  // swapping two of them, or reordering the struct, would still compile but check the wrong thing.
  return ResolvedAction(action::AssertSpreadsheet{spec.path, spec.sheet, spec.at, spec.column,
                                                  spec.row_contains, spec.equals, spec.contains,
                                                  timeout_of(spec.timeout_seconds)});
}

RulesResult<ResolvedAction> screenshot_check(const flow::ScreenshotAssertSpec& spec) {
  auto fail = [&](std::string_view reason) { return err(unresolvable(spec.name, reason)); };
  // Both kinds of slash are rejected on every platform, so a name accepted on one system is not
  // read as a path on another.
  if (is_blank(spec.name) || spec.name.find_first_of("/\\") != std::string::npos)
    return fail(kScreenshotPlain);
  if (spec.name.find('@') != std::string::npos) return fail(kScreenshotAt);
  return ResolvedAction(action::AssertScreenshot{spec.name, spec.mask, spec.threshold});
}

// The actions that can only dispatch an untrusted event inside an iframe.
bool untrusted_in_frames(ResolvedAction::Kind k) {
  using K = ResolvedAction::Kind;
  return k == K::Upload || k == K::ContextClick || k == K::DoubleClick || k == K::Hover ||
         k == K::ClickAt;
}

// Looks through ordinal and container wrappers, which may sit outside the frame: Nth(2,
// Framed("pay", Text("OK"))) steps to its inner target, finds Framed and gives true. Every other
// form ends the walk, a Cell included, since it has no inner target.
bool inside_frame(const Target& t) {
  const Target* at = &t;
  while (true) {
    if (const auto* n = at->get<target::Nth>())
      at = &*n->inner;
    else if (const auto* s = at->get<target::Scoped>())
      at = &*s->inner;
    else
      return at->kind() == Target::Kind::Framed;
  }
}

RulesResult<Actions> resolve_guarded(std::string_view app, const flow::FlowStep& given) {
  // A `rules:` step reads like a plain one.
  std::optional<flow::FlowStep> as_plain;
  // From here on, the app grammar included, everything sees the plain form. `step` refers to
  // either this local copy or the argument, so the copy has to live until the function returns.
  if (const auto* r = given.get<flow::RulesStep>()) as_plain = flow::FlowStep::plain(r->text);
  const flow::FlowStep& step = as_plain ? *as_plain : given;

  std::string intent = step.intent();
  // Runs before the app lookup, so a refused phrase gives Refused even for an app kind without a
  // grammar. Matching uses a lowered, trimmed copy, while the error quotes the step's text as
  // written.
  if (const Refusal* row = refusal_for(ascii_lower(trim(intent))))
    return err(refused(intent, row->reason));

  // The kinds handled in this switch return before the app kind is looked at, so they also resolve
  // for an app without a grammar.
  switch (step.kind()) {
    case flow::FlowStep::Kind::AssertSql: {
      const auto& s = *step.get<flow::SqlAssertSpec>();
      return Actions{action::AssertSql{s.connection, s.query, s.equals,
                                       timeout_of(s.timeout_seconds)}};
    }
    case flow::FlowStep::Kind::AssertApi:
      return Actions{VS_TRY(api_check(*step.get<flow::ApiAssertSpec>()))};
    case flow::FlowStep::Kind::AssertSpreadsheet:
      return Actions{VS_TRY(spreadsheet_check(*step.get<flow::SpreadsheetAssertSpec>()))};
    case flow::FlowStep::Kind::AssertScreenshot:
      return Actions{VS_TRY(screenshot_check(*step.get<flow::ScreenshotAssertSpec>()))};
    // Succeeds with an empty list: callers must not take a result without actions for an error.
    case flow::FlowStep::Kind::AssertNoSecretLeak: return Actions{};
    default: break;
  }

  const AppGrammar rules = grammar_of(app);
  if (!rules) return err(no_rules_for_app(app));
  auto actions = VS_TRY(rules(step));

  // This has to follow the grammar, because only the resolved target shows whether the element
  // lies in a frame. One unsupported action fails the whole step, and the other actions are
  // dropped with it.
  for (const auto& a : actions) {
    if (!untrusted_in_frames(a.kind())) continue;
    const Target* t = a.target();
    if (t && inside_frame(*t)) return err(unresolvable(intent, kIframeUnsupported));
  }
  return actions;
}

// Reading the step's text may be the very thing that threw. This runs outside the try block of
// resolve_step, so a second exception would escape to the caller; the error then carries an empty
// step text instead.
std::string intent_or_empty(const flow::FlowStep& step) {
  try {
    return step.intent();
  } catch (...) {
    return {};
  }
}

}  // namespace

// Callers see a parser fault as an Unresolvable error. An exception saying "bad index" becomes
// "internal parser error (bad index) — please report this step text".
RulesResult<Actions> resolve_step(std::string_view app, const flow::FlowStep& step) {
  std::string fault;
  try {
    return resolve_guarded(app, step);
  } catch (const std::exception& e) {
    // The message is copied because the exception object is gone once the handler ends.
    fault = e.what();
  } catch (...) {
  }
  // Covers both an exception that is not a std::exception and one whose message is empty.
  if (fault.empty()) fault = kUnknownPanic;
  return err(unresolvable(intent_or_empty(step), fmt(kInternalFault, {fault})));
}

}  // namespace vs::grammar
