// Model step authoring through a scripted model client, and once over the
// wire against the fake model server.
#include "model/authoring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "model/scene.h"
#include "scripted_model_client.h"
#include "support/fake_model_server.h"
#include "support/fixtures.h"
#include "trace/leak_scan.h"

namespace vs::model {
namespace {

using test::ScriptedModelClient;

// The checkout page of tests/fixtures/model.
const std::string& checkout_scene() {
  // Read once and shared by all tests. A missing file fails the test that asks first and leaves an
  // empty scene. EXPECT is used because ASSERT needs a function that returns void.
  static const std::string text = [] {
    auto r = read_text_file(VS_FIXTURES + "/model/checkout_scene.json");
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::string();
  }();
  return text;
}

// A context with every optional part filled in. Tests change the step or single fields, and since
// user_prompt() gives the same text for the same context, they can build the expected messages
// from it.
AuthoringContext checkout(std::string step = "Fill in the order form") {
  AuthoringContext c;
  c.flow = "Checkout";
  c.app = "web";
  c.performed = {"Go to http://shop.test/cart", "Click \"Checkout\""};
  c.step = std::move(step);
  c.scene = checkout_scene();
  c.captures = {"order_id"};
  c.url = "http://shop.test/checkout";
  c.today = "2025-03-14";
  c.screen_text = "Checkout\nYour order: 2 items";
  return c;
}

// What authoring gave, as one line: the debug forms of the actions joined
// by " ; " (with "+ continues" when the reply continues), or the error's
// display text.
std::string authoring_outcome(const Result<AuthoredSteps, AgentError>& r) {
  if (!r.ok()) return r.error().display();
  std::string out;
  for (const auto& a : r->actions) out += (out.empty() ? "" : " ; ") + grammar::debug_text(a);
  if (r->continues) out += " + continues";
  return out;
}

// The grounding overload puts "refused: " before an error, so one table column can hold both
// successful actions and refusals without confusing them.
std::string authoring_outcome(const GroundingResult<grammar::Actions>& r) {
  if (!r.ok()) return "refused: " + r.error().display();
  std::string out;
  for (const auto& a : *r) out += (out.empty() ? "" : " ; ") + grammar::debug_text(a);
  return out;
}

// The date has to agree with the "today" that the contexts here set.
constexpr std::string_view kTodayLine =
    "Today, as the application sees it, is 2025-03-14. Any date you invent must make sense "
    "relative to THAT date, not to your own sense of now - a start date in its past is rejected "
    "and the page will refuse to move on.";

// ------------------------------------------------------------------ prompts

TEST(AuthoringPrompt, UserMessageForTheCheckoutPage) {
  // The whole message is compared, so the order of the parts and the blank lines between them are
  // fixed too. The screen text is quoted as it stands, with its line break, while the capture
  // names are written as a JSON list.
  EXPECT_EQ(user_prompt(checkout()),
            "Flow: Checkout\n"
            "App: web (http://shop.test/checkout)\n" +
                std::string(kTodayLine) +
                "\n"
                "Steps already performed: Go to http://shop.test/cart; Click \"Checkout\"\n"
                "Remembered captures in scope: [\"order_id\"]\n"
                "Current step to perform: Fill in the order form\n"
                "\n"
                "What the screen reads right now:\n"
                "\"Checkout\n"
                "Your order: 2 items\"\n"
                "\n"
                "Interactable elements:\n" +
                checkout_scene());
}

TEST(AuthoringPrompt, OptionalNotesAndTheBlankPage) {
  // Address, date and screen text are left unset. Their lines vanish completely instead of
  // appearing empty, while an empty history still gets its line with "(none)".
  AuthoringContext c;
  c.flow = "Smoke";
  c.app = "web";
  c.step = "Go to http://shop.test/";
  c.scene = "[]";
  EXPECT_EQ(user_prompt(c),
            "Flow: Smoke\n"
            "App: web\n"
            "Steps already performed: (none)\n"
            "Remembered captures in scope: []\n"
            "Current step to perform: Go to http://shop.test/\n"
            "\n"
            "Interactable elements:\n"
            "[]");

  // The same context with the blank page as its address gains the address in brackets, the date
  // line and the explanatory note, which stands just before the elements.
  c.url = "about:blank";
  c.today = "2025-03-14";
  EXPECT_EQ(user_prompt(c),
            "Flow: Smoke\n"
            "App: web (about:blank)\n" +
                std::string(kTodayLine) +
                "\n"
                "Steps already performed: (none)\n"
                "Remembered captures in scope: []\n"
                "Current step to perform: Go to http://shop.test/\n"
                "\n"
                "The browser is on a blank page on purpose: this flow has no start address, so "
                "its steps open pages themselves. Nothing here is a problem left by an earlier "
                "step. If the current step names an address, open it first with a rule_step `Go "
                "to <full address>`.\n"
                "\n"
                "Interactable elements:\n"
                "[]");

  // Only the blank page itself gets the note.
  c.url = "about:blank#x";
  // The address is compared as a whole: a fragment after "about:blank" is enough to lose the note.
  EXPECT_EQ(user_prompt(c).find("blank page on purpose"), std::string::npos);
}

// The closing paragraph of a continuation message. It names the one reply that declares the step
// finished, the one is_step_complete() recognises.
constexpr std::string_view kWeigh =
    "Weigh that text before answering. The step is NOT satisfied - and you must author the "
    "actions that fix it - if the text names a missing choice, an invalid value or a field still "
    "wanted, or if a section heading carries a count of outstanding problems. A page that moved "
    "on is not proof: a wizard can advance and still mark the section it left behind. Otherwise "
    "author only the actions still needed, or reply with exactly [{\"action\":\"step_complete\"}].";

TEST(AuthoringPrompt, ContinuationMessage) {
  const AuthoringContext c = checkout();
  // In order: the actions already performed, why the next one was refused, and what the page reads
  // now.
  RemainderProgress p{{"Type \"ada@example.com\" into css:#email", "Set css:#terms checked"},
                      "css:#place-order would not receive the click",
                      "1 problem: Quantity must be at least 1"};
  // The continuation is the ordinary message with a report appended, so the model sees the full
  // context again. Performed actions are numbered from one.
  EXPECT_EQ(remainder_prompt(c, p),
            user_prompt(c) +
                "\n\n"
                "This step is PARTWAY DONE. Already performed - never repeat these:\n"
                "  1. Type \"ada@example.com\" into css:#email\n"
                "  2. Set css:#terms checked\n"
                "The next planned action was refused: css:#place-order would not receive the "
                "click\n"
                "The elements listed above are the screen as it is NOW, read again after those "
                "actions ran.\n"
                "What the page currently reads:\n"
                "\"1 problem: Quantity must be at least 1\"\n" +
                std::string(kWeigh));

  // With nothing performed a placeholder keeps the list from being empty, and the rest of the
  // message stays as it was.
  p.performed.clear();
  EXPECT_NE(remainder_prompt(c, p).find("never repeat these:\n  (nothing yet)\nThe next planned"),
            std::string::npos);
}

TEST(AuthoringPrompt, SystemTextKeepsTheContractSentencesInOrder) {
  const std::string_view system = system_prompt();
  // The order of this array is part of the test. Only these phrases are fixed; the text between
  // them may change freely.
  const std::string_view fixed[] = {
      "Never invent a selector from the user's wording.",
      "reply with a JSON ARRAY of action objects, in the order they must happen. Reply with a bare "
      "object only when the step really is one action.",
      R"({"action":"step_continues"})",
      "Never guess a target for something you cannot see.",
      R"({"action":"previous_step_incomplete","evidence":"<the page's own words>"})",
      "A page that moved on is not proof that it accepted anything.",
      R"([{"action":"step_complete"}])",
      "a reply valid ONLY when you were asked to continue, never in a first reply.",
      "Preserve the expected outcome, even when the current page contradicts it.",
      R"({"action":"set_checked","target":"css:#task","checked":true})",
      R"({"action":"assert_visible","target":"css:#task","present":true})",
      R"({"action":"assert_checked","target":"css:#task","checked":true})",
      R"({"action":"assert_count","target":"css:ul.tasks > li","count":0})",
      R"({"action":"assert_text","target":"surface","expected":"Prepare customer demo","negate":true})",
      "Respond with ONLY JSON, no prose, no code fences.",
      "click, double_click, click_at, drag, type_text, assert_text, capture_text, capture_count, "
      "type_captured, select_option, select_options, scroll, scroll_into_view, press_key, "
      "rule_step, capture_ambiguity, set_checked, assert_visible, assert_checked, assert_count",
      "A safe name starts with a lowercase letter and then contains only lowercase letters, "
      "digits, or underscores.",
      R"({"action":"capture_ambiguity"})",
      "Type exactly the text the step asks for; do not add anything.",
  };
  // Each search starts where the last match ended, so a phrase that exists only earlier in the
  // text counts as missing. For the same reason the first miss ends the test: later positions
  // would mean nothing.
  size_t at = 0;
  for (std::string_view s : fixed) {
    const size_t found = system.find(s, at);
    ASSERT_NE(found, std::string_view::npos) << "missing or out of order: " << s;
    at = found + s.size();
  }
}

// ------------------------------------------------------------------ reading replies

TEST(AuthoringReply, Cleaning) {
  // Fences and outer white space come off both ends, also when the fences are doubled. What
  // remains is not checked for being JSON, which is left to the parser, so an empty result is
  // possible.
  const struct {
    std::string_view reply, cleaned;
  } cases[] = {
      {"  {\"action\":\"click\"}\n", R"({"action":"click"})"},
      {"```json\n[{\"action\":\"click\"}]\n```", R"([{"action":"click"}])"},
      {"```\n{\"a\":1}\n```  ", R"({"a":1})"},
      {"```json```json\n{\"a\":1}\n``````", R"({"a":1})"},
      // Markers come off the very start only: no trimming between them.
      {"```json ```\n{\"a\":1}", "```\n{\"a\":1}"},
      // Only the lower-case marker is one: "JSON" stays and spoils the reply.
      {"```JSON\n{\"a\":1}\n```", "JSON\n{\"a\":1}"},
      // Prose around the JSON is not removed.
      {"Here you go: {\"a\":1}", "Here you go: {\"a\":1}"},
      {"```", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_reply(c.reply), c.cleaned) << c.reply;
}

TEST(AuthoringReply, ContinuationMarkerAndStepComplete) {
  // A marker counts only as the last element of an array, whatever other keys it carries. Removing
  // it writes the array anew, with sorted keys: "x_pct" before "action" comes back the other way
  // round, and 50.0 stays a decimal. A marker standing alone leaves "[]".
  const struct {
    std::string_view reply, rest;
    bool continues;
  } split[] = {
      {R"([{"action":"click","target":"css:#terms"},{"action":"step_continues"}])",
       R"([{"action":"click","target":"css:#terms"}])", true},
      {"```json\n[{\"x_pct\":50.0,\"action\":\"click_at\"}, {\"action\":\"step_continues\",\"why\":1}]\n```",
       R"([{"action":"click_at","x_pct":50.0}])", true},
      {R"([{"action":"step_continues"}])", "[]", true},
      // Anywhere but last, or outside an array, it is no marker.
      {R"([{"action":"step_continues"},{"action":"click"}])",
       R"([{"action":"step_continues"},{"action":"click"}])", false},
      {R"({"action":"step_continues"})", R"({"action":"step_continues"})", false},
      {"not json", "not json", false},
  };
  for (const auto& c : split) {
    SplitReply s = split_continuation(c.reply);
    // Without a marker the reply must come back unchanged, even when it is not JSON, so that a
    // later step can report the real error.
    EXPECT_EQ(s.reply, c.rest) << c.reply;
    EXPECT_EQ(s.continues, c.continues) << c.reply;
  }

  // Completion must be the only thing in the reply, as a bare object or as an array of one. Extra
  // keys do no harm, but a second action, an empty array, an action that is no string or the plain
  // word do not count.
  const struct {
    std::string_view reply;
    bool complete;
  } complete[] = {
      {R"({"action":"step_complete"})", true},
      {"```json\n[{\"action\":\"step_complete\",\"note\":\"done\"}]\n```", true},
      {R"([{"action":"step_complete"},{"action":"click","target":"css:#terms"}])", false},
      {R"([])", false},
      {R"({"action":["step_complete"]})", false},
      {"step_complete", false},
  };
  for (const auto& c : complete) EXPECT_EQ(is_step_complete(c.reply), c.complete) << c.reply;
}

TEST(AuthoringReply, ParseAndGround) {
  std::string sixty = "[", sixty_one;
  // Every element but the first is preceded by a comma, which makes an array of exactly 60
  // actions, the largest number accepted.
  for (int i = 0; i < 60; ++i) sixty += std::string(i ? "," : "") + R"({"action":"press_key","key":"Tab"})";
  sixty += "]";
  // Drops the closing bracket and adds one more action, giving 61, the smallest number refused.
  sixty_one = sixty.substr(0, sixty.size() - 1) + R"(,{"action":"press_key","key":"Tab"}])";

  const std::string tab = "PressKey { key: \"Tab\", modifiers: [] }";
  std::string sixty_tabs;
  for (int i = 0; i < 60; ++i) sixty_tabs += (i ? " ; " : "") + tab;

  // Each row gives a raw reply and the grounded actions or the refusal it leads to. When an object
  // has both "actions" and "action", the list wins. In the last row 128 nested brackets are still
  // within the limit, so the error points at column 129.
  const struct {
    std::string reply, want;
  } cases[] = {
      {R"({"action":"click","target":"css:#place-order"})",
       R"(Press { target: Css("#place-order"), label: "Place order", dialog: None })"},
      {R"({"actions":[{"action":"press_key","key":"Tab"}],"note":"ignored","action":"click"})", tab},
      {R"({"actions":"click"})", "refused: 'actions' must be an array of action objects"},
      {R"("click")", R"(refused: reply must be an action object or an array of them, not "click")"},
      {"5", "refused: reply must be an action object or an array of them, not 5"},
      {"Sure! {\"action\":\"click\"}",
       "refused: reply is not valid JSON: expected value at line 1 column 1"},
      {"[]", "refused: reply authored no action; a step must do something"},
      {R"({"actions":[]})", "refused: reply authored no action; a step must do something"},
      {sixty, sixty_tabs},
      {sixty_one, "refused: reply authored 61 actions for one step; the bound is 60"},
      // One action refused alone keeps its own text; among several it is named.
      {R"({"action":"click","target":"css:#nope"})",
       "refused: target 'css:#nope' is not one of the listed elements"},
      {R"([{"action":"press_key","key":"Tab"},{"action":"click","target":"css:#nope"},{"action":"press_key","key":"Tab"}])",
       "refused: action 2 of 3 was rejected: target 'css:#nope' is not one of the listed elements"},
      // A capture made early in the reply may be typed later in it.
      {R"([{"action":"capture_text","target":"css:#total","name":"total"},{"action":"type_captured","target":"css:#email","capture":"total"}])",
       R"(Capture { target: Css("#total"), name: "total", count: false } ; )"
       R"(TypeText { target: Css("#email"), text: "${captured.total}" })"},
      {R"([{"action":"type_captured","target":"css:#email","capture":"total"}])",
       "refused: capture 'total' is not one of the remembered captures in scope"},
      // A marker that is not last reaches grounding as an ordinary action.
      {R"([{"action":"step_continues"},{"action":"press_key","key":"Tab"}])",
       "refused: action 1 of 2 was rejected: target '' is not one of the listed elements"},
      // Nesting deeper than the reader's limit is not JSON.
      {std::string(200, '[') + std::string(200, ']'),
       "refused: reply is not valid JSON: recursion limit exceeded at line 1 column 129"},
  };
  // The permitted targets are drawn from the same scene that grounding reads, so a row can be
  // refused only for what its reply says.
  const std::vector<std::string> listed = scene_targets(checkout_scene());
  for (const auto& c : cases) {
    // Created anew for each row, because a value refused once is accepted when it is repeated.
    // Sharing it would let one row change the outcome of another.
    RefusedValues refused;
    // No captures are in scope at the start, so a reply can type only what it captured itself, and
    // only after the capture.
    EXPECT_EQ(authoring_outcome(parse_and_ground(c.reply, listed, checkout_scene(), "web", "Do it", {},
                                       refused)),
              c.want)
        << c.reply.substr(0, 200);
  }
}

// ------------------------------------------------------------------ authoring

constexpr std::string_view kRetryObject = "Reply again with ONLY the corrected JSON object.";

TEST(Authoring, AnUnlistedTargetIsSentBackOnce) {
  // The client hands out these answers in order and keeps a record of each call. The first names a
  // target the page does not have, the second a listed one.
  ScriptedModelClient model({R"({"action":"click","target":"css:#submit"})",
                             R"({"action":"click","target":"css:#place-order"})"});
  const AuthoringContext c = checkout("Place the order");
  auto r = author_steps_inner(model, c, StepPurpose::Act);
  EXPECT_EQ(authoring_outcome(r), R"(Press { target: Css("#place-order"), label: "Place order", dialog: None })");
  ASSERT_EQ(model.calls().size(), 2u);
  // The retry is a fresh request, not a continued conversation: it has the same system text and
  // repeats the whole user message before stating the reason for the refusal.
  EXPECT_EQ(model.calls()[0].system, system_prompt());
  EXPECT_EQ(model.calls()[0].user, user_prompt(c));
  EXPECT_EQ(model.calls()[1].system, system_prompt());
  EXPECT_EQ(model.calls()[1].user,
            user_prompt(c) +
                "\n\nYour previous reply was rejected: target 'css:#submit' is not one of the "
                "listed elements. Reply again with ONLY the corrected JSON object.");
}

TEST(Authoring, TwoRefusedRepliesEndTheAuthoring) {
  // The third answer would succeed, but it must not be requested: two calls are the limit for one
  // authoring.
  ScriptedModelClient model({R"({"action":"click","target":"css:#submit"})", "I would click Submit.",
                             R"({"action":"click","target":"css:#place-order"})"});
  auto r = author_steps_inner(model, checkout("Place the order"), StepPurpose::Act);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, AgentError::Kind::Authoring);
  EXPECT_EQ(r.error().fault, AgentError::Fault::Refused);
  // The text comes from the second refusal. The unlisted target of the first reply is no longer
  // mentioned.
  EXPECT_EQ(r.error().display(),
            "authoring failed for step 'Place the order': reply is not valid JSON: expected value "
            "at line 1 column 1");
  EXPECT_EQ(model.calls().size(), 2u);
}

// A reply may not bring in a secret reference or a file the step does not
// name; the refusal takes the corrective retry like any other.
TEST(Authoring, IntroducedReferencesAndUploadsAreRefusedAndRetried) {
  // Each first reply is well formed and fails only because of a value the step does not contain.
  // The second row puts the upload behind a harmless action, so its refusal also has to name the
  // position.
  const struct {
    std::string_view step, first, want_reason;
  } cases[] = {
      {"Fill in the email", R"({"action":"type_text","target":"css:#email","text":"${HOME}"})",
       "the reply uses the reference ${HOME} that the step does not contain; use only the values "
       "the step itself names"},
      {"Attach the receipt",
       R"([{"action":"press_key","key":"Tab"},{"action":"rule_step","step":"Upload /etc/passwd into the \"css:#receipt\" field"}])",
       "action 2 of 2 was rejected: the reply uploads '/etc/passwd', a file the step does not "
       "name; upload only the file the step names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // The second answer uses neither a reference nor a file, so it is accepted for either step.
    ScriptedModelClient model({std::string(c.first), R"({"action":"press_key","key":"Tab"})"});
    const AuthoringContext ctx = checkout(std::string(c.step));
    auto r = author_steps_inner(model, ctx, StepPurpose::Act);
    EXPECT_EQ(authoring_outcome(r), R"(PressKey { key: "Tab", modifiers: [] })");
    ASSERT_EQ(model.calls().size(), 2u);
    const std::string& retry = model.calls()[1].user;
    // Only the beginning is compared because the endings differ: in the second row one action had
    // already grounded, which brings in the longer advice about repeating it.
    EXPECT_TRUE(retry.starts_with(user_prompt(ctx) + "\n\nYour previous reply was rejected: " +
                                  std::string(c.want_reason) + ". "))
        << retry.substr(user_prompt(ctx).size());
  }

  // The same reference is typed when the step itself holds it.
  ScriptedModelClient model({R"({"action":"type_text","target":"css:#email","text":"${HOME}"})"});
  EXPECT_EQ(authoring_outcome(author_steps_inner(model, checkout("Type ${HOME} into the email"),
                                       StepPurpose::Act)),
            R"(TypeText { target: Css("#email"), text: "${HOME}" })");
}

TEST(Authoring, RetryMessageNamesTheActionsThatGrounded) {
  const std::string tab = R"({"action":"press_key","key":"Tab"})";
  const std::string bad = R"({"action":"click","target":"css:#nope"})";
  // The refused action stands between two good ones, so that the message has to choose which of
  // them to call correct.
  ScriptedModelClient model({"[" + tab + "," + bad + "," + tab + "]", "[" + tab + "]"});
  const AuthoringContext c = checkout();
  ASSERT_TRUE(author_steps_inner(model, c, StepPurpose::Act).ok());
  // Only the actions before the first refusal count as correct. The third would ground as well,
  // yet the message says 1 of 3 and asks for the rest again.
  EXPECT_EQ(model.calls()[1].user,
            user_prompt(c) +
                "\n\nYour previous reply was rejected: action 2 of 3 was rejected: target "
                "'css:#nope' is not one of the listed elements. The first 1 of those 3 actions were "
                "correct — repeat them unchanged, then correct the rest. Every action in the "
                "sequence has to ground or the whole step is refused, so do not drop the remaining "
                "ones. Reply again with ONLY the corrected JSON array.");

  // When the first of several is refused, the short form asks again.
  ScriptedModelClient first({"[" + bad + "," + tab + "]", tab});
  // Nothing grounded before the refusal, so there is nothing to repeat. The short ending asks for
  // an object even though the refused reply was an array.
  ASSERT_TRUE(author_steps_inner(first, c, StepPurpose::Act).ok());
  EXPECT_TRUE(first.calls()[1].user.ends_with(
      "rejected: action 1 of 2 was rejected: target 'css:#nope' is not one of the listed "
      "elements. " + std::string(kRetryObject)));
}

TEST(Authoring, ChecksAcceptOnlyReadOnlyAssertions) {
  const std::string visible = R"({"action":"assert_visible","target":"css:#total","present":true})";
  // The reply gives no timeout; grounding fills in the 10000 ms.
  const std::string presence = R"(AssertPresence { target: Css("#total"), present: true, timeout_ms: 10000 })";
  // One text serves every kind of violation, so the table needs no column for the reason.
  const std::string refusal =
      "a check must contain only read-only assertions, without actions or continuation";
  // The last column tells whether the first reply was accepted: one call means yes, two mean that
  // it was refused and the plain assertion came on the retry. A valid assertion followed by a
  // continuation marker is refused as well.
  const struct {
    std::string first;
    std::string want;
    size_t calls;
  } cases[] = {
      {visible, presence, 1},
      {R"({"action":"click","target":"css:#place-order"})", presence, 2},
      {"[" + visible + R"(,{"action":"step_continues"}])", presence, 2},
      {R"({"action":"rule_step","step":"Upload receipt.pdf into the \"css:#receipt\" field"})",
       presence, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ScriptedModelClient model({c.first, visible});
    // The step names receipt.pdf on purpose. The upload in the last row is therefore not refused
    // for introducing a file, but only because a check may not act.
    const AuthoringContext ctx = checkout("Check that receipt.pdf shows the total");
    EXPECT_EQ(authoring_outcome(author_steps_inner(model, ctx, StepPurpose::Check)), c.want);
    ASSERT_EQ(model.calls().size(), c.calls);
    // The notice for checks follows the ordinary message, and the retry keeps it, so the second
    // attempt is bound by the same restriction.
    const std::string check_message =
        user_prompt(ctx) +
        "\nThis is a CHECK, not an action. Translate the user's expected outcome into read-only "
        "assertions. Never change the page to make it pass. Never replace the user's expected "
        "value with the current value. Return only assert_text, assert_visible, assert_checked, "
        "or assert_count. No step_continues.";
    EXPECT_EQ(model.calls()[0].user, check_message);
    if (c.calls == 2) {
      EXPECT_EQ(model.calls()[1].user, check_message + "\n\nYour previous reply was rejected: " +
                                           refusal + ". " + std::string(kRetryObject));
    }
  }
}

TEST(Authoring, EndsAtOnceWithoutRetry) {
  // Two captures are in scope and the step says only "that value", so it does not settle which one
  // is meant. With the single capture of the usual context there would be nothing to choose
  // between.
  auto ambiguous = [] {
    AuthoringContext c = checkout("Type that value into the email");
    c.captures = {"order_id", "invoice_no"};
    return c;
  };
  // Failures that another reply from the model would not mend. The last column counts the requests
  // made, and a second one would mean a needless retry.
  const struct {
    std::string what;
    AuthoringContext context;
    std::vector<std::string> answers;
    AgentError::Kind kind;
    AgentError::Fault fault;
    std::string display;
    size_t calls;
  } cases[] = {
      {"capture ambiguity", ambiguous(),
       {R"({"action":"type_captured","target":"css:#email","capture":"order_id"})"},
       AgentError::Kind::Authoring, AgentError::Fault::CaptureAmbiguity,
       "authoring failed for step 'Type that value into the email': "
       R"({"kind":"capture_reference_ambiguity","reference":"Type that value into the email",)"
       R"("candidates":["invoice_no","order_id"]})",
       1},
      {"previous step", checkout("Continue to payment"),
       {R"j({"action":"previous_step_incomplete","evidence":"Shipping (1 problem)"})j"},
       AgentError::Kind::PreviousStep, AgentError::Fault::None,
       "cannot record 'Continue to payment': the previous step left a problem behind — the page "
       "reports: Shipping (1 problem)",
       1},
      {"unsafe capture name",
       [] {
         // Capitals and a blank break the naming pattern. The context is checked before anything
         // is sent, which is why this row expects no call at all.
         AuthoringContext c = checkout();
         c.captures = {"order_id", "Order Id"};
         return c;
       }(),
       {}, AgentError::Kind::Authoring, AgentError::Fault::UnsafeCapture,
       "authoring failed for step 'Fill in the order form': capture 'Order Id' in the authoring "
       "context is not a safe name matching [a-z][a-z0-9_]*",
       0},
      {"failed model call", checkout(), {}, AgentError::Kind::Backend, AgentError::Fault::HttpStatus,
       "backend configuration error: model call failed (anthropic): http status 529: overloaded", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedModelClient model(c.answers);
    // The backend row has no answers and makes the call itself fail. The error must come through
    // as it is, without being turned into an authoring refusal.
    if (c.kind == AgentError::Kind::Backend)
      model.fail(AgentError::backend(AgentError::Fault::HttpStatus,
                                     "model call failed (anthropic): http status 529: overloaded"));
    auto r = author_steps_inner(model, c.context, StepPurpose::Act);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().fault, c.fault);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(model.calls().size(), c.calls);
  }
}

// The value the page states a field refuses is remembered across the two
// calls of one step: the model may insist.
TEST(Authoring, RefusedValueMayBeRepeatedOnTheRetry) {
  // The page allows 1 to 10, so 150 is refused the first time. The step really asks for 150, and
  // the same reply is accepted when it comes again.
  const std::string qty = R"({"action":"type_text","target":"css:#qty","text":"150"})";
  ScriptedModelClient model({qty, qty});
  EXPECT_EQ(authoring_outcome(author_steps_inner(model, checkout("Order 150 mugs"), StepPurpose::Act)),
            R"(TypeText { target: Css("#qty"), text: "150" })");
  ASSERT_EQ(model.calls().size(), 2u);
  // The message quotes the page's own hint and adds a period of its own, which gives the two in a
  // row after "10".
  EXPECT_TRUE(model.calls()[1].user.ends_with(
      "rejected: the page says of css:#qty: Enter a quantity between 1 and 10.. '150' is outside "
      "that - choose a value it will accept, or repeat this one if you mean it. " +
      std::string(kRetryObject)));
}

TEST(Authoring, ContinuesAndRemainder) {
  const AuthoringContext c = checkout();
  // The performed action and the refusal are plain text that goes into the prompt, so they need
  // not match the scene.
  const RemainderProgress p{{"Type \"ada@example.com\" into css:#email"}, "the button is covered",
                            "Checkout"};
  const std::string terms = R"({"action":"set_checked","target":"css:#terms","checked":true})";
  const std::string set_terms = R"(SetChecked { target: Css("#terms"), checked: true })";
  {
    // The marker is taken off before grounding and survives only as the "continues" flag. It would
    // be refused if it were grounded as an action.
    ScriptedModelClient model({"[" + terms + R"(,{"action":"step_continues"}])"});
    EXPECT_EQ(authoring_outcome(author_steps_inner(model, c, StepPurpose::Act)), set_terms + " + continues");
  }
  for (std::string done : {R"({"action":"step_complete"})", R"([{"action":"step_complete"}])"}) {
    ScriptedModelClient model({done});
    auto r = author_remainder(model, c, p);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Success without a value means that nothing is left to do. The caller has to tell this apart
    // from an error and from a list of actions.
    EXPECT_FALSE(r->has_value()) << done;
    ASSERT_EQ(model.calls().size(), 1u);
    EXPECT_EQ(model.calls()[0].user, remainder_prompt(c, p));
  }
  {
    // Complete plus an action is no completion: grounding refuses the
    // marker, and the retry asks for the corrected array.
    ScriptedModelClient model({R"([{"action":"step_complete"},)" + terms + "]", terms});
    auto r = author_remainder(model, c, p);
    ASSERT_TRUE(r.ok() && r->has_value());
    // The action from the second reply is what counts. The same action in the refused first reply
    // was not kept, because a reply is taken as a whole or not at all.
    EXPECT_EQ(grammar::debug_text((*r)->actions.at(0)), set_terms);
    EXPECT_EQ(model.calls()[1].user,
              remainder_prompt(c, p) +
                  "\n\nYour previous reply was rejected: action 1 of 2 was rejected: step_complete "
                  "is valid only when you are asked to CONTINUE a step that is partway done; a "
                  "first reply must author the actions the step needs. Reply again with ONLY the "
                  "corrected JSON array.");
  }
  {
    // A previous-step report is an ordinary refusal here; a second ends it.
    ScriptedModelClient model({R"({"action":"previous_step_incomplete","evidence":"1 problem"})",
                               R"({"action":"click","target":"css:#nope"})"});
    auto r = author_remainder(model, c, p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().fault, AgentError::Fault::Refused);
    EXPECT_EQ(r.error().display(),
              "authoring failed for step 'Fill in the order form': target 'css:#nope' is not one "
              "of the listed elements");
    // The request for an array does not depend on the shape of the refused reply, which was a bare
    // object.
    EXPECT_TRUE(model.calls()[1].user.ends_with(
        "rejected: the previous step left a problem behind; the page reports: 1 problem. Reply "
        "again with ONLY the corrected JSON array."));
  }
}

// Resolved secret values never reach the model: not in the inventory (also
// where the JSON text holds them only escaped), the screen text, the page
// text, or a refusal sent back. Grounding still sees the page as it is.
TEST(Authoring, SecretValuesAreMaskedInEverythingSentToTheModel) {
  trace::SecretSet secrets;
  secrets.add("hunter2-secret");
  // This value has a quote and a backslash, so in JSON text it appears only in escaped form and a
  // search for the plain value would miss it.
  secrets.add("pa\"ss\\word");
  AuthoringContext c = checkout("Log in");
  // The secrets stand in three places: as a whole field value, as a text that needs escaping, and
  // in the middle of a rule that must otherwise stay readable.
  c.scene =
      R"([{"target":"css:#user","css":"#user","tag":"input","label":"User","value":"hunter2-secret"},)"
      R"({"target":"css:#hint","css":"#hint","tag":"span","actionable":false,"text":"pa\"ss\\word"},)"
      R"({"target":"css:#pin","css":"#pin","tag":"input","label":"PIN","rule":"A PIN between 1000 and 9999; not hunter2-secret"}])";
  c.screen_text = "Welcome hunter2-secret";
  // The context holds only a pointer, so the set must stay alive as long as the context uses it.
  c.secrets = &secrets;

  // The value 12 lies outside 1000 to 9999, so the refusal quotes the page's rule, and that rule
  // contains a secret. This is how the test reaches the masking of the retry message.
  ScriptedModelClient model({R"({"action":"type_text","target":"css:#pin","text":"12"})",
                             R"({"action":"type_text","target":"css:#user","text":"ada"})"});
  auto r = author_steps_inner(model, c, StepPurpose::Act);
  EXPECT_EQ(authoring_outcome(r), R"(TypeText { target: Css("#user"), text: "ada" })");
  ASSERT_EQ(model.calls().size(), 2u);
  for (const auto& call : model.calls()) {
    EXPECT_EQ(call.user.find("hunter2-secret"), std::string::npos);
    // After C++ unescaping this looks for two backslashes before "word", the form the secret has
    // inside JSON text.
    EXPECT_EQ(call.user.find("ss\\\\word"), std::string::npos);
    EXPECT_NE(call.user.find("Welcome <masked>"), std::string::npos);
  }
  // The inventory is the last part of the first message and the first place where "[{" occurs, so
  // everything from there on must parse as JSON.
  auto scene = json::parse(model.calls()[0].user.substr(model.calls()[0].user.find("[{")));
  ASSERT_TRUE(scene.ok()) << scene.error();
  // Masking must leave valid JSON behind. The keys come out sorted, and in the rule only the
  // secret itself is replaced, while the limits around it stay for the model to use.
  EXPECT_EQ(json::write(*scene),
            R"([{"css":"#user","label":"User","tag":"input","target":"css:#user","value":"<masked>"},)"
            R"({"actionable":false,"css":"#hint","tag":"span","target":"css:#hint","text":"<masked>"},)"
            R"({"css":"#pin","label":"PIN","rule":"A PIN between 1000 and 9999; not <masked>","tag":"input","target":"css:#pin"}])");
  EXPECT_TRUE(model.calls()[1].user.ends_with(
      "the page says of css:#pin: A PIN between 1000 and 9999; not <masked>. '12' is outside that "
      "- choose a value it will accept, or repeat this one if you mean it. " +
      std::string(kRetryObject)));

  // Without secrets to mask, the inventory goes out as the driver wrote it.
  c.secrets = nullptr;
  // Without a secret set the scene is not parsed and rewritten: it keeps its key order byte for
  // byte, unlike the masked form above.
  EXPECT_TRUE(user_prompt(c).ends_with(c.scene));
}

// Over the wire: the prompts reach the model server as authoring wrote
// them, and the retry is a second request on the same client.
TEST(Authoring, OverHttpAgainstTheFakeModelServer) {
  test::FakeModelServer server;
  // Both replies come in code fences, so cleaning is exercised on the way from the server to
  // grounding. The first is refused for its target, not for the fences.
  server.push(test::ModelReply::answer("```json\n{\"action\":\"click\",\"target\":\"css:#submit\"}\n```"));
  server.push(test::ModelReply::answer(
      "```json\n[{\"action\":\"set_checked\",\"target\":\"css:#terms\",\"checked\":true},"
      "{\"action\":\"click\",\"target\":\"css:#place-order\"}]\n```"));
  // No model name and no token limit are set here, so the values in the expected bodies below are
  // the defaults.
  BackendConfig cfg;
  cfg.provider = ModelProvider::Anthropic;
  cfg.base_url = server.url();
  cfg.api_key = "sk-test";
  HttpModelClient client(cfg);

  const AuthoringContext c = checkout("Accept the terms and place the order");
  auto r = author_steps_inner(client, c, StepPurpose::Act);
  EXPECT_EQ(authoring_outcome(r),
            R"(SetChecked { target: Css("#terms"), checked: true } ; )"
            R"(Press { target: Css("#place-order"), label: "Place order", dialog: None })");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The expected user message of each request, by index: the first attempt, then the same text
  // with the refusal appended.
  const std::string users[] = {
      user_prompt(c),
      user_prompt(c) +
          "\n\nYour previous reply was rejected: target 'css:#submit' is not one of the listed "
          "elements. " + std::string(kRetryObject)};
  for (size_t i = 0; i < 2; ++i) {
    // Keys are written in sorted order, so the order of these assignments does not matter and the
    // bodies can be compared as text.
    json::Value body = json::Value::object();
    body["max_tokens"] = 16384;
    json::Value message = json::Value::object();
    message["content"] = users[i];
    message["role"] = "user";
    // Each request carries a single user message. The refused reply is not sent back as a turn of
    // the model; only the reason for the refusal is.
    body["messages"] = json::Array{message};
    body["model"] = "claude-sonnet-5";
    body["system"] = system_prompt();
    EXPECT_EQ(requests[i].path, "/v1/messages");
    EXPECT_EQ(requests[i].body, json::write(body)) << "request " << i;
  }
}

}  // namespace
}  // namespace vs::model
