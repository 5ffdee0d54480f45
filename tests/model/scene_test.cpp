/*
 * Checks the functions that read a scene, a JSON array of page elements, against literal texts.
 * Several tests share one scene, kSceneEntries, and look at it from different sides: the tokens it
 * lists, which of them are actionable, the target a token becomes, and the label and rule that go
 * with it. The inventory tests use small scenes of their own, since they compare whole
 * SceneElement values and the JSON written from them. A scene that cannot be read is expected to
 * give empty results instead of an error.
 */
#include "model/scene.h"

#include <gtest/gtest.h>

#include "trace/leak_scan.h"

namespace vs::model {
namespace {

// The entries mix complete, partial and malformed elements, and their order counts because the
// first test compares the token list in sequence. Of the 15 entries, the div and the bare string
// have neither a target nor a css, so 13 tokens remain. A new entry with either field must be
// added to that list too, and one with actionable false also changes the size check there.
constexpr std::string_view kSceneEntries = R"([
  {"target":"css:#save","css":"#save","tag":"button","actionable":true,"label":"Save"},
  {"target":"css:#total","css":"#total","tag":"span","actionable":false,"text":"42.00"},
  {"css":"a.help","tag":"a","text":"Help","actionable":"no"},
  {"tag":"div","text":"no token at all"},
  "not an element",
  {"target":"id:user","label":"","text":"User"},
  {"target":"text:Hello","label":7,"text":"Hello there"},
  {"target":"odd","css":"#odd","text":""},
  {"target":"odder"},
  {"target":"framed:Pay > css:#n","scope":{"frame":"Pay","inner":"css:#n"},"rule":"letters only"},
  {"target":"framed:bad","scope":{"frame":"Pay","inner":"#n"}},
  {"target":"scoped:ok","scope":{"container":"css:.card","anchor":"Order 1","inner":"text:Open"}},
  {"target":"scoped:no-anchor","scope":{"container":"item","inner":"css:.open"}},
  {"target":"scoped:neither","scope":{"inner":"css:.open"}},
  {"target":"scoped:not-object","scope":"item"}
])";

TEST(Scene, TokensInSceneOrder) {
  EXPECT_EQ(scene_targets(kSceneEntries),
            (std::vector<std::string>{"css:#save", "css:#total", "css:a.help", "id:user",
                                      "text:Hello", "odd", "odder", "framed:Pay > css:#n",
                                      "framed:bad", "scoped:ok", "scoped:no-anchor",
                                      "scoped:neither", "scoped:not-object"}));
  // Only the boolean false makes an element readable-only.
  auto actionable = scene_actionable_targets(kSceneEntries);
  EXPECT_EQ(std::count(actionable.begin(), actionable.end(), "css:#total"), 0);
  // The entry says "no" as a string, which is not the boolean false, so it still counts as
  // actionable.
  EXPECT_EQ(std::count(actionable.begin(), actionable.end(), "css:a.help"), 1);
  EXPECT_EQ(actionable.size(), scene_targets(kSceneEntries).size() - 1);

  EXPECT_TRUE(scene_token_is_actionable(kSceneEntries, "css:#save"));
  // The bare css is accepted beside the token, but it must match whole: "save" without the # finds
  // no element.
  EXPECT_TRUE(scene_token_is_actionable(kSceneEntries, "#save"));
  EXPECT_TRUE(scene_token_is_actionable(kSceneEntries, "a.help"));
  EXPECT_FALSE(scene_token_is_actionable(kSceneEntries, "css:#total"));
  EXPECT_FALSE(scene_token_is_actionable(kSceneEntries, "#total"));
  EXPECT_FALSE(scene_token_is_actionable(kSceneEntries, "save"));
}

TEST(Scene, TargetsFromTokens) {
  // The string "none" stands for an empty result. framed:bad has an inner "#n" without a kind
  // prefix such as css:, and no css of its own to fall back on. The last row shows that a bare css
  // is no token here, although scene_token_is_actionable takes it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"css:#save", "Css(\"#save\")"},
      // An element matches by its css too.
      {"css:a.help", "Css(\"a.help\")"},
      {"id:user", "AutomationId(\"user\")"},
      {"text:Hello", "Text(\"Hello\")"},
      // A token that does not read falls back to the element's css.
      {"odd", "Css(\"#odd\")"},
      {"odder", "none"},
      {"framed:Pay > css:#n", "Framed { frame: \"Pay\", inner: Css(\"#n\") }"},
      {"framed:bad", "none"},
      {"scoped:ok",
       "Scoped { container: \"css:.card\", anchor: \"Order 1\", also: [], inner: Text(\"Open\") }"},
      {"scoped:no-anchor", "none"},
      {"scoped:neither", "none"},
      {"scoped:not-object", "none"},
      {"css:#missing", "none"},
      {"#save", "none"},
  };
  for (const auto& [token, want] : cases) {
    auto t = target_from_scene(kSceneEntries, token);
    EXPECT_EQ(t ? grammar::debug_text(*t) : "none", want) << token;
  }
}

TEST(Scene, LabelsAndRules) {
  using Opt = std::optional<std::string>;
  const std::pair<std::string_view, Opt> labels[] = {
      {"css:#save", "Save"},
      // A present but empty label gives none, with no fall-back to the text.
      {"id:user", std::nullopt},
      // A label that is not a text falls back to a non-empty text.
      {"text:Hello", "Hello there"},
      {"css:#total", "42.00"},
      {"odd", std::nullopt},
      {"odder", std::nullopt},
      {"css:#missing", std::nullopt},
  };
  for (const auto& [token, want] : labels) EXPECT_EQ(scene_label(kSceneEntries, token), want) << token;
  EXPECT_EQ(scene_rule(kSceneEntries, "framed:Pay > css:#n"), Opt("letters only"));
  EXPECT_EQ(scene_rule(kSceneEntries, "css:#save"), std::nullopt);
}

TEST(Scene, UnparsableScenesAreEmpty) {
  // The third text holds the very element looked for, but as a lone object, and the last is a
  // proper array with no object in it.
  for (std::string_view text : {"", "nope", "{\"target\":\"css:#a\"}", "[1, 2", "[\"css:#a\"]"}) {
    EXPECT_TRUE(scene_targets(text).empty()) << text;
    EXPECT_TRUE(scene_inventory(text).empty()) << text;
    EXPECT_FALSE(target_from_scene(text, "css:#a")) << text;
  }
  // Nesting beyond the reader's limit is an unparsable scene, not a fault.
  std::string deep = "[" + std::string(200, '[') + std::string(200, ']') + "]";
  EXPECT_TRUE(scene_targets(deep).empty());
}

TEST(SceneInventory, ElementsAsTheClarificationShowsThem) {
  constexpr std::string_view scene = R"([
    {"target":"css:#a","tag":"input","label":"Amount","text":"","type":"number",
     "rule":"Enter a number","invalid":true,"value":"12","role":"textbox"},
    {"css":"#b","tag":5,"invalid":false,"label":null},
    {"tag":"div","text":"left out"},
    {"target":"css:#c","invalid":"yes","type":["x"]}
  ])";
  auto inv = scene_inventory(scene);
  ASSERT_EQ(inv.size(), 3u);
  EXPECT_EQ(inv[0], (SceneElement{"css:#a", "input", "Amount", "", "number", "Enter a number",
                                  true}));
  // With no target, the token is built from the css, "#b" becoming "css:#b". A tag that is a
  // number, a null label and an invalid of false come out the same as missing fields.
  EXPECT_EQ(inv[1], (SceneElement{"css:#b", {}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(inv[2], (SceneElement{"css:#c", {}, {}, {}, {}, {}, {}}));

  // Keys are written in alphabetical order and unset fields are left out, while the empty text is
  // present and so is kept.
  EXPECT_EQ(json::write(scene_element_value(inv[0])),
            R"({"invalid":true,"label":"Amount","rule":"Enter a number","tag":"input",)"
            R"("target":"css:#a","text":"","type":"number"})");
  EXPECT_EQ(json::write(scene_element_value(inv[1])), R"({"target":"css:#b"})");
}

TEST(SceneInventory, MasksSecretValues) {
  trace::SecretSet secrets;
  secrets.add("s3cret-pass");
  constexpr std::string_view scene = R"([
    {"target":"css:#pw","label":"Password s3cret-pass","text":"s3cret-pass!",
     "rule":"not s3cret-pass"}
  ])";
  auto inv = scene_inventory(scene, &secrets);
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0].label, "Password <masked>");
  EXPECT_EQ(inv[0].text, "<masked>!");
  EXPECT_EQ(inv[0].rule, "not <masked>");
  // Masking happens only when a secret set is passed; the same scene read without one keeps the
  // value in clear.
  EXPECT_EQ(scene_inventory(scene)[0].text, "s3cret-pass!");
}

}  // namespace
}  // namespace vs::model
