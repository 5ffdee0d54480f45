// The scripted test driver keeps the driver contract where later tests lean
// on it: dialogs, faults, defaults for unsupported operations, screenshots.
#include "support/scripted_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace vs::test_support {
namespace {

using driver::FrameProbe;
using driver::FrameQuery;

// The fixture and the driver work on one shared script. Tests change it after the driver is built,
// and the next driver call sees the change. GoogleTest builds a new fixture for each test, so
// faults, logs and elements do not carry over.
struct Scripted : ::testing::Test {
  // Must be declared before `d`: members are initialized in declaration order, and `d` is built
  // from this pointer.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ScriptedDriver d{script};
  UiaSelector del = UiaSelector::by_css("#delete");
};

TEST_F(Scripted, ArmedDialogIsTakenOnceThenNone) {
  script->add(del, {.on_click = {.dialog = ScriptedDialog{"prompt", "Reason?"}}});
  // The armed text "Reason" is only part of the message "Reason?", and still matches. Accepting
  // passes "typo" on as the prompt's answer, which the fired record below repeats with true for
  // accepted.
  ASSERT_TRUE(d.arm_dialog({"Reason", "typo", trace::DialogDisposition::Accept}).ok());
  ASSERT_TRUE(d.invoke(del).ok());
  // A dialog that met its arm is recorded as fired only. Taking it also clears it, hence the empty
  // second take.
  EXPECT_EQ(d.take_unexpected_dialog(), std::nullopt);
  EXPECT_EQ(d.take_fired_dialog(), (FiredDialog{"prompt", "Reason?", "typo", true}));
  EXPECT_EQ(d.take_fired_dialog(), std::nullopt);
}

TEST_F(Scripted, UnarmedDialogIsDismissedAndKeptAsUnexpected) {
  script->add(del, {.on_click = {.dialog = ScriptedDialog{"confirm", "Sure?"}}});
  // An arm serves one dialog: the second click opens an unexpected one.
  ASSERT_TRUE(d.arm_dialog({std::nullopt, std::nullopt, trace::DialogDisposition::Dismiss}).ok());
  ASSERT_TRUE(d.invoke(del).ok());
  ASSERT_TRUE(d.invoke(del).ok());
  // The arm gave no message, so it matched "Sure?" as well. Both records hold the same values;
  // only the slot they are taken from tells the handled dialog from the unexpected one.
  EXPECT_EQ(d.take_fired_dialog(), (FiredDialog{"confirm", "Sure?", std::nullopt, false}));
  EXPECT_EQ(d.take_unexpected_dialog(), (FiredDialog{"confirm", "Sure?", std::nullopt, false}));
  EXPECT_EQ(d.take_unexpected_dialog(), std::nullopt);
}

// Faults queue up per operation name and are used one per call, before the scripted behaviour
// runs. The third call finds the queue empty and succeeds.
TEST_F(Scripted, FaultsComeFirstAndInOrder) {
  script->add(del);
  script->fail_next("invoke", DriverError::browser("one"));
  script->fail_next("invoke", DriverError::transport_fault("two"));
  EXPECT_EQ(d.invoke(del).error().text(), "browser driver failed: one");
  EXPECT_EQ(d.invoke(del).error().text(), "driver transport fault: two");
  EXPECT_TRUE(d.invoke(del).ok());
  // Three calls leave one entry, since a call that ends in a fault is not logged.
  EXPECT_EQ(script->log, std::vector<std::string>{"invoke(css=#delete)"});
}

TEST_F(Scripted, UnsupportedOperationsKeepTheDefaults) {
  // The element exists, so the error below comes from the unsupported list and not from a failed
  // lookup.
  script->add(del);
  script->unsupported = {"hover", "element_visible"};
  EXPECT_EQ(d.hover(del).error().text(),
            "UIA query failed: hover is not supported by this driver yet: [css=#delete]");
  // The default here is a successful result holding no value, unlike `hover`, whose default is an
  // error.
  EXPECT_EQ(d.element_visible(del).value(), std::nullopt);
}

// An operation without a scripted behaviour still takes its faults and is
// logged, then answers the AppDriver default.
TEST_F(Scripted, UnscriptedOperationsTakeFaultsAreLoggedAndAnswerTheDefault) {
  script->fail_next("activate_surface", DriverError::browser("gone"));
  EXPECT_EQ(d.activate_surface("crm", {}).error().text(), "browser driver failed: gone");
  EXPECT_EQ(d.activate_surface("crm", {}).error().text(),
            "UIA query failed: this driver drives one surface; `in: crm` needs a multi-surface run");
  EXPECT_EQ(d.stage_surface_credentials("crm", {"ann", "pw"}).error().text(),
            "UIA query failed: this driver does not support named surface credentials");
  // The first `activate_surface` took the fault and left no entry; the second is logged although
  // its default answer is an error. The credentials entry shows the user name but not the
  // password.
  EXPECT_EQ(script->log, (std::vector<std::string>{"activate_surface(crm)",
                                                   "stage_surface_credentials(crm, ann)"}));
}

TEST_F(Scripted, ElementsAppearDisappearAndChange) {
  const UiaSelector toast = UiaSelector::by_css(".toast");
  const UiaSelector q = UiaSelector::by_id("q");
  script->add(toast, {.text = "Saved", .present = false});
  // One hidden probe makes the first `element_exists` answer false and the second true, which
  // imitates an element that appears late.
  script->add(q, {.text = "old", .hidden_probes = 1});
  // `reveal` and `remove` refer to elements by their display text, so these strings must match
  // what `display` gives, prefix included.
  script->add(del, {.on_click = {.url = "https://a.test/done", .reveal = {"css=.toast"},
                                 .remove = {"css=#delete"}}});

  EXPECT_FALSE(d.element_exists(q).value());
  EXPECT_TRUE(d.element_exists(q).value());
  // Typing replaces the text: "old" becomes "new" and is not appended to.
  ASSERT_TRUE(d.type_text(q, "new").ok());
  EXPECT_EQ(d.read_text(q).value(), "new");

  EXPECT_FALSE(d.element_exists(toast).value());
  ASSERT_TRUE(d.invoke(del).ok());
  EXPECT_TRUE(d.element_exists(toast).value());
  EXPECT_FALSE(d.element_exists(del).value());
  EXPECT_EQ(d.read_text(del).error().text(), "UIA query failed: no element matches [css=#delete]");
  EXPECT_EQ(d.current_url().value(), "https://a.test/done");
  EXPECT_EQ(d.surface_text().value(), "new\nSaved");  // key order: automation_id=q, css=.toast
}

TEST_F(Scripted, FramesCookiesDownloads) {
  // The last list names elements whose final probe flag is false: "#cvc" is in it and "#card" is
  // not.
  script->frames["pay"] = {false, {{"css=#card", "4242"}, {"css=#cvc", "123"}}, {"css=#cvc"}};
  script->frames["ads"] = {true, {}, {}};
  EXPECT_EQ(d.probe_frame({"pay", "#card"}).value(), FrameProbe::reached(true, "4242", true));
  EXPECT_EQ(d.probe_frame({"pay", "#cvc"}).value(), FrameProbe::reached(true, "123", false));
  // A frame that is reached but lacks the element is still a successful probe, with false and
  // empty text. Unknown frames and cookies are likewise values, which list the known names. Frames
  // come sorted: "ads" precedes "pay" although it was added later.
  EXPECT_EQ(d.probe_frame({"pay", std::nullopt, "x"}).value(), FrameProbe::reached(false, "", false));
  EXPECT_EQ(d.probe_frame({"ads"}).value(), FrameProbe::cross_origin());
  EXPECT_EQ(d.probe_frame({"chat"}).value(), FrameProbe::no_frame({"ads", "pay"}));

  script->cookies["sid"] = {true, true, false};
  EXPECT_EQ(d.probe_cookie("sid").value(), CookieProbe::found(true, true, false));
  EXPECT_EQ(d.probe_cookie("lang").value(), CookieProbe::missing({"sid"}));

  script->downloads = {"/tmp/report.csv"};
  // Waiting takes the file off the list, so the next wait finds none and fails, giving its 1500 ms
  // limit as 1.5s.
  EXPECT_EQ(d.wait_for_download(std::chrono::milliseconds(60000)).value(), "/tmp/report.csv");
  EXPECT_EQ(d.wait_for_download(std::chrono::milliseconds(1500)).error().text(),
            "browser driver failed: wait for download: no download landed within 1.5s");
}

TEST_F(Scripted, CaptureReadsScreenshotFiles) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const std::string dir = ::testing::TempDir() + "scripted_capture_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  RgbaImage red(3, 2, 255, 0, 0);
  // Alpha 128 checks that a half-transparent pixel survives writing and reading unchanged.
  RgbaImage blue(3, 2, 0, 0, 255, 128);
  ASSERT_TRUE(write_png_rgba(dir + "/a.png", red).ok());
  ASSERT_TRUE(write_png_rgba(dir + "/b.png", blue).ok());

  // Without screenshot files a capture succeeds with no image. A listed file that cannot be read
  // is an error of kind Capture instead, as the end of this test shows.
  EXPECT_EQ(d.capture().value(), std::nullopt);
  script->screenshot_files = {dir + "/a.png", dir + "/b.png"};
  EXPECT_EQ(d.capture().value(), red);
  EXPECT_EQ(d.capture().value(), blue);
  EXPECT_EQ(d.capture().value(), blue);  // the last one stays

  script->screenshot_files = {dir + "/missing.png"};
  auto r = d.capture();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DriverError::Kind::Capture);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vs::test_support
