// Redaction rules: their JSON and YAML forms, the header round trip,
// resolution through a driver and painting.
#include "evidence/redaction.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "codec/yaml.h"
#include "evidence/image.h"
#include "support/scripted_driver.h"
#include "trace/trace_line.h"

namespace vs::evidence {
namespace {

using driver::Rect;
using driver::RgbaImage;
using test_support::Script;
using test_support::ScriptedDriver;

// Works in two stages: the text is composed into generic content, then the rules are read from it.
// Syntax errors pass through unchanged. Errors from the second stage are rendered with the same
// road that the reading used, which gives them their path and position.
Result<std::vector<RedactionRule>, std::string> from_yaml(std::string_view text) {
  auto content = yaml::compose(text);
  if (!content) return err(std::move(content.error()));
  const codec::Road road = codec::Road::yaml_text();
  auto rules = codec::read<std::vector<RedactionRule>>(*content, road);
  if (!rules) return err(rules.error().render(road));
  return std::move(rules).value();
}

// These helpers set the target and leave the mode at its default. The comparisons with parsed
// "mask" rules rely on that default being the mask mode.
RedactionRule css(std::string s) { return {RedactTarget::css(std::move(s))}; }
RedactionRule aid(std::string s) { return {RedactTarget::automation_id(std::move(s))}; }
RedactionRule fixed(int32_t x, int32_t y, uint32_t w, uint32_t h) { return {RedactTarget::fixed({x, y, w, h})}; }

TEST(RedactionRuleJson, ReadsEveryKindInAnyKeyOrder) {
  struct Case {
    std::string text;
    RedactionRule rule;
  };
  for (const Case& c : {
           // An unknown key such as comment is skipped. The last case takes each number to the end
           // of its range and has a height of 0, so reading does not reject a rectangle that
           // paints nothing.
           Case{R"({"target":{"css":"#card"},"mode":"mask"})", css("#card")},
           Case{R"({"mode":"mask","target":{"automation_id":"balance"}})", aid("balance")},
           Case{R"({"target":{"rect":[-10,-10,20,20]},"mode":"mask"})", fixed(-10, -10, 20, 20)},
           Case{R"({"comment":"hide the card","target":{"css":".pan"},"mode":"mask"})", css(".pan")},
           Case{R"({"target":{"rect":[-2147483648,2147483647,4294967295,0]},"mode":"mask"})",
                fixed(INT32_MIN, INT32_MAX, UINT32_MAX, 0)},
       }) {
    auto rule = codec::from_json_text<RedactionRule>(c.text);
    ASSERT_TRUE(rule.ok()) << c.text << ": " << rule.error();
    EXPECT_EQ(*rule, c.rule) << c.text;
  }
}

TEST(RedactionRuleJson, RefusesWhatIsNotARule) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : {
           // The column is that of the last character read when the fault shows. A missing field
           // shows at the closing brace, column 26 here. A second key in target shows at the end
           // of that map, column 38, but a repeated mode shows at the key itself, before its
           // value. A short rect fails at its closing bracket and -5 at its last digit.
           Case{R"({"target":{"css":"#card"}})", "missing field `mode` at line 1 column 26"},
           Case{R"({"mode":"mask"})", "missing field `target` at line 1 column 15"},
           Case{R"({"target":{"xpath":"//a"},"mode":"mask"})",
                "unknown variant `xpath`, expected one of `css`, `automation_id`, `rect` at line 1 column 18"},
           Case{R"({"target":{"css":"a","rect":[0,0,1,1]},"mode":"mask"})",
                "invalid value: map, expected map with a single key at line 1 column 38"},
           Case{R"({"target":{},"mode":"mask"})", "invalid value: map, expected map with a single key at line 1 column 12"},
           Case{R"({"target":"css","mode":"mask"})",
                "invalid type: unit variant, expected newtype variant at line 1 column 15"},
           Case{R"({"target":{"rect":[0,0,-5,5]},"mode":"mask"})",
                "invalid value: integer `-5`, expected u32 at line 1 column 25"},
           Case{R"({"target":{"rect":[0,0,5]},"mode":"mask"})",
                "invalid length 3, expected a tuple of size 4 at line 1 column 25"},
           Case{R"({"target":{"rect":[0,0,5,5,5]},"mode":"mask"})",
                "invalid length 5, expected fewer elements in array at line 1 column 29"},
           Case{R"({"target":{"rect":[2147483648,0,5,5]},"mode":"mask"})",
                "invalid value: integer `2147483648`, expected i32 at line 1 column 29"},
           Case{R"({"target":{"rect":[0.5,0,5,5]},"mode":"mask"})",
                "invalid type: floating point `0.5`, expected i32 at line 1 column 22"},
           Case{R"({"target":{"css":"a"},"mode":"blur"})",
                "unknown variant `blur`, expected `mask` at line 1 column 35"},
           Case{R"({"target":{"css":"a"},"mode":"mask","mode":"mask"})", "duplicate field `mode` at line 1 column 42"},
       }) {
    auto rule = codec::from_json_text<RedactionRule>(c.text);
    ASSERT_FALSE(rule.ok()) << c.text;
    EXPECT_EQ(rule.error(), c.error) << c.text;
  }
}

TEST(RedactionRuleYaml, ReadsTheSpecListForm) {
  // The quotes around #card matter: in YAML a # after a space starts a comment, and the selector
  // would be lost. Block and flow styles are mixed to show that both give the same rules.
  auto rules = from_yaml(
      "- target:\n"
      "    css: '#card'\n"
      "  mode: mask\n"
      "- mode: mask\n"
      "  target: {automation_id: balance}\n"
      "- target:\n"
      "    rect:\n"
      "      - -10\n"
      "      - -10\n"
      "      - 20\n"
      "      - 20\n"
      "  mode: mask\n"
      "- {target: {rect: [0, 0, 5, 5]}, mode: mask, note: header band}\n");
  ASSERT_TRUE(rules.ok()) << rules.error();
  // The list keeps the order of the text, and the extra note key in the last item has no effect.
  EXPECT_EQ(*rules, (std::vector<RedactionRule>{css("#card"), aid("balance"), fixed(-10, -10, 20, 20), fixed(0, 0, 5, 5)}));
}

TEST(RedactionRuleYaml, RefusesWithPathAndPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : {
           // Unlike the JSON errors, these point to where the faulty item starts: -1 begins at
           // column 25, and the missing mode is reported at column 3, where the rule's mapping
           // opens. The path goes as deep as the fault, to [0].target.rect[2] for one number, and
           // stops at [0].target for an unknown kind.
           Case{"- target: {css: a}\n", "[0]: missing field `mode` at line 1 column 3"},
           Case{"- target: {id: a}\n  mode: mask\n",
                "[0].target: unknown variant `id`, expected one of `css`, `automation_id`, `rect` at line 1 column 12"},
           Case{"- target: {rect: [0, 0, -1, 5]}\n  mode: mask\n",
                "[0].target.rect[2]: invalid value: integer `-1`, expected u32 at line 1 column 25"},
           Case{"- target: {rect: [1, 2, 3]}\n  mode: mask\n",
                "[0].target.rect: invalid length 3, expected a tuple of size 4 at line 1 column 18"},
           Case{"- target: {css: a}\n  mode: hide\n",
                "[0].mode: unknown variant `hide`, expected `mask` at line 2 column 9"},
       }) {
    auto rules = from_yaml(c.text);
    ASSERT_FALSE(rules.ok()) << c.text;
    EXPECT_EQ(rules.error(), c.error) << c.text;
  }
}

TEST(RedactionRuleWriters, DirectTextPutsTargetFirstAndValuesSortKeys) {
  // Direct text follows the order of the fields, target then mode. The header entries below are
  // generic values with sorted keys, so mode comes first there.
  EXPECT_EQ(codec::to_json(css("#card")), R"({"target":{"css":"#card"},"mode":"mask"})");
  EXPECT_EQ(codec::to_json(fixed(-1, 2, 3, 4)), R"({"target":{"rect":[-1,2,3,4]},"mode":"mask"})");
  const auto entries = rules_to_header({aid("balance"), fixed(-1, 2, 3, 4)});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::write(json::to_content(entries[0])), R"({"mode":"mask","target":{"automation_id":"balance"}})");
  EXPECT_EQ(json::write(json::to_content(entries[1])), R"({"mode":"mask","target":{"rect":[-1,2,3,4]}})");
}

TEST(RedactionRuleWriters, DebugFormNamesTheKind) {
  // The text is quoted inside its kind, while a rectangle shows four bare numbers.
  EXPECT_EQ(codec::debug(css("#card")), R"(RedactionRule { target: Css("#card"), mode: Mask })");
  EXPECT_EQ(codec::debug(fixed(-1, 2, 3, 4)), "RedactionRule { target: Rect(-1, 2, 3, 4), mode: Mask }");
}

TEST(RedactionHeader, RulesSurviveATraceHeaderInSpecOrder) {
  // The three kinds stand in an order that neither sorting nor grouping by selector would produce
  // by chance from the helpers' order, so a reordering shows up in the final comparison.
  const std::vector<RedactionRule> spec = {fixed(0, 0, 5, 5), css("#card"), aid("balance")};
  trace::Header h;
  h.trace_id = "t1";
  h.redaction = rules_to_header(spec);
  const std::string line = codec::to_json(h);
  // The searched text ends with a comma, so a third rule has to follow the first two in the
  // written list.
  EXPECT_NE(line.find(R"("redaction":[{"mode":"mask","target":{"rect":[0,0,5,5]}},{"mode":"mask","target":{"css":"#card"}},)"),
            std::string::npos)
      << line;
  auto parsed = trace::parse_trace_line(line);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const auto* back = std::get_if<trace::Header>(&*parsed);
  // Stops the test if the line was parsed as another kind of trace line; the next check
  // dereferences the pointer.
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(rules_from_header(back->redaction).value(), spec);
  // A header without rules is valid and gives an empty list, not an error.
  EXPECT_EQ(rules_from_header({}).value(), std::vector<RedactionRule>{});
}

TEST(RedactionHeader, OneBadEntrySpoilsTheWholeList) {
  std::vector<json::Value> entries = rules_to_header({css("#card")});
  // Both fields of this entry are wrong. Keys are sorted in a generic value, so mode is met before
  // target and the error names blur.
  entries.push_back(json::parse(R"({"target":"#pw","mode":"blur"})").value());
  auto rules = rules_from_header(entries);
  ASSERT_FALSE(rules.ok());
  // The index counts from 0 and replaces the line and column, which a generic value does not have.
  // The valid first entry is not returned.
  EXPECT_EQ(rules.error(), "redaction[1]: unknown variant `blur`, expected `mask`");
  entries.back() = json::Value();  // null
  EXPECT_EQ(rules_from_header(entries).error(), "redaction[1]: invalid type: null, expected struct RedactionRule");
}

struct Resolve : ::testing::Test {
  // The script is shared with the driver, so a test can change it after the driver exists. It must
  // be declared before the driver, since members are initialised in order of declaration.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ScriptedDriver d{script};

  void place(const driver::UiaSelector& sel, std::optional<Rect> rect) {
    // The reference makes the rectangle reach the script's own entry; a copy would be lost.
    // Without a rectangle the element stays registered but has no place on the page.
    auto& e = script->add(sel);
    if (rect) e.rects.push_back(*rect);
  }
};

TEST_F(Resolve, PasswordFieldsFirstThenRulesInOrder) {
  // The elements are placed in another order than the rules name them, so the result must follow
  // the rules.
  script->password_rects = {{1, 1, 10, 4}, {1, 8, 10, 4}};
  place(driver::UiaSelector::by_css("#card"), Rect{20, 30, 40, 10});
  place(driver::UiaSelector::by_id("balance"), Rect{5, 50, 8, 8});
  place(driver::UiaSelector::by_css("#gone"), std::nullopt);
  auto rects = resolve_rects(d, {fixed(-10, -10, 20, 20), css("#gone"), aid("balance"), css("#card")});
  ASSERT_TRUE(rects.ok()) << rects.error().text();
  // The rectangle at -10, -10 is kept whole, because clipping happens when painting. The rule for
  // #gone adds nothing and does not stop the ones after it.
  EXPECT_EQ(*rects, (std::vector<Rect>{{1, 1, 10, 4}, {1, 8, 10, 4}, {-10, -10, 20, 20}, {5, 50, 8, 8}, {20, 30, 40, 10}}));
  // Each lookup sets only the rule's own selector field.
  EXPECT_EQ(script->log, (std::vector<std::string>{"password_rects()", "element_rect(css=#gone)",
                                                   "element_rect(automation_id=balance)", "element_rect(css=#card)"}));
}

TEST_F(Resolve, NothingToMaskLeavesThePictureAlone) {
  auto rects = resolve_rects(d, {});
  ASSERT_TRUE(rects.ok());
  EXPECT_TRUE(rects->empty());
  // Equal values in all channels, alpha included, make any stray painting visible.
  RgbaImage img(4, 4, 9, 9, 9, 9);
  apply(img, *rects);
  EXPECT_EQ(img, RgbaImage(4, 4, 9, 9, 9, 9));
}

TEST_F(Resolve, ADriverErrorDiscardsEverythingGathered) {
  script->password_rects = {{0, 0, 3, 3}};
  place(driver::UiaSelector::by_css("#card"), Rect{20, 30, 40, 10});
  place(driver::UiaSelector::by_css("#late"), Rect{0, 0, 1, 1});
  // The fault strikes the first element lookup, after the password rectangle was gathered. The
  // caller must get the error and no partial list, since a picture masked from it would show the
  // card.
  script->fail_next("element_rect", driver::DriverError::transport_fault("pipe closed"));
  auto rects = resolve_rects(d, {css("#card"), css("#late")});
  ASSERT_FALSE(rects.ok());
  EXPECT_EQ(rects.error().text(), "driver transport fault: pipe closed");
  // The one rule here is a fixed region that needs no lookup, yet the password query still runs
  // and its failure ends the call.
  script->fail_next("password_rects", driver::DriverError::browser("gone"));
  EXPECT_EQ(resolve_rects(d, {fixed(0, 0, 1, 1)}).error().text(), "browser driver failed: gone");
}

TEST_F(Resolve, DriversWithoutGeometryMaskOnlyFixedRegions) {
  // An unsupported call is treated differently from a failed one: it contributes no rectangles and
  // the remaining rules go on.
  script->unsupported = {"element_rect", "password_rects"};
  auto rects = resolve_rects(d, {css("#card"), aid("balance"), fixed(1, 2, 3, 4)});
  ASSERT_TRUE(rects.ok());
  EXPECT_EQ(*rects, (std::vector<Rect>{{1, 2, 3, 4}}));
}

TEST_F(Resolve, CssPixelRectanglesAreScaledToDevicePixels) {
  script->password_rects = {{10, 10, 5, 5}};
  place(driver::UiaSelector::by_css("#card"), Rect{20, 30, 40, 10});
  // The last argument is the device scale. With 2.0 the card at 20, 30 moves to 40, 60 and its
  // size doubles from 40 × 10 to 80 × 20.
  auto rects = resolve_rects(d, {css("#card"), fixed(1, 2, 3, 4)}, 2.0);
  ASSERT_TRUE(rects.ok());
  // Measured rectangles double; the fixed region is in picture pixels already.
  EXPECT_EQ(*rects, (std::vector<Rect>{{20, 20, 10, 10}, {40, 60, 80, 20}, {1, 2, 3, 4}}));
}

TEST(Apply, PaintsClippedOpaqueBlack) {
  struct Case {
    Rect rect;
    Rect painted;  // the expected black area of a 30 × 20 picture; width 0 for none
  };
  for (const Case& c : {
           // Right and bottom edges are exclusive: -10 + 20 = 10 leaves a 10 × 10 corner, while
           // -10 + 10 = 0 leaves nothing. A rectangle starting at x = 30 or y = 20 is already
           // outside.
           Case{{-10, -10, 20, 20}, {0, 0, 10, 10}},
           Case{{30, 0, 5, 5}, {0, 0, 0, 0}},
           Case{{0, 20, 5, 5}, {0, 0, 0, 0}},
           Case{{5, 5, 0, 5}, {0, 0, 0, 0}},
           Case{{5, 5, 5, 0}, {0, 0, 0, 0}},
           Case{{-10, 0, 10, 5}, {0, 0, 0, 0}},
           Case{{0, -10, 5, 10}, {0, 0, 0, 0}},
           Case{{-100, -100, 1000, 1000}, {0, 0, 30, 20}},
           Case{{25, 15, 100, 100}, {25, 15, 5, 5}},
       }) {
    // The background has alpha 0, so the test also proves that painting sets alpha to 255 and does
    // not just blacken the colours.
    RgbaImage img(30, 20, 200, 100, 50, 0);
    apply(img, {c.rect});
    for (uint32_t y = 0; y < 20; ++y) {
      for (uint32_t x = 0; x < 30; ++x) {
        // The casts keep the comparisons unsigned, which is sound because the expected areas start
        // at 0 or above. The width test comes first and rules out every pixel when nothing should
        // be painted.
        const bool inside = c.painted.width > 0 && x >= uint32_t(c.painted.x) && x < c.painted.x + c.painted.width &&
                            y >= uint32_t(c.painted.y) && y < c.painted.y + c.painted.height;
        const std::vector<uint8_t> want = inside ? std::vector<uint8_t>{0, 0, 0, 255} : std::vector<uint8_t>{200, 100, 50, 0};
        // All four channels are compared, outside the area too, so paint that spills over is
        // caught. The assertion leaves the test at the first wrong pixel instead of reporting up
        // to 600 per case.
        ASSERT_EQ(std::vector<uint8_t>(img.at(x, y), img.at(x, y) + 4), want)
            << "rect " << c.rect.x << "," << c.rect.y << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace vs::evidence
