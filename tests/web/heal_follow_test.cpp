// A recorded control found again after the page changed it, in headless
// Chromium through the recorder, the replay engine and heal's recording:
// an ordinal that now counts another control fails naming the recorded
// control's new caption, and heal follows it there; a control the page
// also draws as a hidden copy, and a container whose anchor text was
// renamed, are named and followed as a renamed button is; and a caption
// whose first match is hidden or covered says which ordinal reaches the
// visible one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/mutex.h"
#include "flow/spec.h"
#include "live_page.h"
#include "quiet_replay.h"
#include "recorder/heal.h"
#include "recorder/heal_report.h"
#include "recorder/record.h"
#include "replay/engine.h"
#include "support/temp_dir.h"

namespace vs::web {
namespace {

// The step budget of these recordings, and so the waits of their replays.
constexpr uint64_t kStepMs = 1000;

// A page whose body a test changes between recordings and replays. A POST
// is answered with "Posted {target} {body}".
class Page {
 public:
  void set(std::string body) {
    MutexLock lock(mu_);
    body_ = std::move(body);
  }
  std::string body() const {
    MutexLock lock(mu_);
    return body_;
  }

 private:
  mutable Mutex mu_;
  std::string body_ GUARDED_BY(mu_);
};

struct Bench {
  std::shared_ptr<Page> page = std::make_shared<Page>();
  testing::FixtureServer server{[p = page](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.method == "POST")
      return test::Reply::make(200, "<!doctype html><p>Posted " + req.target + " " + req.body + "</p>", {},
                               "text/html");
    if (req.target.rfind("/app.html", 0) != 0) return std::nullopt;
    return test::Reply::make(200, "<!doctype html>" + p->body(), {}, "text/html");
  }};
  test::TempDir dir;
  std::string trace = dir / "flow.trace.jsonl";
  std::string proposal = dir / "flow.proposed.jsonl";
  std::unique_ptr<WebAppDriver> d = testing::new_driver();

  Result<recorder::RecordSummary, recorder::RecordError> record(const std::string& steps, const std::string& into,
                                                                const std::vector<trace::Step>* held = nullptr) {
    auto spec = flow::FlowSpec::parse("name: flow\napp: web\nurl: " + server.url("/app.html") + "\nsteps:\n" + steps);
    EXPECT_TRUE(spec.ok()) << spec.error().text();
    if (!spec.ok()) return err(recorder::RecordError::message("the spec does not parse"));
    recorder::RecordRequest request{
        .spec = *spec,
        .driver = *d,
        .trace_path = into,
        .author = recorder::Author::Rules,
        .options = recorder::RecordingOptions::of(false, false, recorder::RecordingDetail::Off),
        .settings = {.progress = false, .step_timeout_ms = kStepMs},
        .held = held};
    return recorder::record_with_reuse_and_options(request);
  }

  // The replayed steps as "id status: detail" (`testing::step_lines`).
  std::vector<std::string> replay() {
    auto r = testing::replay_quietly(*d, trace);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? testing::step_lines(r->report) : std::vector<std::string>();
  }

  // Heal's recording of the flow into the proposal, held to the trace; its
  // authoring lines' warnings, one per step ("" for none).
  std::vector<std::string> heal(const std::string& steps) {
    auto held = recorder::load_steps(Path(trace));
    EXPECT_TRUE(held.ok());
    if (!held.ok()) return {};
    auto r = record(steps, proposal, &*held);
    EXPECT_TRUE(r.ok()) << r.error().display();
    std::vector<std::string> out;
    if (!r.ok()) return out;
    for (const auto& d : r->routing) out.push_back(d.warning.value_or(""));
    return out;
  }

  std::string proposed() const { return read_file(proposal).value_or(""); }

  // The POSTs the page received, as "{target} {body}".
  std::vector<std::string> posts() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.method == "POST") out.push_back(r.target + " " + r.body);
    return out;
  }
};

// Three "Go" buttons, the second of them recorded as `the 2nd "Go"`; then
// the second renamed "Run". The ordinal now counts the third button: the
// replay clicks nothing and names the recorded button's new caption, and
// heal records the step on it. A renamed page title (which the recording
// also observed) changes nothing, and a trace that kept no fingerprint
// replays as before.
TEST(HealFollow, AnOrdinalKeepsTheControlItWasRecordedOn) {
  const auto forms = [](const std::string& second) {
    return "<form method=post action=/search><input type=submit name=search value=Go></form>"
           "<form method=post action=/main><input type=submit name=main value=\"" +
           second +
           "\"></form>"
           "<form method=post action=/other><input type=submit name=other value=Go></form>";
  };
  Bench b;
  ASSERT_TRUE(b.d);
  b.page->set(forms("Go"));
  const std::string steps = "  - Click the 2nd \"Go\"\n  - assert: the page shows Posted /main\n";
  auto rec = b.record(steps, b.trace);
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  const std::string trace = read_file(b.trace).value_or("");
  ASSERT_NE(trace.find(R"("name":"main")"), std::string::npos) << trace;

  b.page->set("<title>Search</title>" + forms("Go"));
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed"}));

  b.page->set(forms("Run"));
  const size_t before = b.posts().size();
  EXPECT_EQ(b.replay(), (std::vector<std::string>{
                            "s0001 failed: no selector rung resolved to the control the step was recorded on: the "
                            "2nd \"Go\" is another control now — did you mean 'Run'?",
                            "s0002 skipped: previous step failed"}));
  EXPECT_EQ(b.posts().size(), before);

  EXPECT_EQ(b.heal(steps), (std::vector<std::string>{"the 2nd \"Go\" now names another control; the control the "
                                                     "trace recorded reads \"Run\" now",
                                                     ""}));
  EXPECT_NE(b.proposed().find(R"("payload":{"match":"exact","text":"Run"})"), std::string::npos) << b.proposed();
  ASSERT_TRUE(recorder::install_proposal(Path(b.trace)).ok());
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed"}));

  // Without what the recording observed, the click goes where the ordinal
  // counts, as the check on the page it leads to shows.
  std::string unobserved = trace;
  const size_t observed = unobserved.find(R"(,"observed":)");
  ASSERT_NE(observed, std::string::npos);
  unobserved.erase(observed, unobserved.find('\n', observed) - 1 - observed);
  const std::string expected = R"("value_contains":"Posted /main")";
  const size_t posted = unobserved.find(expected);
  ASSERT_NE(posted, std::string::npos);
  unobserved.replace(posted, expected.size(), R"("value_contains":"Posted /other")");
  ASSERT_TRUE(atomic_write(b.trace, unobserved).ok());
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed"}));
}

// A toolbar whose controls the page draws twice, the copies hidden (as for
// small screens): a link without a form name and a submit button with
// one, both renamed. The replay names the link's new caption, and heal
// follows both to the copies that are shown.
TEST(HealFollow, AControlWithAHiddenCopyIsNamedAndFollowedUnderItsNewCaption) {
  const auto toolbar = [](const std::string& compose, const std::string& send) {
    const std::string bar = "<a href=\"/app.html?compose=1\">" + compose +
                            "</a><form method=post action=/send><input type=submit name=send value=\"" + send +
                            "\"></form>";
    return "<nav>" + bar + "</nav><nav style=\"display: none\">" + bar + "</nav>";
  };
  Bench b;
  ASSERT_TRUE(b.d);
  b.page->set(toolbar("Compose", "Send"));
  const std::string steps = "  - Click \"Compose\"\n  - Click \"Send\"\n  - assert: the page shows Posted /send\n";
  auto rec = b.record(steps, b.trace);
  ASSERT_TRUE(rec.ok()) << rec.error().display();

  b.page->set(toolbar("Compose mail", "Send message"));
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 failed: precondition failed: element did not appear within "
                                                  "1000ms — did you mean 'Compose mail'?",
                                                  "s0002 skipped: previous step failed",
                                                  "s0003 skipped: previous step failed"}));

  EXPECT_EQ(b.heal(steps),
            (std::vector<std::string>{"\"Compose\" is no longer on the page; the only control of its kind whose text "
                                      "holds those words reads \"Compose mail\" now",
                                      "\"Send\" is no longer on the page; the control that showed it reads \"Send "
                                      "message\" now",
                                      ""}));
  ASSERT_TRUE(recorder::install_proposal(Path(b.trace)).ok());
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed", "s0003 passed"}));
}

// Fields whose containers are named by their labels, two labels renamed:
// "Title" (its field has a form name) to "Headline", and "Slug" (its field
// has none) to "URL slug". The replay names the new label of the first,
// and heal anchors both steps on the new labels.
TEST(HealFollow, ARenamedScopeAnchorIsNamedAndFollowed) {
  const auto fields = [](const std::string& title, const std::string& slug) {
    return "<form method=post action=/save>"
           "<div class=\"field\"><div class=\"label\">Status</div><input name=status></div>"
           "<div class=\"field\"><div class=\"label\">" +
           title +
           "</div><input name=title></div>"
           "<div class=\"field\"><div class=\"label\">" +
           slug + "</div><input></div><input type=submit value=Save></form>";
  };
  Bench b;
  ASSERT_TRUE(b.d);
  b.page->set(fields("Title", "Slug"));
  const std::string steps =
      "  - Type Hello into the \"css:input\" inside the \"css:.field\" containing \"Title\" field\n"
      "  - Type hello into the \"css:input\" inside the \"css:.field\" containing \"Slug\" field\n"
      "  - Click \"Save\"\n"
      "  - assert: the page shows title=Hello\n";
  auto rec = b.record(steps, b.trace);
  ASSERT_TRUE(rec.ok()) << rec.error().display();

  b.page->set(fields("Headline", "URL slug"));
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 failed: precondition failed: element did not appear within "
                                                  "1000ms — did you mean 'Headline'?",
                                                  "s0002 skipped: previous step failed",
                                                  "s0003 skipped: previous step failed",
                                                  "s0004 skipped: previous step failed"}));

  EXPECT_EQ(b.heal(steps), (std::vector<std::string>{"\"Title\" is no longer on the page; the container of the "
                                                     "control the trace recorded shows \"Headline\" now",
                                                     "\"Slug\" is no longer on the page; the only container whose "
                                                     "text holds those words shows \"URL slug\" now",
                                                     "", ""}));
  EXPECT_NE(b.proposed().find(R"("container_anchor":"Headline")"), std::string::npos) << b.proposed();
  ASSERT_TRUE(recorder::install_proposal(Path(b.trace)).ok());
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed", "s0003 passed", "s0004 passed"}));
  EXPECT_EQ(b.posts().back(), "/save status=&title=Hello");
}

// A caption whose first matches are hidden or covered and whose next one
// is shown: the refused click says which ordinal reaches the shown one.
TEST(HealFollow, AHiddenOrCoveredFirstMatchNamesTheOrdinalOfAVisibleOne) {
  struct Case {
    const char* what;
    std::string body;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"hidden", R"(<button style="display: none">Yes</button><div style="visibility: hidden"><button>Yes</button></div>
                    <button>Yes</button>)",
       " — a visible \"Yes\" is the 3rd match: write the 3rd \"Yes\""},
      {"covered", R"(<div style="position: relative"><button>Yes</button>
                     <div style="position: absolute; inset: 0; background: white"></div></div><button>Yes</button>)",
       " — a visible \"Yes\" is the 2nd match: write the 2nd \"Yes\""},
  };
  for (const Case& c : cases) {
    Bench b;
    ASSERT_TRUE(b.d);
    b.page->set(c.body);
    auto refused = b.record("  - Click \"Yes\"\n", b.trace);
    ASSERT_FALSE(refused.ok()) << c.what;
    const std::string text = refused.error().display();
    EXPECT_TRUE(text.ends_with(c.hint)) << c.what << ": " << text;
  }
}

}  // namespace
}  // namespace vs::web
