// Failure hints: near-miss texts, the list-item note of a scoped target and
// the debug evidence written for a failed step.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "replay/hints.h"
#include "replay/steps.h"
#include "step_fixture.h"
#include "support/temp_dir.h"
#include "trace/refs.h"

namespace vs::replay {
namespace {

using driver::DebugBundle;
using driver::DriverError;
using driver::ScopeHints;
using testing::css_rung;
using testing::rung;
using testing::Scripted;

TEST(EditDistance, Table) {
  struct Case {
    const char* a;
    const char* b;
    size_t d;
  };
  const Case cases[] = {
      {"", "", 0},        {"", "abc", 3},          {"abc", "", 3},     {"kitten", "sitting", 3},
      {"sumbit", "submit", 2}, {"café", "cafe", 1}, {"日本語", "日本", 1}, {"flaw", "lawn", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(edit_distance(c.a, c.b), c.d) << c.a << " / " << c.b;
}

TEST(NearestAnchorHints, Table) {
  struct Case {
    const char* anchor;
    const char* scene;
    std::vector<std::string> hints;
  };
  const Case cases[] = {
      {"Sumbit", R"([{"label":"Submit"}])", {"Submit"}},
      // A match that differs only in case is no hint.
      {"Submit", R"([{"label":"submit"},{"text":"Submt"}])", {"Submt"}},
      {"Savee", R"([{"text":"Saved"},{"name":"Save"}])", {"Save", "Saved"}},
      // One element offering the same text twice gives it once.
      {"Savee", R"([{"label":"Save","text":"Save"}])", {"Save"}},
      {"abcd", R"([{"text":"abce"},{"text":"abcf"},{"text":"abgh"},{"text":"abc"},{"text":"xbcd"}])",
       {"abc", "abce", "abcf"}},
      // Nine characters allow a distance of 3.
      {"Customers", R"([{"text":"Custom"},{"text":"Cust"}])", {"Custom"}},
      {"Save", R"({"text":"Sav"})", {}},
      {"Save", "not json", {}},
      {"Save", R"([1,"Sav",{"text":7},{"text":""},{"text":"Sav"}])", {"Sav"}},
      // A no-break space or another Unicode space reads as a plain space:
      // a caption that differs only so is the anchor itself, and a hint is
      // shown with plain single spaces.
      {"SQL", R"([{"text":"\u00a0SQL"},{"text":"S\u00a0QL"}])", {"S QL"}},
      {"Sumbit now", R"([{"label":"Submit\u2003\u2003now\u00a0"}])", {"Submit now"}},
      // A caption of punctuation or symbols alone names nothing a tester
      // meant, unless the anchor is none either.
      {"Go", R"([{"text":","},{"text":"\u2190"},{"text":"Do"}])", {"Do"}},
      {">", R"([{"text":">>"},{"text":"\u2190"}])", {">>", "\u2190"}},
  };
  for (const Case& c : cases) EXPECT_EQ(nearest_anchor_hints(c.anchor, c.scene), c.hints) << c.anchor << " " << c.scene;
}

class Hints : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  std::string root_ = tmp_.path();
  Path run_dir_ = Path(root_ + "/run");
  trace::SecretSet secrets_;
};

TEST_F(Hints, NearMissSuffix) {
  Scripted t;
  t.script->scene = R"([{"label":"Submit"},{"text":"Cancel"}])";
  const std::vector<trace::Selector> ladder = {css_rung("#submit"), rung("text_anchor", R"({"text":"Sumbit"})")};
  EXPECT_EQ(augment_failure(t.driver, ladder, run_dir_, "element not found", FailureKind::TargetMissing, secrets_),
            "element not found — did you mean 'Submit'?");
  EXPECT_EQ(augment_failure(t.driver, ladder, run_dir_, "element did not appear within 500ms", FailureKind::TargetMissing, secrets_),
            "element did not appear within 500ms — did you mean 'Submit'?");
  // Other failures get no near-miss hint.
  EXPECT_EQ(augment_failure(t.driver, ladder, run_dir_, "expected text 'a', got 'b'", FailureKind::Other, secrets_), "expected text 'a', got 'b'");
}

// A control renamed since the recording ("Save" now reads "Store", too
// far for the edit-distance hints) is found again by what the recording
// observed of it, its kind and form name, and its new caption comes first;
// only a single element of that kind and name whose caption an exact
// lookup takes back to it counts.
TEST_F(Hints, TheRecordedControlsNewCaptionComesFirst) {
  const trace::Fingerprint observed{"input[submit]", "_save", std::nullopt, "Order 4", std::nullopt};
  const trace::Fingerprint neighbour{"input[submit]", "_addanother", std::nullopt, "Order 4", std::nullopt};
  driver::UiaSelector by_name;
  by_name.css = R"(input[name="_save"])";
  driver::UiaSelector by_caption;
  by_caption.name = "Store";
  struct Case {
    const char* what;
    int bearers;                      // elements bearing the form name
    trace::Fingerprint caption_finds; // what an exact lookup of "Store" finds
    bool observed_kept;
    const char* message;
  };
  const Case cases[] = {
      {"renamed", 1, observed, true, "not found — did you mean 'Store', 'Sane'?"},
      {"name borne twice", 2, observed, true, "not found — did you mean 'Sane'?"},
      {"caption leads elsewhere", 1, neighbour, true, "not found — did you mean 'Sane'?"},
      {"nothing observed", 1, observed, false, "not found — did you mean 'Sane'?"},
  };
  const std::vector<trace::Selector> ladder = {rung("a11y", R"({"name":"Save","role":"button"})"),
                                               rung("text_anchor", R"({"match":"exact","text":"Save"})")};
  for (const Case& c : cases) {
    Scripted t;
    t.script->scene = R"([{"text":"Sane"},{"text":"Save and add another"}])";
    for (int i = 0; i < c.bearers; ++i)
      t.script->add(by_name, {.a11y = driver::A11yHints{"button", "Store", std::nullopt, std::nullopt},
                              .fingerprint = observed});
    t.script->add(by_caption, {.fingerprint = c.caption_finds});
    EXPECT_EQ(augment_failure(t.driver, ladder, run_dir_, "not found", FailureKind::TargetMissing, secrets_,
                              c.observed_kept ? &observed : nullptr),
              c.message)
        << c.what;
  }
}

// A link has no form name: it is found again by the one element of its
// kind whose caption holds its old words, which an exact lookup takes to a
// single element of that kind. Two such captions, or a holder of another
// kind, name none.
TEST_F(Hints, ARenamedLinkIsFoundByTheOneLinkThatHoldsItsWords) {
  const trace::Fingerprint observed{"a", std::nullopt, "Apply", "Issues", std::nullopt};
  driver::UiaSelector by_caption;
  by_caption.name = "Apply filters";
  struct Case {
    const char* what;
    const char* scene;
    const char* caption_finds;  // the kind an exact lookup of "Apply filters" finds
    const char* message;
  };
  const Case cases[] = {
      {"renamed", R"([{"tag":"a","text":"Apply\n  filters"},{"tag":"a","text":"Clear"}])", "a",
       "not found — did you mean 'Apply filters'?"},
      {"two holders", R"([{"tag":"a","text":"Apply filters"},{"tag":"a","text":"Apply all"}])", "a", "not found"},
      {"another kind", R"([{"tag":"button","text":"Apply filters"}])", "button", "not found"},
      {"caption leads elsewhere", R"([{"tag":"a","text":"Apply filters"}])", "button", "not found"},
  };
  const std::vector<trace::Selector> ladder = {rung("a11y", R"({"name":"Apply","role":"link"})"),
                                               rung("text_anchor", R"({"match":"exact","text":"Apply"})")};
  for (const Case& c : cases) {
    Scripted t;
    t.script->scene = c.scene;
    t.script->add(by_caption,
                  {.fingerprint = trace::Fingerprint{c.caption_finds, std::nullopt, "Apply filters", "Issues",
                                                     std::nullopt}});
    EXPECT_EQ(augment_failure(t.driver, ladder, run_dir_, "not found", FailureKind::TargetMissing, secrets_, &observed),
              c.message)
        << c.what;
  }
}

TEST_F(Hints, AnchorOfTheFirstUsableTextAnchorRung) {
  Scripted t;
  t.script->scene = R"([{"label":"Submit"},{"label":"Orders"}])";
  // A numeric "text" passes the rung over; "name" counts only without any
  // "text" member.
  const std::vector<trace::Selector> ladder = {rung("text_anchor", R"({"text":5,"name":"Ordrs"})"),
                                               rung("text_anchor", R"({"name":"Sumbit"})")};
  EXPECT_EQ(augment_failure(t.driver, ladder, run_dir_, "not found", FailureKind::TargetMissing, secrets_), "not found — did you mean 'Submit'?");
}

TEST_F(Hints, SceneFailureEndsTheSearch) {
  Scripted t;
  t.script->scene = R"([{"label":"Submit"}])";
  t.script->fail_next("scene", DriverError::browser("closed"));
  const std::vector<trace::Selector> ladder = {rung("text_anchor", R"({"text":"Sumbit"})"),
                                               rung("text_anchor", R"({"text":"Submitt"})")};
  EXPECT_EQ(augment_failure(t.driver, ladder, run_dir_, "not found", FailureKind::TargetMissing, secrets_), "not found");
}

TEST_F(Hints, ListItemSuffix) {
  Scripted t;
  const auto scoped = rung("structural", R"({"kind":"scoped","container":"item","container_anchor":"Order 7","inner_text":"Open"})");
  auto selector = selector_to_uia(scoped);
  ASSERT_TRUE(selector && selector->scope);
  t.script->add(*selector, {.scope_hints = ScopeHints{std::nullopt, true}});
  EXPECT_EQ(augment_failure(t.driver, {css_rung("#x"), scoped}, run_dir_, "no selector rung resolved to a live element", FailureKind::Other, secrets_),
            "no selector rung resolved to a live element - 'Order 7' is visible but sits in no list item - name the "
            "container with \"css:…\"");

  // Only the first scoped rung is asked.
  Scripted u;
  u.script->add(*selector, {.scope_hints = ScopeHints{std::nullopt, false}});
  const auto other = rung("structural", R"({"kind":"scoped","container":"item","container_anchor":"Order 8","inner_text":"Open"})");
  u.script->add(*selector_to_uia(other), {.scope_hints = ScopeHints{std::nullopt, true}});
  EXPECT_EQ(augment_failure(u.driver, {scoped, other}, run_dir_, "failed", FailureKind::Other, secrets_), "failed");
}

TEST_F(Hints, DefaultDriverLeavesTheMessageAlone) {
  Scripted t;
  for (const char* op : {"scene", "scope_hints", "debug_bundle"}) t.script->unsupported.insert(op);
  const std::vector<trace::Selector> ladder = {rung("text_anchor", R"({"text":"Sumbit"})")};
  EXPECT_EQ(augment_failure(t.driver, ladder, run_dir_, "not found", FailureKind::TargetMissing, secrets_), "not found");
  EXPECT_FALSE(std::filesystem::exists(run_dir_.str() + "/debug"));
}

TEST_F(Hints, DebugBundleIsWrittenAndNamed) {
  Scripted t;
  t.script->debug = DebugBundle{std::string("<html><body>Hi</body></html>"), {"warn: a", "error: b"}};
  EXPECT_EQ(augment_failure(t.driver, {}, run_dir_, "boom", FailureKind::Other, secrets_), "boom (captured: debug/dom.html, debug/console.log)");
  EXPECT_EQ(read_file(run_dir_.str() + "/debug/dom.html").value_or(""), "<html><body>Hi</body></html>");
  EXPECT_EQ(read_file(run_dir_.str() + "/debug/console.log").value_or(""), "warn: a\nerror: b\n");

  Scripted html_only;
  html_only.script->debug = DebugBundle{std::string(""), {}};
  const Path other = Path(root_ + "/other");
  EXPECT_EQ(augment_failure(html_only.driver, {}, other, "boom", FailureKind::Other, secrets_), "boom (captured: debug/dom.html)");
  EXPECT_TRUE(std::filesystem::exists(other.str() + "/debug/dom.html"));
  EXPECT_FALSE(std::filesystem::exists(other.str() + "/debug/console.log"));
}

TEST_F(Hints, AllThreeSuffixesInOrder) {
  Scripted t;
  t.script->scene = R"([{"label":"Submit"}])";
  t.script->debug = DebugBundle{std::nullopt, {"log line"}};
  const auto scoped = rung("native_id", R"({"kind":"scoped","container":"item","container_anchor":"Row 1","inner_css":"button"})");
  t.script->add(*selector_to_uia(scoped), {.scope_hints = ScopeHints{std::nullopt, true}});
  EXPECT_EQ(augment_failure(t.driver, {rung("text_anchor", R"({"text":"Sumbit"})"), scoped}, run_dir_, "not found", FailureKind::TargetMissing, secrets_),
            "not found — did you mean 'Submit'? - 'Row 1' is visible but sits in no list item - name the container "
            "with \"css:…\" (captured: debug/console.log)");
}

TEST_F(Hints, UnwritableRunDirectoryDropsTheCapturedSuffix) {
  ASSERT_TRUE(atomic_write(root_ + "/blocker", "a file, not a folder").ok());
  Scripted t;
  t.script->debug = DebugBundle{std::string("<html/>"), {"x"}};
  EXPECT_EQ(augment_failure(t.driver, {}, Path(root_ + "/blocker"), "boom", FailureKind::Other, secrets_), "boom");
}

TEST_F(Hints, SecretsAreMaskedInDumpsAndMessages) {
  ASSERT_TRUE(env_set("VS_HINTS_TEST_PASSWORD", "hunter2-secret").ok());
  ASSERT_TRUE(trace::resolve_refs("${VS_HINTS_TEST_PASSWORD}", secrets_).ok());
  Scripted t;
  t.script->debug = DebugBundle{std::string("<input value=\"hunter2-secret\">"), {"login with hunter2-secret"}};
  EXPECT_EQ(augment_failure(t.driver, {}, run_dir_, "typed hunter2-secret", FailureKind::Other, secrets_),
            "typed <masked> (captured: debug/dom.html, debug/console.log)");
  EXPECT_EQ(read_file(run_dir_.str() + "/debug/dom.html").value_or(""), "<input value=\"<masked>\">");
  EXPECT_EQ(read_file(run_dir_.str() + "/debug/console.log").value_or(""), "login with <masked>\n");
  (void)env_unset("VS_HINTS_TEST_PASSWORD");
}

}  // namespace
}  // namespace vs::replay
