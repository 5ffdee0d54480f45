/*
 * Checks how a Clarification, the record of a step that could not be carried out as written,
 * becomes JSON. The tests fill the record field by field, pass raw scene text through
 * scene_inventory, and compare the exact string that json::write makes from clarification_value.
 * Because whole strings are compared, key order, omitted keys and escaping are all part of what is
 * checked. Secrets are masked while the value is built, and only when a SecretSet is passed in.
 */
#include "model/clarify.h"

#include <gtest/gtest.h>

#include "flow/step.h"
#include "grammar/resolver.h"
#include "trace/leak_scan.h"

namespace vs::model {
namespace {

// The name is the form written under "stage" in the JSON below; the display text is separate
// wording, so changing one must not change the other.
TEST(Clarification, Stages) {
  EXPECT_EQ(stage_name(ClarifyStage::NoModel), "no_model");
  EXPECT_EQ(stage_display(ClarifyStage::NoModel), "no model backend");
  EXPECT_EQ(stage_name(ClarifyStage::Model), "model");
  EXPECT_EQ(stage_display(ClarifyStage::Model), "model could not ground");
}

// The capture and rules_error keys are left out while unset, whereas completed_steps and scene are
// written as [] when empty, and step_index starts at 0.
TEST(Clarification, OptionalKeysAndEmptyLists) {
  Clarification c;
  c.step = "Open the report";
  c.stage = ClarifyStage::Model;
  c.reason = "no listed element";
  // Text that is not a scene yields an empty inventory rather than an error, so a clarification
  // can still be produced.
  c.scene = scene_inventory("not a scene");
  c.hint = "name the element in quotes";
  EXPECT_EQ(json::write(clarification_value(c)),
            R"({"completed_steps":[],"hint":"name the element in quotes",)"
            R"("reason":"no listed element","scene":[],"stage":"model",)"
            R"("step":"Open the report","step_index":0})");

  // The same record is reused, so the only differences in the output come from these three fields.
  c.capture_reference = "Type it";
  c.capture_candidates = {"a", "b"};
  c.step_index = 7;
  EXPECT_EQ(json::write(clarification_value(c)),
            R"({"capture_candidates":["a","b"],"capture_reference":"Type it",)"
            R"("completed_steps":[],"hint":"name the element in quotes",)"
            R"("reason":"no listed element","scene":[],"stage":"model",)"
            R"("step":"Open the report","step_index":7})");
}

// A step the grammar cannot read and no model to ask: the clarification
// carries the grammar's refusal and the screen, keys sorted at every level,
// and no resolved secret value anywhere in it.
TEST(Clarification, UnresolvableStepWithTheSceneAndSecretsMasked) {
  trace::SecretSet secrets;
  // This value is planted twice, in the reason and in the text of one scene element, to show that
  // masking reaches nested strings too.
  secrets.add("hunter2-pw");

  const std::string step = "Frobnicate the login form";
  auto rules = grammar::resolve_step("web", flow::FlowStep::plain(step));
  ASSERT_FALSE(rules.ok());

  // The inventory drops css, value and actionable, so the typed "ada" does not appear in the
  // output. An "invalid" of false is dropped as well; only true is carried over.
  constexpr std::string_view scene = R"([
    {"target":"css:#user","css":"#user","tag":"input","type":"text","label":"User",
     "value":"ada","actionable":true},
    {"target":"css:#msg","css":"#msg","tag":"p","actionable":false,
     "text":"Wrong password hunter2-pw","invalid":false},
    {"target":"css:#pw","css":"#pw","tag":"input","type":"password","label":"Password",
     "rule":"at least 8 characters","invalid":true}
  ])";

  Clarification c;
  c.step = step;
  c.step_index = 2;
  c.stage = ClarifyStage::NoModel;
  c.reason = "the page shows hunter2-pw";
  c.rules_error = rules.error().display();
  // ${PASSWORD} is a placeholder and not the secret's value, so masking leaves it as it is.
  c.completed_steps = {"Go to /login", "Type ${PASSWORD} into the \"Password\" field"};
  c.scene = scene_inventory(scene);
  c.hint = "configure a model backend or rewrite the step in the step grammar";

  const std::string want =
      R"({"completed_steps":["Go to /login","Type ${PASSWORD} into the \"Password\" field"],)"
      R"("hint":"configure a model backend or rewrite the step in the step grammar",)"
      R"("reason":"the page shows <masked>",)"
      R"("rules_error":"cannot resolve step 'Frobnicate the login form': expected 'Type <text> )"
      R"(into the <id>|\"<label>\" field', 'Press the <id>|\"<label>\" button', 'Click )"
      R"(\"<text>\"', 'Clear the … field', 'Press <Key>', or 'Wait until page shows <text>'",)"
      R"("scene":[)"
      R"({"label":"User","tag":"input","target":"css:#user","type":"text"},)"
      R"({"tag":"p","target":"css:#msg","text":"Wrong password <masked>"},)"
      R"({"invalid":true,"label":"Password","rule":"at least 8 characters","tag":"input",)"
      R"("target":"css:#pw","type":"password"}],)"
      R"("stage":"no_model","step":"Frobnicate the login form","step_index":2})";
  EXPECT_EQ(json::write(clarification_value(c, &secrets)), want);

  // The record itself is left as it was; without the set nothing is masked.
  EXPECT_EQ(c.reason, "the page shows hunter2-pw");
  EXPECT_NE(json::write(clarification_value(c)).find("hunter2-pw"), std::string::npos);
}

}  // namespace
}  // namespace vs::model
