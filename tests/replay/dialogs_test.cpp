/*
 * Checks how a step's declared dialog travels from its JSON parameters to the driver. The
 * declaration is parsed into an optional dialog, turned into an arm whose reply has its secrets
 * filled in, and then armed on the driver before the pointer action runs. After the action the
 * fired dialog is taken back and compared with the declaration. Dispatch answers on two levels: an
 * error means the driver failed, while a successful result holds either nothing or the text of a
 * step failure. The tests run against a scripted driver whose call log shows which calls were made
 * and in what order.
 */
#include <gtest/gtest.h>

#include "base/env.h"
#include "driver/basic_drivers.h"
#include "replay/step_parts.h"
#include "step_fixture.h"
#include "trace/leak_scan.h"

namespace vs::replay {
namespace {

using driver::UiaSelector;
using test_support::ScriptedDialog;
using testing::Scripted;
using trace::DialogDisposition;

const UiaSelector kDelete = UiaSelector::by_css("#delete");

// Leaving out the message means its text is not checked, so a dismissal without one passes
// whatever the dialog says.
trace::Dialog declared(DialogDisposition d, std::optional<std::string> message = std::nullopt,
                       std::optional<std::string> reply = std::nullopt) {
  trace::Dialog out;
  out.disposition = d;
  out.message = std::move(message);
  out.reply = std::move(reply);
  return out;
}

// A page whose #delete button opens the given dialog when clicked.
void add_delete_button(Scripted& t, std::optional<ScriptedDialog> dialog) {
  t.add_css("#delete").on_click.dialog = std::move(dialog);
}

// With no position given, a click reaches the driver as invoke; with one, it becomes click_at.
const PointerAction kClick{PointerAction::Kind::Click, std::nullopt};

TEST(DialogFromParams, ReadsTheDeclaration) {
  auto none = dialog_from_params(testing::step(R"({"type":"click","params":{}})").action);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto some = dialog_from_params(
      testing::step(R"({"type":"click","params":{"dialog":{"disposition":"dismiss","message":"Sure?"}}})").action);
  ASSERT_TRUE(some.ok());
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ((*some)->disposition, DialogDisposition::Dismiss);
  EXPECT_EQ((*some)->message, "Sure?");

  // A declaration that does not read is an error, never "no dialog".
  for (const char* bad : {R"({"disposition":"accept","colour":"red"})", R"({"disposition":"maybe"})", R"("accept")"}) {
    // Each fragment is spliced in as the value of "dialog". The three cover an unknown key, an
    // unknown disposition and a value that is not an object.
    auto r =
        dialog_from_params(testing::step(std::string(R"({"type":"click","params":{"dialog":)") + bad + "}}").action);
    EXPECT_FALSE(r.ok()) << bad;
  }
}

TEST(DialogArm, ResolvesOnlyTheReply) {
  trace::SecretSet secrets;
  ASSERT_TRUE(env_set("VS_DIALOG_TEST_REPLY", "s3cret-value").ok());
  // Cleared explicitly so that a variable inherited from the environment cannot make the
  // missing-secret case below succeed.
  ASSERT_TRUE(env_unset("VS_DIALOG_TEST_UNSET").ok());
  auto arm = dialog_arm(
      declared(DialogDisposition::Accept, "Hello ${VS_DIALOG_TEST_REPLY}", "${VS_DIALOG_TEST_REPLY} ${captured.x}"), secrets);
  ASSERT_TRUE(arm.ok());
  // The message keeps its placeholder as written; only the reply receives the secret's value. In
  // the reply, ${captured.x} also survives, since it does not name an environment secret.
  EXPECT_EQ(arm->message, "Hello ${VS_DIALOG_TEST_REPLY}");
  EXPECT_EQ(arm->reply, "s3cret-value ${captured.x}");
  EXPECT_EQ(arm->disposition, DialogDisposition::Accept);

  auto missing = dialog_arm(declared(DialogDisposition::Accept, std::nullopt, "${VS_DIALOG_TEST_UNSET}"), secrets);
  ASSERT_FALSE(missing.ok());
  // The error carries the bare variable name, without the ${} around it.
  EXPECT_EQ(missing.error().name, "VS_DIALOG_TEST_UNSET");
}

TEST(DispatchWithDialog, DeclaredDialogIsArmedAndVerified) {
  trace::SecretSet secrets;
  struct Case {
    const char* what;
    std::optional<ScriptedDialog> opens;
    trace::Dialog declared;
    std::optional<std::string> failure;
  };
  // Matching is by case-sensitive substring: "order 7" occurs in "Delete order 7?" and passes,
  // while "DELETE" does not match "Delete" and yields a failure text quoting both sides.
  const std::vector<Case> cases = {
      {"no dialog opens", std::nullopt, declared(DialogDisposition::Accept), "the declared dialog did not open"},
      {"message contained", ScriptedDialog{"confirm", "Delete order 7?"},
       declared(DialogDisposition::Accept, "order 7"), std::nullopt},
      {"message differs in case only", ScriptedDialog{"confirm", "Delete order 7?"},
       declared(DialogDisposition::Accept, "DELETE"),
       "the dialog said 'Delete order 7?', which does not contain the declared 'DELETE'"},
      {"dismissed as declared", ScriptedDialog{"confirm", "Leave?"}, declared(DialogDisposition::Dismiss),
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new driver for each case keeps the call counts below from adding up across cases.
    Scripted t;
    add_delete_button(t, c.opens);
    auto r = dispatch_with_dialog(t.driver, c.declared, kClick, kDelete, secrets);
    ASSERT_TRUE(r.ok()) << c.what;
    // Compares optionals, so a case with no failure requires an empty result, not an empty string.
    EXPECT_EQ(*r, c.failure) << c.what;
    EXPECT_EQ(t.calls("arm_dialog").size(), 1u) << c.what;
    EXPECT_EQ(t.calls("invoke"), (std::vector<std::string>{"invoke(css=#delete)"})) << c.what;
    // The arm's record was taken: nothing is left over for the next step.
    EXPECT_FALSE(t.script->fired.has_value()) << c.what;
  }
}

TEST(DispatchWithDialog, EachPointerActionRunsInsideTheDialog) {
  trace::SecretSet secrets;
  struct Case {
    PointerAction action;
    const char* call;
  };
  // No dialog opens in these cases, so they share one failure text and differ only in the driver
  // call. The click has a position here and therefore expects click_at.
  const std::vector<Case> cases = {
      {{PointerAction::Kind::Click, std::make_pair(10.0, 90.5)}, "click_at(css=#delete, 10, 90.5)"},
      {{PointerAction::Kind::DoubleClick, std::nullopt}, "double_click(css=#delete)"},
      {{PointerAction::Kind::RightClick, std::nullopt}, "context_click(css=#delete)"},
      {{PointerAction::Kind::Hover, std::nullopt}, "hover(css=#delete)"},
  };
  for (const auto& c : cases) {
    Scripted t;
    add_delete_button(t, std::nullopt);
    auto r = dispatch_with_dialog(t.driver, declared(DialogDisposition::Accept), c.action, kDelete, secrets);
    ASSERT_TRUE(r.ok()) << c.call;
    EXPECT_EQ(*r, "the declared dialog did not open") << c.call;
    // Guards the indexing below; entries after the third are allowed.
    ASSERT_GE(t.script->log.size(), 3u);
    EXPECT_EQ(t.script->log[0], "arm_dialog(accept)");
    EXPECT_EQ(t.script->log[1], c.call);
    EXPECT_EQ(t.script->log[2], "take_fired_dialog()");
  }
}

TEST(DispatchWithDialog, WithoutDeclarationOnlyActs) {
  trace::SecretSet secrets;
  Scripted t;
  add_delete_button(t, ScriptedDialog{"alert", "Saved"});
  auto r = dispatch_with_dialog(t.driver, std::nullopt, kClick, kDelete, secrets);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  // Comparing the whole log shows that nothing was armed before the click and no record was taken
  // after it.
  EXPECT_EQ(t.script->log, (std::vector<std::string>{"invoke(css=#delete)"}));
  // The dialog is left for the step's unexpected-dialog check.
  ASSERT_TRUE(t.script->unexpected.has_value());
  EXPECT_EQ(t.script->unexpected->message, "Saved");
}

TEST(DispatchWithDialog, UnsetReplySecretStopsBeforeTheAction) {
  trace::SecretSet secrets;
  ASSERT_TRUE(env_unset("VS_DIALOG_TEST_NOPE").ok());
  Scripted t;
  add_delete_button(t, ScriptedDialog{"prompt", "Name?"});
  auto r = dispatch_with_dialog(t.driver, declared(DialogDisposition::Accept, std::nullopt, "${VS_DIALOG_TEST_NOPE}"),
                                kClick, kDelete, secrets);
  // A missing secret is reported as a step failure, not as a run error, so the result itself is
  // ok.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "secret ${VS_DIALOG_TEST_NOPE} is not set in the environment");
  // The reply is resolved before the driver is touched: an empty log means neither the arming nor
  // the click happened.
  EXPECT_TRUE(t.script->log.empty());
}

TEST(DispatchWithDialog, DriverFailuresAreRunErrors) {
  trace::SecretSet secrets;
  // A driver without dialogs refuses to arm.
  driver::NoOpDriver noop;
  auto refused = dispatch_with_dialog(noop, declared(DialogDisposition::Accept), kClick, kDelete, secrets);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "driver error: UIA query failed: dialog handling is web-only");

  Scripted t;
  add_delete_button(t, std::nullopt);
  // Here arming succeeds and the action fails. No dialog opened either, but the driver error must
  // win over the "did not open" text.
  t.script->fail_next("invoke", driver::DriverError::input_injection("no pointer"));
  auto failed = dispatch_with_dialog(t.driver, declared(DialogDisposition::Accept), kClick, kDelete, secrets);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "driver error: input injection failed: no pointer");
}

}  // namespace
}  // namespace vs::replay
