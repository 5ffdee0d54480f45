// A secret's value that a tester wrote into an expectation is stored as its
// `${NAME}` where replay resolves references, and refused where replay
// compares the text as written.
#include "recorder/secret_refs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json.h"
#include "trace/step.h"

namespace vs::recorder {
namespace {

trace::Step secret_step_of(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v.ok()) << line;
  auto s = trace::step_from_value(*v);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return s.ok() ? *s : trace::Step{};
}

const std::vector<NamedSecret> kNamed = {{"CUST-1001", "CUST"}, {"alice", "WHO"}, {"alice smith", "FULL"}};

TEST(SecretRefs, ResolvedFieldsTakeTheReferenceAndLiteralOnesAreRefused) {
  struct Case {
    std::string params;
    std::string want;  // the params written back; empty: refused
    std::string refused_field = {};
    std::string refused_name = {};
  };
  const std::vector<Case> cases = {
      // Text checks: the value inside a longer text, twice, and the longest
      // value where two start at one place.
      {R"({"kind":"element_state","expect":{"value_contains":"Saved alice and alice smith"}})",
       R"({"expect":{"value_contains":"Saved ${WHO} and ${FULL}"},"kind":"element_state"})"},
      {R"({"kind":"element_state","expect":{"title_equals":"Order CUST-1001"}})",
       R"({"expect":{"title_equals":"Order ${CUST}"},"kind":"element_state"})"},
      // An api check: its expectation and its request.
      {R"({"kind":"api","request":{"method":"GET","url":"http://h/echo?c=CUST-1001"},"expect":{"body_contains":"CUST-1001"}})",
       R"({"expect":{"body_contains":"${CUST}"},"kind":"api","request":{"method":"GET","url":"http://h/echo?c=${CUST}"}})"},
      {R"({"kind":"sql","connection":"orders","query":"select 1","expect":{"equals":"alice"}})",
       R"({"connection":"orders","expect":{"equals":"${WHO}"},"kind":"sql","query":"select 1"})"},
      // Fields compared as written.
      {R"({"kind":"spreadsheet","path":"a.csv","expect":{"equals":"alice"}})", "", "expect.equals", "WHO"},
      {R"({"kind":"api","request":{"method":"GET","url":"http://h/"},"expect":{"body_json":"alice","equals":"x"}})",
       "", "expect.body_json", "WHO"},
      // Nothing secret: unchanged.
      {R"({"kind":"element_state","expect":{"value_equals":"Done"}})",
       R"({"expect":{"value_equals":"Done"},"kind":"element_state"})"},
  };
  for (const Case& c : cases) {
    const trace::Step step = secret_step_of(R"({"id":"s0001","intent":"check","action":{"type":"assert","params":)" +
                                     c.params + R"(},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})");
    auto r = refer_secrets(step, kNamed);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.params;
      EXPECT_EQ(r.error().field, c.refused_field);
      EXPECT_EQ(r.error().name, c.refused_name);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.params;
    const json::Value v = trace::step_value(*r);
    EXPECT_EQ(json::write(*v.get("action")->get("params")), c.want) << c.params;
  }
}

TEST(SecretRefs, TypedTextAndAddressesTakeTheReference) {
  const trace::Step typed = secret_step_of(
      R"({"id":"s0001","intent":"t","action":{"type":"type_text","params":{"text":"alice"}},"selectors":[],)"
      R"("sync":{"pre":[],"post":[]},"artifacts":{}})");
  auto r = refer_secrets(typed, kNamed);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(trace::step_line(*r).find(R"("text":"${WHO}")"), std::string::npos) << trace::step_line(*r);
  // An inserted reference is never rewritten again.
  EXPECT_EQ(refer_in_text("alicealice", {{"alice", "A"}, {"{A}", "B"}}), "${A}${A}");
}

}  // namespace
}  // namespace vs::recorder
