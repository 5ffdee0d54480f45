// Selector rungs, tiers and adapters; guards and repeat markers; the
// observation fingerprint.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "roads.h"
#include "trace/selector.h"
#include "trace/step.h"

namespace vs::trace_test {
namespace {

using trace::Selector;

// The reader's message lists the accepted names in this order, so adding, renaming or reordering a
// tier means changing this text as well.
const std::string kTiers =
    "one of `a11y`, `native_id`, `structural`, `text_anchor`, `visual_template`, `ai_relocation`";
// These are the spellings used in the records: "sap-com" takes a hyphen, unlike the tiers, which
// use underscores.
const std::string kAdapters = "one of `uia`, `sap-com`, `web`, `vision`, `api`, `agent`, `multi`";

TEST(SelectorRead, Rungs) {
  // Output has a fixed field order: tier, provenance, confidence, payload, with the payload's own
  // keys sorted. A null confidence is left out, the integer 1 becomes 1.0, and an unknown field
  // such as "extra" is dropped. A repeated key inside the payload keeps its last value ("#b"), but
  // a repeated field of the record is an error. The array form goes by position and needs all four
  // elements, so an absent confidence is written there as null.
  const Case cases[] = {
      {R"({"tier":"native_id","provenance":"web","confidence":1,"payload":{"css":"#save"}})",
       R"({"tier":"native_id","provenance":"web","confidence":1.0,"payload":{"css":"#save"}})"},
      {R"({"payload":{},"confidence":null,"provenance":"sap-com","tier":"a11y"})",
       R"({"tier":"a11y","provenance":"sap-com","payload":{}})"},
      {R"({"tier":"text_anchor","provenance":"uia","confidence":0.5,"payload":{"name":"n","automation_id":"a"}})",
       R"({"tier":"text_anchor","provenance":"uia","confidence":0.5,"payload":{"automation_id":"a","name":"n"}})"},
      {R"({"tier":"structural","provenance":"web","payload":{"css":"#a","css":"#b","nth":2}})",
       R"({"tier":"structural","provenance":"web","payload":{"css":"#b","nth":2}})"},
      {R"({"tier":"visual_template","provenance":"vision","payload":{"x":{"b":[],"a":null}},"extra":[1]})",
       R"({"tier":"visual_template","provenance":"vision","payload":{"x":{"a":null,"b":[]}}})"},
      {R"({"tier":"ai_relocation","provenance":"agent","confidence":-3,"payload":{}})",
       R"({"tier":"ai_relocation","provenance":"agent","confidence":-3.0,"payload":{}})"},
      {R"({"tier":{"structural":null},"provenance":{"multi":null},"payload":{}})",
       R"({"tier":"structural","provenance":"multi","payload":{}})"},
      {R"(["a11y","api",null,{}])", R"({"tier":"a11y","provenance":"api","payload":{}})"},
      {R"(["a11y","api",0.9,{"role":"button"}])", R"({"tier":"a11y","provenance":"api","confidence":0.9,"payload":{"role":"button"}})"},
      {R"(["a11y","api",null])", "error: invalid length 3, expected struct Selector with 4 elements"},
      {R"(["a11y","api",null,{},1])", "error: invalid length 5, expected fewer elements in array"},
      {R"({"provenance":"web"})", "error: missing field `tier`"},
      {R"({"tier":"a11y","confidence":1})", "error: missing field `provenance`"},
      {R"({"tier":"a11y","provenance":"web"})", "error: missing field `payload`"},
      {R"({"tier":"a11y","provenance":"web","payload":null})", "error: invalid type: null, expected a map"},
      {R"({"tier":"a11y","provenance":"web","payload":[]})", "error: invalid type: sequence, expected a map"},
      {R"({"tier":"a11y","tier":"a11y","provenance":"web","payload":{}})", "error: duplicate field `tier`"},
      {R"({"tier":"a11y","provenance":"web","confidence":"high","payload":{}})",
       R"(error: invalid type: string "high", expected f64)"},
      {R"({"tier":"Native_id"})", "error: unknown variant `Native_id`, expected " + kTiers},
      {R"({"tier":"native-id"})", "error: unknown variant `native-id`, expected " + kTiers},
      {R"({"tier":"a11y","provenance":"sap_com"})", "error: unknown variant `sap_com`, expected " + kAdapters},
      {R"({"tier":"a11y","provenance":"SapCom"})", "error: unknown variant `SapCom`, expected " + kAdapters},
      {R"({"tier":{"structural":1}})", "error: invalid type: integer `1`, expected unit"},
      {R"({"tier":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"tier":{"a11y":null,"structural":null}})", "error: invalid value: map, expected map with a single key"},
      {R"({"tier":2})", "error: invalid type: integer `2`, expected string or map"},
      {R"({"tier":null})", "error: invalid type: null, expected string or map"},
      {R"({"tier":["a11y"]})", "error: invalid type: sequence, expected string or map"},
      {R"("a11y")", R"(error: invalid type: string "a11y", expected struct Selector)"},
  };
  // Faults in a value are reported when it is read, before missing fields are looked for:
  // {"tier":"Native_id"} complains about the variant although provenance and payload are absent
  // too. Missing fields are then named in declared order.
  for (const auto& c : cases) {
    EXPECT_EQ(on_line<Selector>(c.input), c.expected) << c.input;
    // A generic value cannot repeat a key.
    if (c.input.find(R"("tier":"a11y","tier")") == std::string::npos) {
      // The row with a repeated tier is left out here. The row with a repeated "css" still runs,
      // because there the last value wins on both roads.
      EXPECT_EQ(on_value<Selector>(c.input), c.expected) << c.input;
    }
  }
}

TEST(SelectorWrite, NonFiniteConfidenceIsNullAndReadsBackAbsent) {
  Selector s;
  s.tier = trace::SelectorTier::NativeId;
  s.provenance = trace::Adapter::SapCom;
  // JSON has no form for NaN, so it is written as null. Reading takes null as absent, and writing
  // again leaves the field out, so the record does not come back as the same text.
  s.confidence = std::numeric_limits<double>::quiet_NaN();
  s.payload = {{"id", json::Value("wnd[0]")}};
  const std::string line = codec::to_json(s);
  EXPECT_EQ(line, R"({"tier":"native_id","provenance":"sap-com","confidence":null,"payload":{"id":"wnd[0]"}})");
  EXPECT_EQ(on_line<Selector>(line), R"({"tier":"native_id","provenance":"sap-com","payload":{"id":"wnd[0]"}})");
  s.confidence = 1.0;
  // to_value gives an object whose keys are sorted, so confidence comes first; to_json above
  // writes the declared order. A whole number keeps its ".0" on this road as well.
  EXPECT_EQ(json::write(codec::to_value(s)),
            R"({"confidence":1.0,"payload":{"id":"wnd[0]"},"provenance":"sap-com","tier":"native_id"})");
}

TEST(SelectorRead, Lists) {
  using List = std::vector<Selector>;
  // One bad element fails the whole list, and the error is that of the element, with no index. A
  // lone record is not taken as a list of one, nor null as an empty list.
  const Case cases[] = {
      {"[]", "[]"},
      {R"([{"tier":"a11y","provenance":"web","payload":{}},{"tier":"native_id","provenance":"web","payload":{"css":"#x"}}])",
       R"([{"tier":"a11y","provenance":"web","payload":{}},{"tier":"native_id","provenance":"web","payload":{"css":"#x"}}])"},
      {R"([{"tier":"a11y","provenance":"web","payload":{}},{"tier":"a11y","provenance":"web"}])",
       "error: missing field `payload`"},
      {R"({"tier":"a11y","provenance":"web","payload":{}})", "error: invalid type: map, expected a sequence"},
      {"null", "error: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_line<List>(c.input), c.expected) << c.input;
    EXPECT_EQ(on_value<List>(c.input), c.expected) << c.input;
  }
}

TEST(SelectorNames, TierAndAdapterTexts) {
  EXPECT_EQ(trace::tier_name(trace::SelectorTier::A11y), "a11y");
  EXPECT_EQ(trace::tier_name(trace::SelectorTier::AiRelocation), "ai_relocation");
  // An adapter has two spellings: "sap-com" in records and "SapCom" for display. They are not
  // interchangeable, since the reader rejects "SapCom" as an unknown variant.
  EXPECT_EQ(trace::adapter_name(trace::Adapter::SapCom), "sap-com");
  EXPECT_EQ(trace::adapter_display(trace::Adapter::SapCom), "SapCom");
  EXPECT_EQ(trace::adapter_display(trace::Adapter::Uia), "Uia");
  EXPECT_EQ(trace::adapter_display(trace::Adapter::Multi), "Multi");
  // The debug text of an adapter is its display form, "Web", not the record form "web".
  EXPECT_EQ(codec::debug(trace::Adapter::Web), "Web");
}

// Already in canonical form, so the same text can stand in both the input and the expected output
// of a row.
const std::string kRung = R"({"tier":"a11y","provenance":"web","payload":{"role":"button"}})";

TEST(GuardRead, GuardsAndRepeatMarkers) {
  // "expect" must be present but may hold any JSON, and null counts as a value: it is kept, not
  // dropped. "selectors" may be absent, and an empty list is not written, but null there is an
  // error. In the array form the selectors may therefore be left off, so three elements are enough
  // and two are not, though the message speaks of four.
  const Case guards[] = {
      {R"({"expect":{"timeout_ms":0,"checked":true},"condition":"box checked","id":"g0001"})",
       R"({"id":"g0001","condition":"box checked","expect":{"checked":true,"timeout_ms":0}})"},
      {R"({"id":"g1","condition":"c","expect":null,"selectors":[]})", R"({"id":"g1","condition":"c","expect":null})"},
      {R"({"id":"g1","condition":"c","expect":1,"selectors":[)" + kRung + "]}",
       R"({"id":"g1","condition":"c","expect":1,"selectors":[)" + kRung + "]}"},
      {R"({"id":"g1","condition":"c","expect":{},"other":[1]})", R"({"id":"g1","condition":"c","expect":{}})"},
      {R"({"id":"g1","condition":"c"})", "error: missing field `expect`"},
      {R"({"id":"g1"})", "error: missing field `condition`"},
      {R"({"id":"g1","id":"g2","condition":"c","expect":{}})", "error: duplicate field `id`"},
      {R"({"id":"g1","condition":"c","expect":{},"selectors":null})", "error: invalid type: null, expected a sequence"},
      {R"({"id":"g1","condition":"c","expect":{},"selectors":[{"tier":"a11y","provenance":"web"}]})",
       "error: missing field `payload`"},
      {R"(["g1","c",null])", R"({"id":"g1","condition":"c","expect":null})"},
      {R"(["g1","c"])", "error: invalid length 2, expected struct Guard with 4 elements"},
      {R"(["g1","c",null,[],1])", "error: invalid length 5, expected fewer elements in array"},
      {"5", "error: invalid type: integer `5`, expected struct Guard"},
  };
  // These rows are read straight from text only, so the one with a repeated "id" needs no
  // exception like that for selectors.
  for (const auto& c : guards) EXPECT_EQ(on_line<trace::Guard>(c.input), c.expected) << c.input;

  // pass and max must fit in 32 unsigned bits: 4294967295 is accepted and 4294967296 is not.
  // Integers outside the range are an "invalid value", while 1.5 is an "invalid type". As with
  // guards, the trailing selectors may be left off the array form, so five elements are enough and
  // four are not.
  const Case repeats[] = {
      {R"({"id":"l0001","pass":1,"max":3,"condition":"done","expect":null})",
       R"({"id":"l0001","pass":1,"max":3,"condition":"done","expect":null})"},
      {R"({"id":"l1","pass":0,"max":4294967295,"condition":"c","expect":{}})",
       R"({"id":"l1","pass":0,"max":4294967295,"condition":"c","expect":{}})"},
      {R"({"id":"l1","condition":"c","expect":{}})", "error: missing field `pass`"},
      {R"({"id":"l1","pass":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"id":"l1","pass":1.5})", "error: invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"l1","pass":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"(["l1",1,2,"c",null])", R"({"id":"l1","pass":1,"max":2,"condition":"c","expect":null})"},
      {R"(["l1",1,2,"c",null,[)" + kRung + "]]",
       R"({"id":"l1","pass":1,"max":2,"condition":"c","expect":null,"selectors":[)" + kRung + "]}"},
      {R"(["l1",1,2,"c"])", "error: invalid length 4, expected struct Repeat with 6 elements"},
  };
  for (const auto& c : repeats) EXPECT_EQ(on_line<trace::Repeat>(c.input), c.expected) << c.input;

  // As a generic value the keys are sorted at each level, so inside the rung the payload comes
  // before the provenance and the tier.
  EXPECT_EQ(as_value<trace::Guard>(R"({"id":"g1","condition":"c","expect":{},"selectors":[)" + kRung + "]}"),
            R"({"condition":"c","expect":{},"id":"g1","selectors":[{"payload":{"role":"button"},"provenance":"web","tier":"a11y"}]})");
  // Without selectors the value has no such key, rather than an empty list.
  EXPECT_EQ(as_value<trace::Repeat>(R"({"id":"l1","pass":1,"max":2,"condition":"c","expect":null})"),
            R"({"condition":"c","expect":null,"id":"l1","max":2,"pass":1})");
}

TEST(Observation, FingerprintAndObserved) {
  // A label of 200 characters must come back at full length, neither cut nor shortened.
  const std::string long_label(200, 'x');
  // Each of the five fields is optional, so "{}" and "[]" both read as an empty fingerprint. Null
  // means absent and is left out, but an empty string is a value and is kept. In the array form
  // null skips a position: ["k",null,"l"] sets kind and label and leaves name absent. A sixth
  // element is an error.
  const Case fingerprints[] = {
      {R"({"app":"https://x","kind":"button"})", R"({"kind":"button","app":"https://x"})"},
      {R"({"kind":null,"name":"","label":")" + long_label + R"("})",
       R"({"name":"","label":")" + long_label + R"("})"},
      {R"({"title":"T","zz":{"a":1}})", R"({"title":"T"})"},
      {"{}", "{}"},
      {"[]", "{}"},
      {R"(["k",null,"l"])", R"({"kind":"k","label":"l"})"},
      {R"(["k","n","l","t","a"])", R"({"kind":"k","name":"n","label":"l","title":"t","app":"a"})"},
      {R"(["k","n","l","t","a","x"])", "error: invalid length 6, expected fewer elements in array"},
      {R"({"kind":"a","kind":"b"})", "error: duplicate field `kind`"},
      {R"({"label":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"label":false})", "error: invalid type: boolean `false`, expected a string"},
      {R"("x")", R"(error: invalid type: string "x", expected struct Fingerprint)"},
  };
  for (const auto& c : fingerprints) EXPECT_EQ(on_line<trace::Fingerprint>(c.input), c.expected) << c.input;

  // A null fingerprint reads as absent and gives "{}", while an empty one is kept as
  // {"fingerprint":{}}, so the two cases stay distinct. The inner record may use the array form
  // inside an object: its single element, "input[email]", lands in kind, the first field.
  const Case observed[] = {
      {"{}", "{}"},
      {R"({"fingerprint":null})", "{}"},
      {R"({"fingerprint":{}})", R"({"fingerprint":{}})"},
      {R"({"fingerprint":["input[email]"]})", R"({"fingerprint":{"kind":"input[email]"}})"},
      {"[]", "{}"},
      {"[null]", "{}"},
      {"[{},1]", "error: invalid length 2, expected fewer elements in array"},
      {R"({"fingerprint":"x"})", R"(error: invalid type: string "x", expected struct Fingerprint)"},
      {"5", "error: invalid type: integer `5`, expected struct Observed"},
  };
  for (const auto& c : observed) EXPECT_EQ(on_line<trace::Observed>(c.input), c.expected) << c.input;

  // Sorting puts "app" ahead of "kind" here, although the text form writes kind first and app
  // last.
  EXPECT_EQ(as_value<trace::Fingerprint>(R"({"kind":"button","app":"https://x"})"), R"({"app":"https://x","kind":"button"})");
}

}  // namespace
}  // namespace vs::trace_test
