// Assertion evaluation during replay: the element_state forms and their
// polls, the text, title and iframe expectations, masking of secrets, and
// the run errors of checks that cannot be carried out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/env.h"
#include "codec/codec.h"
#include "replay/expect.h"
#include "replay/steps.h"
#include "step_fixture.h"
#include "support/scoped_env.h"
#include "trace/leak_scan.h"

namespace vs::replay {
namespace {

using driver::DriverError;
using testing::css_rung;
using testing::rung;
using testing::Scripted;
using vs::test::ScopedEnv;
using Clock = std::chrono::steady_clock;

// Goes through the codec, as a trace file would. Helpers that return a value cannot use the ASSERT
// macros, so bad JSON is recorded as a failure and an empty assertion is returned to let the test
// go on.
trace::Assertion assertion(const std::string& json) {
  auto a = codec::from_json_text<trace::Assertion>(json);
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
  return a.ok() ? std::move(a).value() : trace::Assertion{};
}

// Takes any JSON as the expectation, even a bare string, so that odd shapes reach the check.
// `selector_ref` is the index of the ladder rung to try first; by default that is the top one.
trace::Assertion element_state(const std::string& expect, std::optional<uint64_t> selector_ref = 0) {
  trace::assertion::ElementState s;
  auto v = json::parse(expect);
  EXPECT_TRUE(v.ok()) << expect;
  s.expect = v.ok() ? std::move(v).value() : json::Value();
  s.selector_ref = selector_ref;
  return s;
}

// Keeps what check_assertion returned together with what it wrote into its output arguments. There
// are three outcomes: an error in `result` when the check could not be carried out, a verdict with
// a failure text when it did not hold, and a verdict without one when it did.
struct Checked {
  Result<AssertionVerdict, ReplayError> result;
  std::vector<std::pair<std::string, std::string>> new_captures;
  trace::Corpus corpus;
};

// `run_secrets`: the set of the run the check belongs to; none gives the
// check a fresh one.
Checked check(Scripted& t, const trace::Assertion& a, const std::vector<trace::Selector>& ladder = {},
              const trace::CaptureMap& captures = {}, trace::SecretSet* run_secrets = nullptr) {
  trace::Corpus corpus;
  std::vector<std::pair<std::string, std::string>> fresh;
  // Used when the caller passes no set. It ends with this call, so a value resolved in one check
  // is not known to the next; a test about masking across checks has to pass `run_secrets`.
  trace::SecretSet own;
  auto r = check_assertion(t.driver, a, ladder, captures, corpus, fresh, run_secrets ? *run_secrets : own);
  return Checked{std::move(r), std::move(fresh), std::move(corpus)};
}

// The failure text of a check that ran to its end ("" when it held).
std::string failure_of(const Checked& c) {
  EXPECT_TRUE(c.result.ok()) << (c.result.ok() ? "" : c.result.error().text());
  // The marker matches no expected text, so the caller's comparison fails as well and no verdict
  // is read out of an error.
  if (!c.result.ok()) return "<run error>";
  return c.result->failure.value_or("");
}

// The counterpart of failure_of for checks that must end in a run error. Using the wrong one of
// the two fails the test, which keeps "did not hold" and "could not be checked" apart.
std::string run_error_of(const Checked& c) {
  EXPECT_FALSE(c.result.ok());
  return c.result.ok() ? "<no run error>" : c.result.error().text();
}

// ---- Judging a text ---------------------------------------------------------

TEST(TextMatches, Table) {
  struct Case {
    const char* expect;
    const char* actual;
    bool holds;
  };
  // Equality and containment ignore case, but value_not_contains respects it, so "error: disk
  // full" passes both value_contains and value_not_contains for "Error". In the count rows an
  // exact spelling takes precedence: "Total and total" holds one exact Total and counts 1, while
  // "total and TOTAL" holds none and counts 2. Numeric equality takes the number out of the live
  // text, with currency sign and separators, but the expected side must be a bare number: "42 "
  // and "1,250.50" fail there although the values agree.
  const Case cases[] = {
      {R"({"value_empty":true})", " \n\t", true},
      {R"({"value_empty":true})", "-", false},
      {R"({"value_empty":false})", "-", true},
      {R"({"value_empty":false})", "  ", false},
      // Given as text it is an expected empty text, judged by equality.
      {R"({"value_empty":"yes"})", "", true},
      {R"({"value_empty":"yes"})", "  ", false},
      {R"({"value_not_contains":"Error"})", "error: disk full", true},
      {R"({"value_not_contains":"Error"})", "Error: disk full", false},
      {R"({"value_contains":"Error"})", "error: disk full", true},
      {R"({"value_not_contains":""})", "anything", false},
      {R"({"value_equals":"Total","count":2})", "Total and total", false},
      {R"({"value_equals":"Total","count":2})", "total and TOTAL", true},
      {R"({"value_equals":"42","normalize":"numeric"})", "Amount: 42.0", true},
      {R"({"value_equals":"42 ","normalize":"numeric"})", "Amount: 42", false},
      {R"({"value_equals":"1,250.50","normalize":"numeric"})", "€1,250.5", false},
      {R"({"value_equals":"1250.50","normalize":"numeric"})", "€1,250.5", true},
      // Integers compare exactly, also beyond what a double can tell apart.
      {R"({"value_equals":"9007199254740993","normalize":"numeric"})", "n 9007199254740992", false},
      {R"({"value_equals":"9007199254740993","normalize":"numeric"})", "n 9007199254740993", true},
      {R"({"value_equals":"ok"})", "OK", true},
      {R"({"value_equals":"ok"})", "OK.", false},
      {R"({"value_equals":"Submit"})", "Sub\u00ADmit", true},
  };
  for (const Case& c : cases) {
    auto expect = json::parse(c.expect).value();
    // Two steps, as in a real check: this one picks the key that decides and gives the expected
    // text and the negation, then text_matches judges. The raw expectation is passed on as well,
    // because `count` and `normalize` are not in those two values.
    auto te = text_expectation(expect);
    ASSERT_TRUE(te.has_value()) << c.expect;
    EXPECT_EQ(text_matches(expect, te->expected, te->negated, c.actual), c.holds) << c.expect << " vs " << c.actual;
  }
}

// The order of precedence is fixed and does not follow the order in the JSON: each deciding key
// below is written last. value_empty goes before value_equals, value_not_contains before
// value_contains, and value_contains before value_equals.
TEST(TextExpectation, FirstKeyWins) {
  auto te = [](const char* json) { return text_expectation(json::parse(json).value()); };
  // A bare string is no object and the number 3 is no text, so neither gives an expectation.
  EXPECT_FALSE(te(R"("value_equals")").has_value());
  EXPECT_FALSE(te(R"({"value_equals":3})").has_value());
  // The key being there is enough: value_empty takes over from value_equals even though its value
  // is null.
  auto empty = te(R"({"value_equals":"a","value_empty":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->expected, "");
  auto negated = te(R"({"value_contains":"a","value_not_contains":"b"})");
  ASSERT_TRUE(negated);
  EXPECT_EQ(negated->expected, "b");
  EXPECT_TRUE(negated->negated);
  auto contains = te(R"({"value_equals":"a","value_contains":"c"})");
  ASSERT_TRUE(contains);
  EXPECT_EQ(contains->expected, "c");
}

// ---- Surface text, title and iframe expectations ---------------------------

TEST(SurfaceText, JudgedOnTheWholeSurfaceEvenWithSelectors) {
  // The element and the surface read differently, so the check can hold just by reading the
  // surface. The empty read_text log below confirms that the selector was not used for the text.
  Scripted t;
  t.add_css("#total", {.text = "12"});
  t.script->surface_text = "Welcome back, Ada";
  auto c = check(t, element_state(R"({"scope":"surface","value_contains":"welcome back","timeout_ms":0})"),
                 {css_rung("#total")});
  EXPECT_EQ(failure_of(c), "");
  EXPECT_TRUE(t.calls("read_text").empty());
}

TEST(SurfaceText, FailureTexts) {
  struct Case {
    const char* expect;
    const char* surface;
    const char* failure;
  };
  // The count row reports 1, not 2, because only the exact spelling "Total" is counted when it
  // occurs. An expectation without any text key cannot be judged, and its JSON is repeated in the
  // failure.
  const Case cases[] = {
      {R"({"scope":"surface","value_equals":"Total","count":2,"timeout_ms":0})", "Total and total",
       "expected text 'Total' 2 times, found 1"},
      {R"({"scope":"surface","value_empty":true,"timeout_ms":0})", "-",
       "expected the target to be empty, but it shows '-'"},
      {R"({"scope":"surface","value_empty":false,"timeout_ms":0})", " ",
       "expected the target to be non-empty, but it is empty"},
      {R"({"scope":"surface","value_not_contains":"Error","timeout_ms":0})", "Error 500",
       "expected no text 'Error', got 'Error 500'"},
      {R"({"scope":"surface","timeout_ms":0})", "x",
       R"(unsupported element_state expectation: {"scope":"surface","timeout_ms":0})"},
  };
  for (const Case& c : cases) {
    Scripted t;
    t.script->surface_text = c.surface;
    EXPECT_EQ(failure_of(check(t, element_state(c.expect))), c.failure) << c.expect;
  }
}

TEST(SurfaceText, SecretsAreResolvedButNeverShown) {
  ScopedEnv v("VS_ASSERT_TEST_GREETING", "hello-secret-world");
  Scripted t;
  // This text has nothing of the secret in it and is still masked whole. Once the expected text
  // comes from a reference, the live text is hidden, because a near miss could show most of the
  // value; the expected side is shown as the reference.
  t.script->surface_text = "goodbye";
  EXPECT_EQ(failure_of(check(t, element_state(
                                    R"({"scope":"surface","value_equals":"${VS_ASSERT_TEST_GREETING}","timeout_ms":0})"))),
            "expected text '${VS_ASSERT_TEST_GREETING}', got '<masked>'");

  // Equality ignores case for resolved values too. Comparing with the literal reference text could
  // not hold here, so a pass shows that the variable was resolved.
  t.script->surface_text = "HELLO-SECRET-WORLD";
  EXPECT_EQ(failure_of(check(t, element_state(
                                    R"({"scope":"surface","value_equals":"${VS_ASSERT_TEST_GREETING}","timeout_ms":0})"))),
            "");
}

TEST(SurfaceText, UnsetSecretFailsTheStepNotTheRun) {
  (void)env_unset("VS_ASSERT_TEST_UNSET");
  Scripted t;
  t.script->surface_text = "x";
  // This goes through failure_of, so it also states that the result is a verdict and not a run
  // error: the step fails and the run can go on.
  EXPECT_EQ(failure_of(check(t, element_state(R"({"scope":"surface","value_equals":"${VS_ASSERT_TEST_UNSET}"})"))),
            "secret ${VS_ASSERT_TEST_UNSET} is not set in the environment");
}

TEST(SurfaceText, PollsUntilTheTextAppears) {
  // The first reading fails with a transport fault, the second holds.
  Scripted t;
  t.script->surface_text = "Order saved";
  // Makes the first poll fail although the text is already there. A transport fault costs one poll
  // and does not end the check while time is left.
  t.script->fail_next("surface_text", DriverError::transport_fault("socket closed"));
  const auto start = Clock::now();
  auto c = check(t, element_state(R"({"scope":"surface","value_contains":"saved","timeout_ms":2000})"));
  EXPECT_EQ(failure_of(c), "");
  // The check has to pause between the failed poll and the next one, and that pause is at least
  // 200 ms.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(t.calls("surface_text").size(), 1u);  // the faulted call is not logged
}

TEST(PageTitle, WholeAndPartial) {
  struct Case {
    const char* expect;
    const char* title;
    const char* failure;
  };
  // title_equals trims the title but respects case, so "  Dashboard\n" equals "Dashboard" and
  // "dashboard" does not. title_contains ignores case, so "dash" is found in "Main Dashboard". A
  // blank title has its own wording in place of an empty quoted text.
  const Case cases[] = {
      {R"({"title_equals":"Dashboard","timeout_ms":0})", "  Dashboard\n", ""},
      {R"({"title_contains":"dash","timeout_ms":0})", "Main Dashboard", ""},
      {R"({"title_equals":"dashboard","timeout_ms":0})", "Dashboard", "expected page title 'dashboard', got 'Dashboard'"},
      {R"({"title_contains":"Orders","timeout_ms":0})", "Main", "expected page title containing 'Orders', got 'Main'"},
      {R"({"title_equals":"Orders","timeout_ms":0})", "  ", "expected page title 'Orders', but the page title is empty"},
  };
  for (const Case& c : cases) {
    Scripted t;
    t.script->title = c.title;
    EXPECT_EQ(failure_of(check(t, element_state(c.expect))), c.failure) << c.expect;
  }
}

TEST(PageTitle, OnlyTransportFaultsEndInARunError) {
  Scripted t;
  t.script->title = "Main";
  // The title is the expected one, so one successful read would make the check pass. Several
  // faults are queued to keep any further attempt from getting through.
  for (int i = 0; i < 5; ++i) t.script->fail_next("page_title", DriverError::transport_fault("gone"));
  auto c = check(t, element_state(R"({"title_equals":"Main","timeout_ms":0})"));
  EXPECT_EQ(run_error_of(c), "driver error: driver transport fault: gone");
}

TEST(PageTitle, OtherDriverErrorsEndAtOnce) {
  Scripted t;
  // The driver has no page title at all, and waiting cannot change that, so this error must not be
  // polled on like a transport fault.
  t.script->unsupported.insert("page_title");
  const auto start = Clock::now();
  auto c = check(t, element_state(R"({"title_equals":"Main","timeout_ms":5000})"));
  // The limit lies below the 5000 ms timeout, with room for a slow machine, so polling to the end
  // would be noticed.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_EQ(run_error_of(c).rfind("driver error: UIA query failed: this app has no page title", 0), 0u);
}

// `inner` is a raw JSON member such as "inner_css":"#total" and is pasted in unescaped, as is the
// frame name, so both have to be valid JSON as they stand.
trace::Selector framed_rung(const std::string& frame, const std::string& inner) {
  return rung("structural", R"({"kind":"framed","frame":")" + frame + R"(",)" + inner + "}");
}

TEST(Framed, FrameNeverFoundNamesTheFramesPresent) {
  Scripted t;
  // Two frames with other names, so the failure text has something to list and the list has an
  // order to check.
  t.script->frames["ads"] = {};
  t.script->frames["chat"] = {};
  auto c = check(t, element_state(R"({"value_equals":"9.99","timeout_ms":0})"),
                 {framed_rung("checkout", R"("inner_css":"#total")")});
  EXPECT_EQ(failure_of(c), "iframe 'checkout' was never found (iframes present: ads, chat)");
  // The framed rung is named in the verdict even though its frame was not found, unlike an
  // ordinary element that is missing, which leaves the rung unset.
  EXPECT_EQ(c.result->rung, 0u);
}

TEST(Framed, Outcomes) {
  // Whether the frame holds the target, and whether it is rendered there.
  enum Target { Absent, Shown, Hidden };
  // `inner` is the raw JSON member that names the target inside the frame, by css or by id. The
  // failure text quotes just its value, such as '#total' or 'total'.
  struct Case {
    const char* expect;
    const char* inner;
    Target target;
    const char* failure;
  };
  const Case cases[] = {
      {R"({"value_equals":"9.99","timeout_ms":0})", R"("inner_css":"#total")", Shown, ""},
      {R"({"value_equals":"1.00","timeout_ms":0})", R"("inner_css":"#total")", Shown,
       "expected text '1.00' inside iframe 'checkout', got '9.99'"},
      // Presence alone decides when element_present is given.
      {R"({"element_present":false,"value_equals":"9.99","timeout_ms":0})", R"("inner_css":"#total")", Absent, ""},
      {R"({"element_present":true,"timeout_ms":0})", R"("inner_id":"total")", Absent,
       "expected 'total' inside iframe 'checkout', but it never appeared there"},
      {R"({"element_present":false,"timeout_ms":0})", R"("inner_css":"#total")", Shown,
       "expected '#total' to be gone from iframe 'checkout', but it is still there"},
      {R"({"value_equals":"9.99","timeout_ms":0})", R"("inner_css":"#total")", Absent,
       "'#total' was never found inside iframe 'checkout'"},
      // A target there but not rendered is not visible, as outside frames;
      // its text is still read.
      {R"({"element_present":true,"timeout_ms":0})", R"("inner_css":"#total")", Hidden,
       "expected '#total' inside iframe 'checkout', but it never appeared there"},
      {R"({"element_present":false,"timeout_ms":0})", R"("inner_id":"total")", Hidden, ""},
      {R"({"element_present":true,"timeout_ms":0})", R"("inner_id":"total")", Shown, ""},
      {R"({"value_equals":"9.99","timeout_ms":0})", R"("inner_css":"#total")", Hidden, ""},
      {R"({"timeout_ms":0})", R"("inner_css":"#total")", Shown,
       R"(unsupported iframe expectation: {"timeout_ms":0})"},
      // An attribute's or a style's expected value is no text of the
      // target, however the target reads.
      {R"({"attribute":"title","timeout_ms":0,"value_equals":"9.99"})", R"("inner_css":"#total")", Shown,
       R"(unsupported iframe expectation: {"attribute":"title","timeout_ms":0,"value_equals":"9.99"})"},
      {R"({"negate":false,"style":"color","timeout_ms":0,"value_equals":"9.99"})", R"("inner_css":"#total")", Shown,
       R"(unsupported iframe expectation: {"negate":false,"style":"color","timeout_ms":0,"value_equals":"9.99"})"},
      {R"({"checked":true,"timeout_ms":0})", R"("inner_css":"#total")", Shown,
       R"(unsupported iframe expectation: {"checked":true,"timeout_ms":0})"},
  };
  for (const Case& c : cases) {
    Scripted t;
    // Taken by reference, so that the lines below change the script itself. Naming the frame also
    // creates it, so it is present in each case and just the target varies.
    auto& frame = t.script->frames["checkout"];
    if (c.target != Absent) {
      // The same target is entered under both keys, because the cases address it by css or by id
      // and the scripted driver looks it up by that form.
      frame.targets["css=#total"] = "9.99";
      frame.targets["id=total"] = "9.99";
    }
    if (c.target == Hidden) frame.hidden = {"css=#total", "id=total"};
    // Index 1 points at the framed rung. Rung 0 names an ordinary element that is not on the page,
    // so a verdict with rung 1 shows that the check went to the frame.
    auto r = check(t, element_state(c.expect, 1), {css_rung("#elsewhere"), framed_rung("checkout", c.inner)});
    EXPECT_EQ(failure_of(r), c.failure) << c.expect;
    if (r.result.ok()) {
      EXPECT_EQ(r.result->rung, 1u) << c.expect;
    }
  }
}

TEST(Framed, FramedRungTakesOverEveryElementForm) {
  Scripted t;
  // One row exists where element_count asks for 3, so a pass shows that the count was not judged
  // and that presence inside the frame decided.
  t.script->frames["checkout"].targets["css=#row"] = "x";
  // element_count would need count_matching; the framed check decides.
  auto c = check(t, element_state(R"({"element_count":3,"element_present":true,"timeout_ms":0})"),
                 {framed_rung("checkout", R"("inner_css":"#row")")});
  EXPECT_EQ(failure_of(c), "");
  // The ordinary element lookup, which looks outside frames, must not be used at all.
  EXPECT_TRUE(t.calls("element_exists").empty());
}

TEST(Framed, CrossOriginIsARunErrorAtTheFirstProbe) {
  Scripted t;
  // The origin of a frame does not change by waiting, so the check ends as a run error long before
  // its 5000 ms are over. A plain failure would claim that the text was read and differed.
  t.script->frames["pay"].cross_origin = true;
  const auto start = Clock::now();
  auto c = check(t, element_state(R"({"value_equals":"ok","timeout_ms":5000})"),
                 {framed_rung("pay", R"("inner_css":"#status")")});
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_EQ(run_error_of(c),
            "driver error: browser driver failed: iframe 'pay' is cross-origin: vornstead reads same-origin frames "
            "only, so this step cannot be checked (it was not silently passed)");
}

// ---- Dispatch and preparation -----------------------------------------------

TEST(Dispatch, KindsNotJudgedHere) {
  Scripted t;
  // The rest of the message prints the assertion's content. The test pins the opening words and
  // two parts of it, not the whole wording, so a change in how the content is printed does not
  // break it.
  const std::string ocr = failure_of(check(t, assertion(R"({"kind":"ocr_text","text":"Total"})")));
  EXPECT_EQ(ocr.rfind("assertion kind not supported in this slice: ", 0), 0u) << ocr;
  EXPECT_NE(ocr.find("OcrText"), std::string::npos) << ocr;
  EXPECT_NE(ocr.find("Total"), std::string::npos) << ocr;
  const std::string visual = failure_of(check(t, assertion(R"({"kind":"visual_diff","baseline":"home"})")));
  EXPECT_EQ(visual.rfind("assertion kind not supported in this slice: ", 0), 0u) << visual;
  // Both kinds are turned down before the driver is asked anything.
  EXPECT_TRUE(t.script->log.empty());
}

TEST(Dispatch, UnsupportedExpectations) {
  Scripted t;
  EXPECT_EQ(failure_of(check(t, element_state(R"("hello")"))), R"(unsupported element_state expectation: "hello")");
  // The scope "page" is not "surface" and no other key says what to judge. A usable selector does
  // not help: the expectation is repeated as a failed verdict.
  EXPECT_EQ(failure_of(check(t, element_state(R"({"scope":"page","timeout_ms":0})"), {css_rung("#a")})),
            R"(unsupported element_state expectation: {"scope":"page","timeout_ms":0})");
}

TEST(Dispatch, TheFirstFormWins) {
  Scripted t;
  // The url fits and there are no li elements, so element_count would fail if it were judged.
  // Passing without an element_exists call shows that the url form comes first.
  t.script->url = "https://shop.test/orders";
  auto c = check(t, element_state(R"({"url_contains":"/orders","element_count":4,"timeout_ms":0})"),
                 {css_rung("li")});
  EXPECT_EQ(failure_of(c), "");
  EXPECT_TRUE(t.calls("element_exists").empty());
}

TEST(Preparation, TimeoutZeroPollsOnce) {
  Scripted t;
  t.add_css("#status", {.text = "pending"});
  auto c = check(t, element_state(R"({"value_equals":"done","timeout_ms":0})"), {css_rung("#status")});
  // The text reports the last reading. A timeout of 0 still makes one full poll, as the single
  // read_text call below confirms.
  EXPECT_EQ(failure_of(c), "expected element text 'done', got 'pending'");
  EXPECT_EQ(c.result->rung, 0u);
  EXPECT_EQ(t.calls("read_text").size(), 1u);
}

TEST(Preparation, NegativeOrFractionalTimeoutMeansTheDefault) {
  for (const char* timeout : {"-1", "1.5"}) {
    Scripted t;
    // Hidden from the first probe: only a second poll finds it, which a
    // timeout of 0 or 1 ms would never make.
    t.add_css("#status", {.text = "done", .hidden_probes = 1});
    auto c = check(t, element_state(std::string(R"({"value_equals":"done","timeout_ms":)") + timeout + "}"),
                   {css_rung("#status")});
    EXPECT_EQ(failure_of(c), "") << timeout;
  }
}

TEST(Preparation, TextAndTitleChecksAskForTheScene) {
  Scripted t;
  t.script->title = "Home";
  t.add_css("#a", {.text = "A"});
  EXPECT_EQ(failure_of(check(t, element_state(R"({"title_equals":"Home","timeout_ms":0})"))), "");
  EXPECT_EQ(failure_of(check(t, element_state(R"({"value_equals":"A","timeout_ms":0})"), {css_rung("#a")})), "");
  // The log is shared by the checks in this test: the title check and the text check ask for the
  // scene once each, which makes 2, and the presence check that follows adds none.
  EXPECT_EQ(t.calls("scene").size(), 2u);
  EXPECT_EQ(failure_of(check(t, element_state(R"({"element_present":true,"timeout_ms":0})"), {css_rung("#a")})), "");
  EXPECT_EQ(t.calls("scene").size(), 2u);
  // What the scene answers, even an error, changes nothing.
  t.script->fail_next("scene", DriverError::browser("no scene today"));
  EXPECT_EQ(failure_of(check(t, element_state(R"({"title_equals":"Home","timeout_ms":0})"))), "");
}

// ---- URL and cookie -----------------------------------------------------------

TEST(Url, MatchesAndMasks) {
  // The tenant value is not part of the live url, so the last check below is a true mismatch whose
  // live side still has to be hidden.
  ScopedEnv v("VS_ASSERT_TEST_TENANT", "tenant-4711");
  Scripted t;
  t.script->url = "https://shop.test/t/other/home";
  // An expected url that is just a path is compared with the path of the live url, so scheme and
  // host do not matter here.
  EXPECT_EQ(failure_of(check(t, element_state(R"({"url_equals":"/t/other/home","timeout_ms":0})"))), "");
  EXPECT_EQ(failure_of(check(t, element_state(R"({"url_contains":"/basket","timeout_ms":0})"))),
            "expected url containing '/basket', got 'https://shop.test/t/other/home'");
  // With a reference in the expected url the whole live url is masked, while the expected side
  // keeps the reference as written.
  EXPECT_EQ(failure_of(check(t, element_state(R"({"url_equals":"https://shop.test/t/${VS_ASSERT_TEST_TENANT}/home","timeout_ms":0})"))),
            "expected url 'https://shop.test/t/${VS_ASSERT_TEST_TENANT}/home', got '<masked>'");
}

TEST(Url, UnsetSecretFailsWithoutAnyDriverCall) {
  (void)env_unset("VS_ASSERT_TEST_NOPE");
  Scripted t;
  // References are resolved before anything else. With the variable unset the check ends at once:
  // no driver call is logged, no rung is named, and the cause carries the variable's name.
  auto c = check(t, element_state(R"({"url_equals":"https://x/${VS_ASSERT_TEST_NOPE}"})"));
  EXPECT_EQ(failure_of(c), "secret ${VS_ASSERT_TEST_NOPE} is not set in the environment");
  EXPECT_EQ(c.result->cause, report::DetailCause::missing_secret("VS_ASSERT_TEST_NOPE"));
  EXPECT_FALSE(c.result->rung.has_value());
  EXPECT_TRUE(t.script->log.empty());
}

TEST(Cookie, VerdictsAndTheHttpWarning) {
  Scripted t;
  t.script->url = "http://localhost:8080/account";
  // This cookie is the only one on the page, which is why the text for the missing cart cookie
  // lists just sid.
  t.script->cookies["sid"] = {.http_only = true, .secure = true, .persistent = false};
  ::testing::internal::CaptureStderr();
  auto c = check(t, element_state(R"({"cookie":"sid","cookie_fact":"secure","timeout_ms":0})"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The check holds although the page came over plain http. The warning goes to stderr and does
  // not touch the verdict.
  EXPECT_EQ(failure_of(c), "");
  EXPECT_EQ(err.rfind("warning: `is secure` passed over http://localhost:8080", 0), 0u) << err;

  EXPECT_EQ(failure_of(check(t, element_state(R"({"cookie":"sid","cookie_fact":"persistent","timeout_ms":0})"))),
            "cookie 'sid' is set, but not persistent");
  // Without a cookie_fact the check asks just whether the cookie exists, and its failure lists the
  // cookies that are there.
  EXPECT_EQ(failure_of(check(t, element_state(R"({"cookie":"cart","timeout_ms":0})"))),
            "cookie 'cart' was never set (cookies present: sid)");
}

// ---- Count and presence --------------------------------------------------------

TEST(Count, Verdicts) {
  struct Case {
    uint64_t wanted;
    int matches;
    const char* failure;
  };
  // Counting stops at 50, so 60 matches against a wanted 3 read "50 or more" and not 60. A wanted
  // 0 with no match holds.
  const Case cases[] = {
      {0, 0, ""},
      {0, 1, "expected 0 matching elements, found 1"},
      {3, 3, ""},
      {3, 2, "expected 3 matching elements, found 2"},
      {3, 60, "expected 3 matching elements, found 50 or more"},
  };
  for (const Case& c : cases) {
    Scripted t;
    // Adding the same selector again adds another matching element, which is how the script gets
    // several rows.
    for (int i = 0; i < c.matches; ++i) t.add_css("li.row");
    auto r = check(t, element_state(R"({"element_count":)" + std::to_string(c.wanted) + R"(,"timeout_ms":0})"),
                   {css_rung("li.row")});
    EXPECT_EQ(failure_of(r), c.failure) << c.wanted << "/" << c.matches;
    if (r.result.ok()) {
      // The rung is given even for a count of 0, since the selector was used and zero is its
      // answer.
      EXPECT_EQ(r.result->rung, 0u);
    }
  }
}

TEST(Count, WithoutASelectorIsARunError) {
  Scripted t;
  auto c = check(t, element_state(R"({"element_count":1})"));
  ASSERT_FALSE(c.result.ok());
  EXPECT_EQ(c.result.error().kind, ReplayError::Kind::UnknownApp);
  // The detail is set into the fixed wording of the UnknownApp kind, as the full text in the
  // second half of this test shows.
  EXPECT_EQ(c.result.error().detail, "count without a selector");
  // A rung that does not translate is no selector either.
  auto d = check(t, element_state(R"({"element_count":1})"), {rung("visual_template", R"({"css":"li"})")});
  EXPECT_EQ(run_error_of(d), "unknown app 'count without a selector' in trace header");
}

TEST(Presence, Verdicts) {
  Scripted t;
  t.add_css("#shown");
  // The driver cannot say whether this element is rendered. It then counts as visible, as the
  // check for "#unknown" below expects.
  t.add_css("#unknown", {.visible = std::nullopt});
  // Present but not rendered counts as gone when absence is wanted. When presence is wanted it
  // fails with its own text, which keeps it apart from an element that is not there.
  t.add_css("#hidden", {.visible = false});
  auto presence = [&](const char* css, bool want) {
    return check(t, element_state(std::string(R"({"element_present":)") + (want ? "true" : "false") +
                                  R"(,"timeout_ms":0})"),
                 {css_rung(css)});
  };
  auto gone = presence("#absent", false);
  EXPECT_EQ(failure_of(gone), "");
  // No rung matched, so there is none to name, although the check held.
  EXPECT_FALSE(gone.result->rung.has_value());
  EXPECT_EQ(failure_of(presence("#unknown", true)), "");
  EXPECT_EQ(failure_of(presence("#hidden", false)), "");
  EXPECT_EQ(failure_of(presence("#shown", false)), "expected element to be gone, but it is still on screen");
  auto hidden = presence("#hidden", true);
  EXPECT_EQ(failure_of(hidden), "expected element to be visible, but it is present and not rendered");
  // The element was found, just not rendered, so the rung that found it is reported with the
  // failure.
  EXPECT_EQ(hidden.result->rung, 0u);
  EXPECT_EQ(failure_of(presence("#absent", true)), "expected element to be visible, but it never appeared");
}

TEST(Presence, FoundThroughALaterRung) {
  Scripted t;
  t.add_css("#new-save");
  // Rung 0 is not on the page and rung 1 does not translate into a selector. The reported index is
  // the place in the full ladder, so skipping rung 1 must still give 2 and not 1.
  auto c = check(t, element_state(R"({"element_present":true,"timeout_ms":0})", 0),
                 {css_rung("#save"), rung("visual_template", "{}"), css_rung("#new-save")});
  EXPECT_EQ(failure_of(c), "");
  EXPECT_EQ(c.result->rung, 2u);
}

TEST(Presence, PreferredRungIsTriedFirst) {
  Scripted t;
  t.add_css("#a");
  t.add_css("#b");
  // Both elements are there, so the order alone decides. Rung 1 is preferred and matches, and the
  // log shows that "#a" is not asked for afterwards.
  auto c = check(t, element_state(R"({"element_present":true,"timeout_ms":0})", 1), {css_rung("#a"), css_rung("#b")});
  EXPECT_EQ(c.result->rung, 1u);
  EXPECT_EQ(t.calls("element_exists"), std::vector<std::string>{"element_exists(css=#b)"});
}

TEST(Presence, AbsenceIsNotProvenByATransportFault) {
  Scripted t;
  // The spinner really is absent, so a lookup that got through would make the check hold. A broken
  // connection says nothing about the page, so the result has to be a run error and not a pass.
  for (int i = 0; i < 3; ++i) t.script->fail_next("element_exists", DriverError::transport_fault("reset"));
  auto c = check(t, element_state(R"({"element_present":false,"timeout_ms":0})"), {css_rung("#spinner")});
  EXPECT_EQ(run_error_of(c), "driver error: driver transport fault: reset");
}

TEST(Polls, OnlyTransportFaultsEndInTheExhaustedError) {
  Scripted t;
  t.add_css("#status", {.text = "x"});
  // The element reads "x" where "y" is wanted, so one successful read would give an ordinary
  // failure text. The last transport fault is reported because no reading was ever made.
  for (int i = 0; i < 3; ++i) t.script->fail_next("read_text", DriverError::transport_fault("pipe broke"));
  auto c = check(t, element_state(R"({"value_equals":"y","timeout_ms":0})"), {css_rung("#status")});
  EXPECT_EQ(run_error_of(c), "driver error: driver transport fault: pipe broke");
}

TEST(Polls, OtherDriverErrorsEndTheCheckAtOnce) {
  Scripted t;
  t.add_css("#status", {.text = "x"});
  // Just one error is queued and 3000 ms are allowed. If the check polled on, the next read would
  // give "x" and end in a text mismatch, so the run error shows that it stopped at the first one.
  t.script->fail_next("read_text", DriverError::input_injection("no"));
  auto c = check(t, element_state(R"({"value_equals":"y","timeout_ms":3000})"), {css_rung("#status")});
  EXPECT_EQ(run_error_of(c), "driver error: input injection failed: no");
}

// ---- Capture, checkbox, enabled, attribute, style, text -------------------------

TEST(Capture, NameNotRemembered) {
  Scripted t;
  // A capture that was not remembered cannot be judged at any time, so the check ends in a run
  // error and not in a failed verdict.
  auto c = check(t, element_state(R"({"capture":"order"})"), {css_rung("#id")});
  EXPECT_EQ(run_error_of(c), "driver error: browser driver failed: capture 'order' was never remembered "
                             "(no captures in scope)");
  // The captures are passed as b, then a, and the text lists them as a, b, so the names appear in
  // sorted order.
  auto d = check(t, element_state(R"({"capture":"order"})"), {css_rung("#id")}, {{"b", "1"}, {"a", "2"}});
  EXPECT_EQ(run_error_of(d), "driver error: browser driver failed: capture 'order' was never remembered "
                             "(in scope: a, b)");
}

TEST(Capture, Verdicts) {
  struct Case {
    const char* expect;
    const char* live;
    const char* failure;
  };
  // The remembered value is 10. It is found inside "Order 10 placed", and with an offset of -2.5
  // the live number must be 7.5, so 8 fails. The text prints the sign apart from the number, as "-
  // 2.5" or "+ 3". Live text without a number is an ordinary mismatch when there is no offset, but
  // with an offset the sum cannot be made and the text says so.
  const Case cases[] = {
      {R"({"capture":"n","timeout_ms":0})", "Order 10 placed", ""},
      {R"({"capture":"n","offset":-2.5,"timeout_ms":0})", "7.5", ""},
      {R"({"capture":"n","offset":-2.5,"timeout_ms":0})", "8", "expected capture 'n' ('10') - 2.5, got '8'"},
      {R"({"capture":"n","offset":3,"timeout_ms":0})", "12", "expected capture 'n' ('10') + 3, got '12'"},
      {R"({"capture":"n","timeout_ms":0})", "nothing", "expected capture 'n' ('10'), got 'nothing'"},
      {R"({"capture":"n","offset":1,"timeout_ms":0})", "many", "the live text 'many' is not numeric"},
  };
  for (const Case& c : cases) {
    Scripted t;
    t.add_css("#count", {.text = c.live});
    auto r = check(t, element_state(c.expect), {css_rung("#count")}, {{"n", "10"}});
    EXPECT_EQ(failure_of(r), c.failure) << c.expect << " / " << c.live;
  }
  // A page without the element: the failure shows a marker in the place of the live text, and the
  // capture is not compared with anything.
  Scripted t;
  EXPECT_EQ(failure_of(check(t, element_state(R"({"capture":"n","timeout_ms":0})"), {css_rung("#count")},
                             {{"n", "10"}})),
            "expected capture 'n' ('10'), got '<element not found>'");
}

TEST(Flags, CheckboxAndEnabled) {
  Scripted t;
  t.add_css("#terms", {.checked = true});
  t.add_css("#send", {.enabled = false});
  // The cases share one page and log nothing of interest; each one gives just the expectation and
  // the css of the element to look at.
  auto flag = [&](const char* expect, const char* css) {
    return failure_of(check(t, element_state(expect), {css_rung(css)}));
  };
  EXPECT_EQ(flag(R"({"checked":true,"timeout_ms":0})", "#terms"), "");
  EXPECT_EQ(flag(R"({"checked":false,"timeout_ms":0})", "#terms"), "expected checkbox not checked, got checked");
  // A missing element must not pass for an unchecked or disabled one, so it is named in the place
  // of the state.
  EXPECT_EQ(flag(R"({"checked":true,"timeout_ms":0})", "#gone"), "expected checkbox checked, got <element not found>");
  EXPECT_EQ(flag(R"({"enabled":false,"timeout_ms":0})", "#send"), "");
  EXPECT_EQ(flag(R"({"enabled":true,"timeout_ms":0})", "#send"), "expected element to be enabled, got disabled");
  EXPECT_EQ(flag(R"({"enabled":true,"timeout_ms":0})", "#gone"),
            "expected element to be enabled, got <element not found>");
}

TEST(Attribute, Verdicts) {
  ScopedEnv v("VS_ASSERT_TEST_HREF", "/private/abc123");
  struct Case {
    const char* expect;
    const char* failure;
  };
  // Without value_equals the attribute is compared with an empty value: data-empty holds and href
  // does not. An attribute the element lacks is equal to nothing, so the negated aria-busy row
  // holds, while the title row fails and says that the attribute is missing. With `present` given,
  // existence decides and the value is not compared. In the last row the live value is no secret,
  // and it is masked all the same because the expected one comes from a reference.
  const Case cases[] = {
      {R"({"attribute":"aria-busy","negate":true,"timeout_ms":0})", ""},
      {R"({"attribute":"data-empty","timeout_ms":0})", ""},
      {R"({"attribute":"href","timeout_ms":0})", "expected attribute `href` = '', got attribute `href` = '/orders/7'"},
      {R"({"attribute":"href","value_equals":"/orders/7","timeout_ms":0})", ""},
      {R"({"attribute":"href","value_equals":"/orders/7","negate":true,"timeout_ms":0})",
       "expected attribute `href` not '/orders/7', got attribute `href` = '/orders/7'"},
      {R"({"attribute":"title","value_equals":"x","timeout_ms":0})",
       "expected attribute `title` = 'x', got the element has no `title` attribute"},
      {R"({"attribute":"title","present":false,"timeout_ms":0})", ""},
      {R"({"attribute":"href","present":false,"timeout_ms":0})", "expected attribute `href` absent, got present"},
      {R"({"attribute":"href","value_equals":"${VS_ASSERT_TEST_HREF}","timeout_ms":0})",
       "expected attribute `href` = '${VS_ASSERT_TEST_HREF}', got attribute `href` = <masked>"},
  };
  for (const Case& c : cases) {
    Scripted t;
    t.add_css("a.order", {.attributes = {{"href", "/orders/7"}, {"data-empty", ""}}});
    EXPECT_EQ(failure_of(check(t, element_state(c.expect), {css_rung("a.order")})), c.failure) << c.expect;
  }
  // A fresh page without the link: a missing element is a failure of its own, apart from a missing
  // attribute.
  Scripted t;
  EXPECT_EQ(failure_of(check(t, element_state(R"({"attribute":"href","timeout_ms":0})"), {css_rung("a.order")})),
            "expected attribute `href`, but the element was not found");
}

TEST(Style, Verdicts) {
  struct Case {
    const char* expect;
    const char* failure;
  };
  // Colors are compared by value and not by spelling: #ff0000 has the parts 255, 0 and 0, which is
  // the computed rgb(255, 0, 0). An expected text that is no color is reported as such, with no
  // mention of the computed value. Other properties are compared as words, as with "block" and
  // "none".
  const Case cases[] = {
      {R"({"style":"color","value_equals":"#ff0000","timeout_ms":0})", ""},
      {R"({"style":"display","value_equals":"none","negate":true,"timeout_ms":0})", ""},
      {R"({"style":"display","value_equals":"none","timeout_ms":0})",
       "expected style display is 'none', got computed display 'block'"},
      {R"({"style":"display","value_equals":"block","negate":true,"timeout_ms":0})",
       "expected style display is not 'block', got computed display 'block'"},
      {R"({"style":"color","value_equals":"reddish","timeout_ms":0})", "'reddish' is not a color value"},
  };
  for (const Case& c : cases) {
    Scripted t;
    t.add_css("#badge", {.styles = {{"color", "rgb(255, 0, 0)"}, {"display", "block"}}});
    auto r = check(t, element_state(c.expect), {css_rung("#badge")});
    EXPECT_EQ(failure_of(r), c.failure) << c.expect;
  }
}

TEST(ElementText, MaskedAndNotFound) {
  ScopedEnv v("VS_ASSERT_TEST_USER", "ada-lovelace");
  Scripted t;
  t.add_css("#user", {.text = "grace-hopper"});
  auto masked = check(t, element_state(R"({"value_equals":"${VS_ASSERT_TEST_USER}","timeout_ms":0})"),
                      {css_rung("#user")});
  // Masked whole, as the expected text comes from a reference. The rung is still given, because
  // the element was found and read.
  EXPECT_EQ(failure_of(masked), "expected element text '${VS_ASSERT_TEST_USER}', got '<masked>'");
  EXPECT_EQ(masked.result->rung, 0u);
  auto negated = check(t, element_state(R"({"value_not_contains":"grace","timeout_ms":0})"), {css_rung("#user")});
  // The expected text here is written out in the trace, so the live text is shown as it is.
  EXPECT_EQ(failure_of(negated), "expected no element text 'grace', got 'grace-hopper'");
  auto missing = check(t, element_state(R"({"value_equals":"x","timeout_ms":0})"), {css_rung("#nobody")});
  EXPECT_EQ(failure_of(missing), "expected element text 'x', got '<element not found>'");
  // No element was found, so no rung can be named; the failure text has a marker where the live
  // text would be.
  EXPECT_FALSE(missing.result->rung.has_value());
}

TEST(Secrets, ResolvedValuesNeverShowInFailureTexts) {
  // A value resolved earlier in the run shows up on the page where the
  // check did not expect it: the failure text masks it.
  ScopedEnv v("VS_ASSERT_TEST_TOKEN", "tok-93f1c2");
  trace::SecretSet run_secrets;
  // Resolving the reference records its value in `run_secrets`. That set is what links this
  // earlier use to the check below, which has no reference of its own.
  ASSERT_TRUE(trace::resolve_refs("${VS_ASSERT_TEST_TOKEN}", run_secrets).ok());
  Scripted t;
  t.add_css("#msg", {.text = "invalid token tok-93f1c2"});
  auto c = check(t, element_state(R"({"value_equals":"Welcome","timeout_ms":0})"), {css_rung("#msg")}, {},
                 &run_secrets);
  // Just the known value is masked and the words around it stay readable. The live text is hidden
  // whole when the expected text itself comes from a reference, which is not the case here.
  EXPECT_EQ(failure_of(c), "expected element text 'Welcome', got 'invalid token <masked>'");
}

}  // namespace
}  // namespace vs::replay
