// A flow recorded through the recorder and its trace replayed by the replay
// engine, both in headless Chromium: what the recording performs, its replay
// performs, and an action no replay can perform (a click on a disabled
// button, typing into a field that reads not enabled) is refused while
// recording with the text the replay fails with.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/fs.h"
#include "flow/spec.h"
#include "live_page.h"
#include "quiet_replay.h"
#include "recorder/record.h"
#include "replay/engine.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vs::web {
namespace {

using testing::css;

// The step budget of these recordings, and so the actionability wait their
// replays apply.
constexpr uint64_t kStepMs = 1000;

struct Bench {
  test::TempDir dir;
  std::string trace = dir / "flow.trace.jsonl";
  std::unique_ptr<WebAppDriver> d = testing::new_driver();
  uint64_t step_ms = kStepMs;

  Result<recorder::RecordSummary, recorder::RecordError> record(const std::string& yaml) {
    auto spec = flow::FlowSpec::parse(yaml);
    EXPECT_TRUE(spec.ok()) << spec.error().text();
    if (!spec.ok()) return err(recorder::RecordError::message("the spec does not parse"));
    recorder::RecordRequest request{.spec = *spec,
                                    .driver = *d,
                                    .trace_path = trace,
                                    .author = recorder::Author::Rules,
                                    .options = recorder::RecordingOptions::of(false, false, recorder::RecordingDetail::Off),
                                    .settings = {.progress = false, .step_timeout_ms = step_ms}};
    return recorder::record_with_reuse_and_options(request);
  }

  // The replayed steps as "id status: detail" (`testing::step_lines`).
  std::vector<std::string> replay() {
    auto report = replay_report();
    return report ? testing::step_lines(*report) : std::vector<std::string>();
  }

  std::optional<report::RunReport> replay_report() {
    auto r = testing::replay_quietly(*d, trace);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) return std::nullopt;
    return std::move(r->report);
  }
};

std::string spec_text(const std::string& url, const std::string& steps) {
  return "name: flow\napp: web\nurl: " + url + "\nsteps:\n" + steps;
}

// Typing an empty text empties the field in the recording and in every
// replay alike.
TEST(RecordAndReplay, TypingAnEmptyValueClearsTheFieldInBoth) {
  testing::FixtureServer pages([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/login.html") return std::nullopt;
    return test::Reply::make(
        200, R"(<!doctype html><label for="u">Username</label> <input id="u" value="alice">)", {}, "text/html");
  });
  test::ScopedEnv empty("VS_RECORD_REPLAY_EMPTY", "");
  Bench b;
  ASSERT_TRUE(b.d);
  auto rec = b.record(spec_text(pages.url("/login.html"), "  - Type ${VS_RECORD_REPLAY_EMPTY} into the \"Username\" field\n"
                                                          "  - assert: the \"Username\" field is empty\n"));
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed"}));
  EXPECT_EQ(b.d->read_text(css("#u")).value_or("?"), "");
}

// A button that is disabled: the replay waits for it and fails the step;
// the recording refuses it with that same text instead of recording a
// click the page ignored.
TEST(RecordAndReplay, AClickOnADisabledButtonIsRefusedWhileRecordingWithTheReplaysText) {
  auto disabled = std::make_shared<std::atomic<bool>>(false);
  testing::FixtureServer pages([disabled](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/switch.html") return std::nullopt;
    return test::Reply::make(200,
                             std::string("<!doctype html><button id=\"off\"") + (*disabled ? " disabled" : "") +
                                 " onclick=\"document.getElementById('out').textContent = 'switched'\">Off</button>"
                                 "<p id=\"out\"></p>",
                             {}, "text/html");
  });
  Bench b;
  ASSERT_TRUE(b.d);
  const std::string spec = spec_text(pages.url("/switch.html"), "  - Click \"Off\"\n");
  // Recorded while the button worked, replayed once it no longer does.
  auto enabled = b.record(spec);
  ASSERT_TRUE(enabled.ok()) << enabled.error().display();
  *disabled = true;
  const std::string replay_text = "element exists but is disabled after 1000ms";
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 failed: " + replay_text}));

  const std::string kept = read_file(b.trace).value_or("");
  auto refused = b.record(spec);
  ASSERT_FALSE(refused.ok()) << "a click the page ignored was recorded";
  EXPECT_EQ(refused.error(), recorder::RecordError::step("Click \"Off\"", replay_text));
  EXPECT_EQ(refused.error().display(), "step 'Click \"Off\"': " + replay_text);
  // The earlier trace stays as it was.
  EXPECT_EQ(read_file(b.trace).value_or(""), kept);
}

// A read-only field inside an iframe reads as not enabled: its replay fails
// the typing step as disabled, and so does its recording.
TEST(RecordAndReplay, TypingIntoAReadOnlyFramedFieldIsRefusedWhileRecordingWithTheReplaysText) {
  auto read_only = std::make_shared<std::atomic<bool>>(false);
  testing::FixtureServer pages([read_only](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target == "/host.html")
      return test::Reply::make(200, R"(<!doctype html><iframe id="shop" name="shop" src="/inner.html"></iframe>)", {},
                               "text/html");
    if (req.target == "/inner.html")
      return test::Reply::make(200,
                               std::string(R"(<!doctype html><label for="code">Code</label> <input id="code")") +
                                   (*read_only ? " readonly" : "") + R"( value="A-17">)",
                               {}, "text/html");
    return std::nullopt;
  });
  Bench b;
  ASSERT_TRUE(b.d);
  const std::string spec = spec_text(pages.url("/host.html"), "  - Type B-02 into the \"css:#code\" field in the iframe \"shop\"\n");
  auto editable = b.record(spec);
  ASSERT_TRUE(editable.ok()) << editable.error().display();
  *read_only = true;
  const std::string replay_text = "element exists but is disabled after 1000ms";
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 failed: " + replay_text}));

  auto refused = b.record(spec);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "step 'Type B-02 into the \"css:#code\" field in the iframe \"shop\"': " + replay_text);
}

// A date field given its ISO form holds that date, in the recording and
// in its replay alike.
TEST(RecordAndReplay, ADateFieldTakesTheDateTypedIntoIt) {
  testing::FixtureServer pages([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/issue.html") return std::nullopt;
    return test::Reply::make(200, R"(<!doctype html><label for="due">Due date</label> <input id="due" type="date">)",
                             {}, "text/html");
  });
  Bench b;
  ASSERT_TRUE(b.d);
  auto rec = b.record(spec_text(pages.url("/issue.html"), "  - Type 2027-03-15 into the \"Due date\" field\n"
                                                          "  - assert: the \"Due date\" field contains 2027-03-15\n"));
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed"}));
  EXPECT_EQ(b.d->read_text(css("#due")).value_or("?"), "2027-03-15");
}

// Captions that begin with a no-break space, in a link's text and in a
// button's value, are found by the words alone.
TEST(RecordAndReplay, ACaptionAfterANoBreakSpaceIsFound) {
  testing::FixtureServer pages([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/console.html") return std::nullopt;
    return test::Reply::make(
        200,
        R"(<!doctype html><a href="#sql" onclick="out.textContent += 'sql '"><img alt="">&nbsp;SQL</a>
           <input type="submit" value="&nbsp;&gt;" onclick="out.textContent += 'next '"><p id="out"></p>)",
        {}, "text/html");
  });
  Bench b;
  ASSERT_TRUE(b.d);
  auto rec = b.record(spec_text(pages.url("/console.html"), "  - Click \"SQL\"\n"
                                                            "  - Click \">\"\n"
                                                            "  - assert: page shows sql next\n"));
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed", "s0003 passed"}));
}

// A click that an overlay would take is refused while recording, as a step
// that cannot be done (no assertion failed), naming the element the step
// found and the one that would receive the click.
TEST(RecordAndReplay, AClickAnOverlayWouldTakeIsRefusedNamingBothElements) {
  testing::FixtureServer pages([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/dialog.html") return std::nullopt;
    return test::Reply::make(200,
                             R"(<!doctype html><button>Close</button>
                                <div class="overlay" style="position: fixed; inset: 0"></div>)",
                             {}, "text/html");
  });
  Bench b;
  ASSERT_TRUE(b.d);
  auto refused = b.record(spec_text(pages.url("/dialog.html"), "  - Click \"Close\"\n"));
  ASSERT_FALSE(refused.ok()) << "a click the overlay took was recorded";
  EXPECT_EQ(refused.error().display(),
            "step 'Click \"Close\"': cannot be done while recording: a div.overlay would receive the click meant "
            "for button \"Close\", and it stayed that way for the whole wait. The click was not recorded, because "
            "a click that lands on an occluder records a success the page never saw");
}

// A search field its own icon lies over, as admin applications draw one:
// over the middle of a wide field, or over the whole of a collapsed one
// that a click on the box opens. A person clicks there and types; so does
// the recording, and every replay of the unchanged page does what the
// recording did.
TEST(RecordAndReplay, AFieldUnderItsOwnIconIsTypedIntoInTheRecordingAndItsReplay) {
  testing::FixtureServer pages([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target == "/wide.html")
      return test::Reply::make(200,
                               R"(<!doctype html><div class="search-input" style="position: relative; width: 240px">
                                  <input type="search" placeholder="Search Items..." style="width: 240px; height: 32px">
                                  <i class="icon-search" style="position: absolute; left: 104px; top: 4px; width: 24px;
                                     height: 24px; background: #888"></i></div>)",
                               {}, "text/html");
    if (req.target == "/collapsed.html")
      return test::Reply::make(
          200,
          R"html(<!doctype html><div class="search-input" style="position: relative; width: 36px"
                 onclick="this.style.width = '240px'; this.querySelector('input').focus()">
               <input type="search" placeholder="Search Items..."
                      style="display: block; box-sizing: border-box; width: 100%; height: 32px">
               <i class="icon-search" style="position: absolute; left: 0; top: 0; width: 36px; height: 32px;
                  background: #888"></i></div>)html",
          {}, "text/html");
    return std::nullopt;
  });
  for (const char* page : {"/wide.html", "/collapsed.html"}) {
    SCOPED_TRACE(page);
    Bench b;
    ASSERT_TRUE(b.d);
    auto rec = b.record(spec_text(pages.url(page), "  - Type Gamma into the \"Search Items...\" field\n"
                                                   "  - assert: the \"Search Items...\" field contains Gamma\n"));
    ASSERT_TRUE(rec.ok()) << rec.error().display();
    EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed"}));
    EXPECT_EQ(b.d->read_text(css("input")).value_or("?"), "Gamma");
  }
}

// A field a veil of the page lies over cannot be typed into by a person:
// its replay would wait for the veil and fail the step, and its recording
// refuses the step with the replay's text rather than type into it.
TEST(RecordAndReplay, TypingIntoAFieldAVeilCoversIsRefusedWhileRecordingWithTheReplaysText) {
  testing::FixtureServer pages([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/veiled.html") return std::nullopt;
    return test::Reply::make(200,
                             R"(<!doctype html><label for="q">Query</label> <input id="q">
                                <div class="veil" style="position: fixed; inset: 0"></div>)",
                             {}, "text/html");
  });
  Bench b;
  ASSERT_TRUE(b.d);
  auto refused = b.record(spec_text(pages.url("/veiled.html"), "  - Type Gamma into the \"Query\" field\n"));
  ASSERT_FALSE(refused.ok()) << "typing into a veiled field was recorded";
  EXPECT_EQ(refused.error().display(),
            "step 'Type Gamma into the \"Query\" field': element exists but is obscured (another element would "
            "receive the click) after 1000ms — a div.veil would receive the click meant for input[text] \"Query\"");
}

// The accessibility name a recording keeps in front of the selector the
// author wrote may not be there yet when a replay looks: the author's own
// selector finds the element, and the step passes without being degraded.
TEST(RecordAndReplay, TheAuthorsOwnSelectorCarriesAStepWithoutDegradingIt) {
  auto named = std::make_shared<std::atomic<bool>>(true);
  testing::FixtureServer pages([named](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/module.html") return std::nullopt;
    return test::Reply::make(200,
                             std::string("<!doctype html><nav id=\"navigation\"") +
                                 (*named ? " aria-label=\"Module Navigation\"" : "") +
                                 "><a href=\"#items\">Items</a></nav>",
                             {}, "text/html");
  });
  Bench b;
  ASSERT_TRUE(b.d);
  auto rec = b.record(spec_text(pages.url("/module.html"), "  - assert: the \"css:#navigation\" is visible\n"));
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  ASSERT_NE(read_file(b.trace).value_or("").find("Module Navigation"), std::string::npos)
      << "the recording kept no accessibility name in front of the author's selector";
  *named = false;
  auto report = b.replay_report();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->steps.size(), 1u);
  EXPECT_EQ(report->steps[0].status, report::StepStatus::Passed);
  EXPECT_FALSE(report->steps[0].degraded);
  EXPECT_FALSE(report->degraded);
}

// A label that points at a field the page does not show (an editor drew
// its own box and hid the field, or the field is a hidden input): typing
// into it cannot reach it, and the step says the element is hidden rather
// than reading an empty field back.
TEST(RecordAndReplay, TypingIntoAHiddenFieldSaysItIsHidden) {
  testing::FixtureServer pages([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target == "/invisible.html")
      return test::Reply::make(200, R"(<!doctype html><label for="t">Title</label> <input id="t" style="visibility: hidden">)",
                               {}, "text/html");
    if (req.target == "/undisplayed.html")
      return test::Reply::make(200, R"(<!doctype html><label for="t">Title</label> <textarea id="t" style="display: none"></textarea>
                                      <div contenteditable="true">Draft</div>)",
                               {}, "text/html");
    return std::nullopt;
  });
  const std::string hidden = "element exists but is hidden (not shown on the page, so no input can reach it) after 1000ms";
  struct Case {
    const char* page;
    const char* found;
  } cases[] = {{"/invisible.html", "input[text] \"Title\""}, {"/undisplayed.html", "textarea \"Title\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    Bench b;
    ASSERT_TRUE(b.d);
    auto refused = b.record(spec_text(pages.url(c.page), "  - Type Hello into the \"Title\" field\n"));
    ASSERT_FALSE(refused.ok()) << "typing into a hidden field was recorded";
    EXPECT_EQ(refused.error().display(), "step 'Type Hello into the \"Title\" field': " + hidden +
                                             " — the element found is " + c.found);
  }
}

// Every pointer action on a target a veil of the page lies over is one its
// replay would wait for and refuse: its recording refuses it too, by the
// same gate and with the replay's text, rather than act on the veil.
TEST(RecordAndReplay, APointerActionAVeilCoversIsRefusedWhileRecordingWithTheReplaysText) {
  testing::FixtureServer pages([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/veiled.html") return std::nullopt;
    return test::Reply::make(200,
                             R"(<!doctype html><button>Target</button> <label><input type="checkbox">Terms</label>
                                <div style="width: 80px; height: 40px">Drop</div>
                                <div class="veil" style="position: fixed; inset: 0"></div>)",
                             {}, "text/html");
  });
  const std::string covered = "element exists but is obscured (another element would receive the click) after 1000ms"
                              " — a div.veil would receive the click meant for ";
  // A drag is followed by a check of what the drop did, as every drag is.
  struct Case {
    const char* step;
    const char* target;
    const char* then = "";
  } cases[] = {
      {"Double-click \"Target\"", "button \"Target\""},
      {"Hover over \"Target\"", "button \"Target\""},
      {"Right-click \"Target\"", "button \"Target\""},
      {"Click \"Target\" at 10%, 90%", "button \"Target\""},
      {"Check the \"Terms\" checkbox", "input[checkbox] \"Terms\""},
      {"Drag \"Target\" onto \"Drop\"", "button \"Target\"", "  - assert: page shows Dropped\n"},
  };
  Bench b;
  ASSERT_TRUE(b.d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    auto refused = b.record(spec_text(pages.url("/veiled.html"), std::string("  - ") + c.step + "\n" + c.then));
    ASSERT_FALSE(refused.ok()) << "an action the veil took was recorded";
    EXPECT_EQ(refused.error().display(), std::string("step '") + c.step + "': " + covered + c.target);
  }
}

// A caption whose first match is not rendered (display:none) and whose
// second is shown: a pointer action on the first says the element is
// hidden, not covered, in the recording and in its replay, so neither
// holds it to the longer wait a cover gets; the text names the ordinal
// that reaches the shown one.
TEST(RecordAndReplay, APointerActionOnAHiddenFirstMatchSaysItIsHidden) {
  auto hidden = std::make_shared<std::atomic<bool>>(false);
  testing::FixtureServer pages([hidden](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/confirm.html") return std::nullopt;
    return test::Reply::make(200,
                             std::string("<!doctype html><button") + (*hidden ? " style=\"display: none\"" : "") +
                                 ">Yes</button> <button>Yes</button>",
                             {}, "text/html");
  });
  const std::string text = "element exists but is hidden (not shown on the page, so no input can reach it) after "
                           "1000ms — the element found is button \"Yes\" — a visible \"Yes\" is the 2nd match: "
                           "write the 2nd \"Yes\"";
  for (const char* step : {"Click \"Yes\"", "Double-click \"Yes\""}) {
    SCOPED_TRACE(step);
    Bench b;
    ASSERT_TRUE(b.d);
    const std::string spec = spec_text(pages.url("/confirm.html"), std::string("  - ") + step + "\n");
    *hidden = false;
    auto rec = b.record(spec);
    ASSERT_TRUE(rec.ok()) << rec.error().display();
    *hidden = true;
    EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 failed: " + text}));
    auto refused = b.record(spec);
    ASSERT_FALSE(refused.ok()) << "an action on a hidden element was recorded";
    EXPECT_EQ(refused.error().display(), std::string("step '") + step + "': " + text);
  }
}

// Web texts name a field as a field, in the recording's refusals and in
// the driver's own failures.
TEST(RecordAndReplay, AFieldIsNamedAsAFieldInWebTexts) {
  testing::FixtureServer pages([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/form.html") return std::nullopt;
    return test::Reply::make(200, R"(<!doctype html><label for="t">Title</label> <input id="t">)", {}, "text/html");
  });
  Bench b;
  ASSERT_TRUE(b.d);
  auto missing = b.record(spec_text(pages.url("/form.html"), "  - Type Hello into the \"Subtitle\" field\n"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "element for step 'Type Hello into the \"Subtitle\" field' not found: [field=Subtitle]");

  driver::UiaSelector subtitle = driver::UiaSelector::by_name("Subtitle");
  subtitle.control_type = "Edit";
  auto d = testing::new_driver(testing::short_find());
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->launch(pages.url("/form.html"), "", std::chrono::seconds(10)).ok());
  auto cleared = d->clear_text(subtitle);
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().text().rfind("browser driver failed: clearing [field=Subtitle]: ", 0), 0u)
      << cleared.error().text();
  EXPECT_NE(cleared.error().text().find("no element for field 'Subtitle'"), std::string::npos)
      << cleared.error().text();
}

// A label whose further words belong to a link inside it names its field
// by its own words: typing into the "Password" field of a login form whose
// label holds a "Lost password" link is no partial match to warn of. A
// label whose own words go on is one.
TEST(RecordAndReplay, ALabelsOwnWordsLessTheLinkInItNameItsFieldWhole) {
  testing::FixtureServer pages([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/login.html") return std::nullopt;
    return test::Reply::make(200,
                             R"(<!doctype html><label for="password">Password <a href="/lost">Lost password</a></label>
                                <input id="password" type="password">
                                <label for="first">First name</label> <input id="first">)",
                             {}, "text/html");
  });
  Bench b;
  ASSERT_TRUE(b.d);
  auto rec = b.record(spec_text(pages.url("/login.html"), "  - Type s3cret into the \"Password\" field\n"
                                                          "  - Type Ada into the \"First\" field\n"));
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  ASSERT_EQ(rec->routing.size(), 2u);
  EXPECT_EQ(rec->routing[0].warning, std::nullopt);
  EXPECT_EQ(rec->routing[1].warning,
            std::optional<std::string>("\"First\" matches only part of the element's whole text \"First name\""));
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed"}));
}

// A Select step that cannot choose says so in words of choosing; a typing
// step into the same field in words of typing.
TEST(RecordAndReplay, ASelectStepsRefusalSpeaksOfChoosing) {
  testing::FixtureServer pages([](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/role.html") return std::nullopt;
    return test::Reply::make(200, R"(<!doctype html><label for="r">Role</label> <input id="r" readonly value="Guest">)",
                             {}, "text/html");
  });
  struct Case {
    const char* step;
    const char* refusal;
  } cases[] = {
      {"Select Admin from the \"Role\" field", "is read-only, so nothing can be chosen in it; nothing was chosen"},
      {"Type Admin into the \"Role\" field", "is read-only, so typing cannot change it; nothing was typed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Bench b;
    ASSERT_TRUE(b.d);
    auto refused = b.record(spec_text(pages.url("/role.html"), std::string("  - ") + c.step + "\n"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              std::string("driver error: input injection failed: [field=Role] ") + c.refusal);
  }
}

// A host page whose frame "css:#f" holds a labelled checkbox (whose clicks
// the page cancels while `stuck` holds), a field, a button and what its
// click wrote; "Open menu" lays a menu over the frame that goes 1.5 s later,
// as a dropdown's closing animation would, "Pin menu" one that stays.
testing::FixtureServer framed_pages(std::shared_ptr<std::atomic<bool>> stuck) {
  return testing::FixtureServer([stuck](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target == "/host.html")
      return test::Reply::make(
          200,
          R"html(<!doctype html><body style="margin:0"><button id="open" style="position:relative; z-index:2"
               onclick="const m = document.getElementById('menu'); m.style.display = 'block';
                        setTimeout(() => { m.style.display = 'none'; }, 1500)">Open menu</button>
             <button id="pin" style="position:relative; z-index:2"
               onclick="document.getElementById('menu').style.display = 'block'">Pin menu</button><br>
             <iframe id="f" src="/prefs.html" style="width:400px; height:240px"></iframe>
             <div id="menu" style="position:absolute; left:0; top:0; width:500px; height:320px; background:#fff; display:none"></div>)html",
          {}, "text/html");
    if (req.target == "/prefs.html")
      return test::Reply::make(
          200,
          std::string(R"(<!doctype html><body><label for="pd">Pretty dates</label> <input type="checkbox" id="pd")") +
              (*stuck ? R"html( onclick="event.preventDefault()")html" : "") +
              R"html(> <input id="name" value="Ann">
                 <button id="go" onclick="document.getElementById('out').textContent = 'went'">Go</button>
                 <p id="out"></p>)html",
          {}, "text/html");
    return std::nullopt;
  });
}

// Check and Uncheck inside a frame, by the label and by css, record with the
// frame's rung and replay, the box read back after each click; a box that
// does not take the click fails the step in the recording and in the replay
// alike.
TEST(RecordAndReplay, ACheckboxInsideAFrameIsCheckedAndUncheckedAlike) {
  auto stuck = std::make_shared<std::atomic<bool>>(false);
  auto pages = framed_pages(stuck);
  Bench b;
  ASSERT_TRUE(b.d);
  const std::string check = "Check the \"Pretty dates\" in the iframe \"css:#f\" checkbox";
  const std::string spec = spec_text(pages.url("/host.html"), "  - " + check + "\n"
                                     "  - Uncheck the \"css:#pd\" in the iframe \"css:#f\" checkbox\n"
                                     "  - Check the \"css:#pd\" in the iframe \"css:#f\" checkbox\n");
  auto rec = b.record(spec);
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  EXPECT_NE(read_file(b.trace).value_or("").find(R"("frame":"css:#f")"), std::string::npos);
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed", "s0003 passed"}));
  auto state = b.d->element_checked(testing::framed("css:#f", "#pd"));
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_TRUE(*state);

  *stuck = true;
  const std::string refusal =
      "browser driver failed: the target inside iframe 'css:#f' did not become checked: it reads unchecked";
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 failed: " + refusal, "s0002 skipped: previous step failed",
                                                  "s0003 skipped: previous step failed"}));
  auto refused = b.record(spec);
  ASSERT_FALSE(refused.ok()) << "a box that ignored its click was recorded as checked";
  EXPECT_EQ(refused.error().display(), "driver error: " + refusal);
}

// A check inside a frame that the framed check cannot judge fails while
// recording with the text its replay fails with; one it can judge records
// and replays.
TEST(RecordAndReplay, AFramedCheckIsJudgedAsItsReplayJudgesIt) {
  auto pages = framed_pages(std::make_shared<std::atomic<bool>>(false));
  Bench b;
  ASSERT_TRUE(b.d);
  struct Case {
    std::string check, expect;
  } cases[] = {
      {"the \"css:#pd\" in the iframe \"css:#f\" checkbox is not checked", R"({"checked":false,"timeout_ms":10000})"},
      {"the \"css:#pd\" in the iframe \"css:#f\" attribute type is checkbox",
       R"({"attribute":"type","timeout_ms":10000,"value_equals":"checkbox"})"},
      {"the \"css:#name\" in the iframe \"css:#f\" is enabled", R"({"enabled":true,"timeout_ms":10000})"},
  };
  for (const Case& c : cases) {
    auto refused = b.record(spec_text(pages.url("/host.html"), "  - assert: " + c.check + "\n"));
    ASSERT_FALSE(refused.ok()) << c.check;
    EXPECT_EQ(refused.error().display(), "step '" + c.check + "': unsupported iframe expectation: " + c.expect);
  }
  auto rec = b.record(spec_text(pages.url("/host.html"), "  - assert: the \"css:#name\" in the iframe \"css:#f\" is visible\n"
                                                         "  - assert: the \"css:#out\" in the iframe \"css:#f\" is empty\n"));
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed"}));
}

// A presence check inside a frame asks for a target that is seen, as one
// outside frames does: a target in the frame's document that is not
// rendered (display:none, visibility:hidden, the hidden attribute) is not
// visible, in the recording and in the replay alike, with the same texts.
TEST(RecordAndReplay, APresenceCheckInsideAFrameAsksForASeenTarget) {
  // Whether the frame's three paragraphs are hidden, each its own way.
  auto hidden = std::make_shared<std::atomic<bool>>(true);
  testing::FixtureServer pages([hidden](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target == "/host.html")
      return test::Reply::make(200, R"(<!doctype html><iframe id="f" src="/inner.html"></iframe>)", {}, "text/html");
    if (req.target != "/inner.html") return std::nullopt;
    const bool h = *hidden;
    return test::Reply::make(200,
                             std::string("<!doctype html><p id=\"none\"") + (h ? " style=\"display:none\"" : "") +
                                 ">none</p><p id=\"ghost\"" + (h ? " style=\"visibility:hidden\"" : "") +
                                 ">ghost</p><p id=\"unset\"" + (h ? " hidden" : "") + ">unset</p>",
                             {}, "text/html");
  });
  Bench b;
  ASSERT_TRUE(b.d);
  auto check = [](const std::string& id, const std::string& state) {
    return "the \"css:" + id + "\" in the iframe \"css:#f\" is " + state + " within 1s";
  };
  auto flow = [&](const std::string& state, std::vector<std::string> ids) {
    std::string steps;
    for (const auto& id : ids) steps += "  - assert: " + check(id, state) + "\n";
    return spec_text(pages.url("/host.html"), steps);
  };
  const std::string seen = flow("visible", {"#none", "#ghost", "#unset"});
  const std::string unseen = flow("not visible", {"#none", "#ghost", "#unset", "#missing"});
  const std::string skipped = " skipped: previous step failed";

  // Hidden paragraphs, and one that is not there, are not visible.
  auto rec = b.record(unseen);
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed", "s0003 passed", "s0004 passed"}));
  *hidden = false;
  const std::string still = "expected '#none' to be gone from iframe 'css:#f', but it is still there";
  EXPECT_EQ(b.replay(),
            (std::vector<std::string>{"s0001 failed: " + still, "s0002" + skipped, "s0003" + skipped, "s0004" + skipped}));
  auto refused = b.record(unseen);
  ASSERT_FALSE(refused.ok()) << "a shown paragraph was recorded as not visible";
  EXPECT_EQ(refused.error().display(),
            "assertion '" + check("#none", "not visible") + "' does not hold while recording: " + still);

  // Shown paragraphs are visible; once hidden they are not.
  rec = b.record(seen);
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed", "s0003 passed"}));
  *hidden = true;
  const std::string never = "expected '#none' inside iframe 'css:#f', but it never appeared there";
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 failed: " + never, "s0002" + skipped, "s0003" + skipped}));
  refused = b.record(seen);
  ASSERT_FALSE(refused.ok()) << "a hidden paragraph was recorded as visible";
  EXPECT_EQ(refused.error().display(),
            "assertion '" + check("#none", "visible") + "' does not hold while recording: " + never);
}

// A click inside a frame that a closing menu still covers waits for the
// cover to go, within the step's budget, in the recording and in the replay,
// as a click outside a frame does.
TEST(RecordAndReplay, AClickInsideAFrameWaitsForItsCoverToGo) {
  auto pages = framed_pages(std::make_shared<std::atomic<bool>>(false));
  Bench b;
  ASSERT_TRUE(b.d);
  b.step_ms = 8000;
  auto rec = b.record(spec_text(pages.url("/host.html"), "  - Click \"Open menu\"\n"
                                                         "  - Click \"css:#go\" in the iframe \"css:#f\"\n"
                                                         "  - assert: the \"css:#out\" in the iframe \"css:#f\" shows went\n"));
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 passed", "s0002 passed", "s0003 passed"}));

  // A cover that stays is named, with the target by its frame, once the
  // budget is spent.
  b.step_ms = kStepMs;
  auto covered = b.record(spec_text(pages.url("/host.html"), "  - Click \"Pin menu\"\n"
                                                             "  - Click \"css:#go\" in the iframe \"css:#f\"\n"));
  ASSERT_FALSE(covered.ok()) << "a click the menu took was recorded";
  EXPECT_EQ(covered.error().display(),
            "step 'Click \"css:#go\" in the iframe \"css:#f\"': cannot be done while recording: a div#menu would "
            "receive the click meant for the target inside iframe 'css:#f', and it stayed that way for the whole "
            "wait. The click was not recorded, because a click that lands on an occluder records a success the page "
            "never saw");
}

// Typing into an element that takes no text is refused while recording and
// fails its replay, with the same text: nothing was typed anywhere.
TEST(RecordAndReplay, TypingIntoWhatTakesNoTextIsRefusedAlike) {
  auto editable = std::make_shared<std::atomic<bool>>(true);
  testing::FixtureServer pages([editable](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/notes.html") return std::nullopt;
    return test::Reply::make(200,
                             std::string(R"(<!doctype html><div id="box")") + (*editable ? R"( contenteditable="true")" : "") +
                                 ">static text</div>",
                             {}, "text/html");
  });
  Bench b;
  ASSERT_TRUE(b.d);
  const std::string step = "Type hello-typed into the \"css:#box\" field";
  const std::string spec = spec_text(pages.url("/notes.html"), "  - " + step + "\n");
  auto rec = b.record(spec);
  ASSERT_TRUE(rec.ok()) << rec.error().display();
  *editable = false;
  const std::string refusal =
      "input injection failed: [css=#box] is a div, not a field or editable text, so typing cannot change it; "
      "nothing was typed";
  EXPECT_EQ(b.replay(), (std::vector<std::string>{"s0001 failed: " + refusal}));
  auto refused = b.record(spec);
  ASSERT_FALSE(refused.ok()) << "typing into a static div was recorded";
  EXPECT_EQ(refused.error().display(), "driver error: " + refusal);
}

}  // namespace
}  // namespace vs::web
