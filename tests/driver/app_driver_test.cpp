// The defaults of the AppDriver interface, the no-op driver of API flows and
// the desktop placeholder, call by call.
#include "driver/app_driver.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "driver/basic_drivers.h"
#include "driver/counting.h"
#include "driver/op_calls.h"
#include "support/scripted_driver.h"

namespace vs::driver {
namespace {

using test::all_op_calls;
using test::call_selector;

// A driver that provides only the six required operations.
class RequiredOnly final : public AppDriver {
 public:
  // Ignores its arguments and succeeds, so the answers of this driver never depend on what a test
  // passes to launch.
  DriverResult<void> launch(std::string_view, std::string_view,
                            std::chrono::milliseconds) override {
    return {};
  }
  // Always true, while element_visible is left to the interface and answers none. The visibility
  // test further down relies on this pair: an element that exists but whose visibility is unknown.
  DriverResult<bool> element_exists(const UiaSelector&) override { return true; }
  DriverResult<void> invoke(const UiaSelector&) override { return {}; }
  // The fixed text comes back quoted from the operation table, so the expected answer for
  // read_text is "\"x\"" and not a bare x.
  DriverResult<std::string> read_text(const UiaSelector&) override { return std::string("x"); }
  // Succeeds for every text. The interface's choose_text goes through typing, which is why the
  // table of defaults can say "ok" for it with this driver.
  DriverResult<void> type_text(const UiaSelector&, std::string_view) override { return {}; }
  DriverResult<ScreenSize> screen_size() override { return ScreenSize{640, 480}; }
};

// Keyed by operation name, to be compared with op.name. This set has to match the overrides of
// RequiredOnly: when an operation gains a default, its name leaves this set and its answer joins
// default_answers().
const std::set<std::string> kRequired = {"launch",    "element_exists", "invoke",
                                         "read_text", "type_text",      "screen_size"};

// The leading "error: " marks a failed result as the operation table prints it. The rest is the
// text of DriverError::unsupported_platform(), which DisplayForms checks without that prefix.
const char* const kPlatform = "error: driver backend not supported on this platform (Windows-only feature)";

// What a driver answers for every operation it leaves to the interface,
// with the fixed arguments of all_op_calls().
const std::map<std::string, std::string>& default_answers() {
  // Built once on the first call and handed out by reference, so callers can look up entries
  // repeatedly without copying the table. Error entries hold the "error: " mark, the prefix of the
  // error kind and then the message, so a change to any of the three shows up here.
  static const std::map<std::string, std::string> answers = {
      {"cell_hints", "none"},
      {"scope_hints", "none"},
      {"a11y_hint", "none"},
      {"text_match", "none"},
      {"fingerprint", "none"},
      {"probe_frame", kPlatform},
      {"agent_segment", "error: UIA query failed: This surface cannot run agent steps"},
      {"activate_surface",
       "error: UIA query failed: this driver drives one surface; `in: checkout` needs a "
       "multi-surface run"},
      // Choosing by a text is typing it unless the driver says otherwise.
      {"choose_text", "ok"},
      {"clear_text", "error: UIA query failed: clear_text is not supported by this driver"},
      {"type_focused", "error: UIA query failed: type_focused is not supported by this driver"},
      {"press_key", "error: UIA query failed: press_key is not supported by this driver"},
      {"element_enabled",
       "error: UIA query failed: enabled/disabled assertions are not supported by this driver"},
      {"click_at",
       "error: UIA query failed: clicking at an offset is not supported by this driver"},
      {"select_options",
       "error: UIA query failed: selecting several options at once is not supported by this "
       "driver"},
      {"selected_options", "none"},
      {"choose_options", "error: UIA query failed: choosing recorded options is not supported by this driver"},
      {"drag", "error: UIA query failed: dragging is not supported by this driver"},
      {"element_visible", "none"},
      {"surface_text", "error: UIA query failed: surface_text is not supported by this driver"},
      {"surface_contains", "none"},
      {"set_window_geometry",
       "error: UIA query failed: window geometry is not supported by this driver"},
      {"element_checked",
       "error: UIA query failed: element_checked is not supported by this driver"},
      {"set_checked", "error: UIA query failed: set_checked is not supported by this driver"},
      {"element_attribute",
       "error: UIA query failed: this app's elements have no DOM attributes: attribute "
       "assertions are for web flows"},
      {"element_computed_style",
       "error: UIA query failed: this app's elements have no computed style: style assertions "
       "are for web flows"},
      {"scroll",
       "error: UIA query failed: scrolling is not supported by this driver (web flows only)"},
      {"current_url",
       "error: UIA query failed: this app has no URL: `page url` assertions are for web flows"},
      {"probe_cookie",
       "error: UIA query failed: this app has no cookies: `cookie` assertions are for web "
       "flows"},
      {"page_title",
       "error: UIA query failed: this app has no page title: `page title` assertions are for web "
       "flows (a windows app has a window caption, which is a different thing)"},
      {"stage_session", "error: UIA query failed: stage_session is not supported by this driver"},
      {"stage_credentials",
       "error: UIA query failed: this app does not log in at launch: `user:`/`password:` are "
       "for `app: sap`"},
      {"stage_surface_credentials",
       "error: UIA query failed: this driver does not support named surface credentials"},
      {"navigate", "error: UIA query failed: navigate is not supported by this driver"},
      {"reload", "error: UIA query failed: reload is not supported by this driver"},
      {"settle_after", "settled"},
      {"capture", "none"},
      {"capture_png", "none"},
      {"start_capture", "none"},
      {"element_rect", "none"},
      {"password_rects", "[]"},
      {"scene", "none"},
      {"debug_bundle", "none"},
      {"element_receives_events", "none"},
      {"today", "none"},
      {"occluding_element", "none"},
      {"actionability_gate", "none"},
      {"typing_gate", "none"},
      {"stage_mocks", "ok"},
      {"set_files",
       "error: UIA query failed: file upload is not supported by this driver (web flows only): "
       "[css=#save,nth=2]"},
      {"wait_for_download",
       "error: UIA query failed: waiting for a download is not supported by this driver (web "
       "flows only)"},
      {"context_click",
       "error: UIA query failed: right-click is not supported by this driver yet: "
       "[css=#save,nth=2]"},
      {"double_click",
       "error: UIA query failed: double-click is not supported by this driver yet: "
       "[css=#save,nth=2]"},
      {"hover",
       "error: UIA query failed: hover is not supported by this driver yet: [css=#save,nth=2]"},
      {"arm_dialog", "error: UIA query failed: dialog handling is web-only"},
      {"take_fired_dialog", "none"},
      {"take_unexpected_dialog", "none"},
      {"connection_lost", "none"},
      {"stage_browser",
       "error: UIA query failed: browser emulation is not supported by this driver (web flows "
       "only)"},
  };
  return answers;
}

// Calls every operation and compares with the defaults, except where
// `own` gives the driver's own answer.
void expect_answers(AppDriver& d, const std::map<std::string, std::string>& own) {
  // Keys of `own` must be spelled exactly as op.name, because the lookup goes from operation to
  // key. An operation found there is held to the driver's own answer and its default is not
  // consulted.
  for (const auto& op : all_op_calls()) {
    // Adds the operation's name to any failure in this round of the loop; the comparisons below
    // show only the two answer strings.
    SCOPED_TRACE(op.name);
    auto it = own.find(op.name);
    if (it != own.end()) {
      EXPECT_EQ(op.call(d), it->second);
    } else {
      // Checked before at(), which would throw for a missing name. A failed ASSERT leaves this
      // helper at once, so the remaining operations are not called, but the calling test goes on
      // after it.
      ASSERT_TRUE(default_answers().count(op.name)) << "no default for " << op.name;
      EXPECT_EQ(op.call(d), default_answers().at(op.name));
    }
  }
}

TEST(AppDriverTable, SixtyFiveOperationsInOrderWithDefaultsForAllButSix) {
  const auto calls = all_op_calls();
  // Fatal on purpose: the loop below uses the same index for calls and kOperationNames, so a
  // different count must stop the test before the names are compared.
  ASSERT_EQ(calls.size(), 65u);
  std::set<std::string> defaulted;
  for (size_t i = 0; i < calls.size(); ++i) {
    // Position matters as well as spelling: the two lists must name the same operation at the same
    // index, so a new operation goes in the same place in both.
    EXPECT_EQ(calls[i].name, kOperationNames[i]);
    if (!kRequired.count(calls[i].name)) defaulted.insert(calls[i].name);
  }
  std::set<std::string> answered;
  for (const auto& [name, answer] : default_answers()) answered.insert(name);
  // Comparing whole sets catches both directions: an operation with no listed default, and a
  // listed default whose operation is gone or has become required. With 65 operations and 6
  // required, each side holds 59 names.
  EXPECT_EQ(defaulted, answered);
}

TEST(AppDriverDefaults, RequiredOnlyDriverAnswersEveryOtherOperationByDefault) {
  RequiredOnly d;
  // Only the six overrides are listed; the other 59 operations fall through to default_answers().
  expect_answers(d, {{"launch", "ok"},
                     {"element_exists", "true"},
                     {"invoke", "ok"},
                     {"read_text", "\"x\""},
                     {"type_text", "ok"},
                     {"screen_size", "(640, 480)"}});
}

// The table records "ok" for stage_mocks, which covers just the case with nothing to mock. A flow
// without mocks can therefore run on any driver that keeps this default, while one real rule is
// refused.
TEST(AppDriverDefaults, StageMocksRefusesOnlyANonEmptyList) {
  RequiredOnly d;
  EXPECT_TRUE(d.stage_mocks({}).ok());
  auto r = d.stage_mocks({WebMock::from_rule_parts("/api", std::nullopt, 200, std::nullopt, {})});
  ASSERT_FALSE(r.ok());
  // The kind supplies the "UIA query failed: " prefix seen in text(); message holds the words
  // without it, hence the shorter string below.
  EXPECT_EQ(r.error().kind, DriverError::Kind::ElementQuery);
  EXPECT_EQ(r.error().message, "network mocks are not supported by this driver (web flows only)");
}

// One operation has two refusals, chosen by the configuration: a set clock yields the clock
// message, and a configuration with just a user agent yields the general one that the table of
// defaults expects.
TEST(AppDriverDefaults, StageBrowserNamesClockControlWhenAClockIsPinned) {
  RequiredOnly d;
  WebBrowserConfig clocked;
  clocked.clock = WebClock{"2026-01-15T09:00:00Z", std::nullopt};
  WebBrowserConfig emulated;
  emulated.user_agent = "bot";
  EXPECT_EQ(d.stage_browser(clocked).error().message,
            "clock control is not supported by this driver (web flows only)");
  EXPECT_EQ(d.stage_browser(emulated).error().message,
            "browser emulation is not supported by this driver (web flows only)");
}

TEST(AppDriverDefaults, UnknownVisibilityCountsAsVisible) {
  RequiredOnly d;
  // RequiredOnly says the element exists and gives no answer on visibility. That missing answer
  // must not turn into "hidden", or drivers without a visibility check would fail every such step.
  auto p = visible_now(d, UiaSelector::by_css("#x"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value(), (Presence{true, true}));
}

TEST(NoOpDriver, LaunchesAndRefusesEveryUserInterfaceOperation) {
  NoOpDriver d;
  const std::string api = "error: UIA query failed: app 'api' has no UI: '{}' is not available "
                          "\u2014 an api flow may only use out-of-band steps (assert_api / "
                          "assert_sql)";
  // Works on a copy so that the template keeps its placeholder for the next word. For example,
  // with("click") yields "app 'api' has no UI: 'click' is not available" followed by the hint
  // about out-of-band steps.
  auto with = [&](const char* word) {
    std::string s = api;
    s.replace(s.find("{}"), 2, word);
    return s;
  };
  // The word in a refusal is not always the operation's name: invoke is reported as 'click', and
  // choose_text as 'type_text' because choosing falls back on typing. element_exists and
  // screen_size give plain answers instead of errors.
  expect_answers(d, {{"launch", "ok"},
                     {"element_exists", "false"},
                     {"invoke", with("click")},
                     {"read_text", with("read_text")},
                     {"type_text", with("type_text")},
                     {"choose_text", with("type_text")},
                     {"screen_size", "(1, 1)"}});
  EXPECT_TRUE(d.launch("", "", std::chrono::milliseconds(0)).ok());  // any number of times
  // A default-constructed mock still makes the list non-empty, so the interface's refusal applies.
  // text() is compared here, so the kind's prefix is part of the expected string.
  EXPECT_EQ(d.stage_mocks({WebMock{}}).error().text(),
            "UIA query failed: network mocks are not supported by this driver (web flows only)");
}

TEST(UiaAppDriver, RefusesTheRequiredOperationsAndTypingWithThePlatformError) {
  UiaAppDriver d;
  // type_focused is listed although it is not a required operation: this driver answers it with
  // the platform error instead of the interface's "not supported" text. Operations not listed
  // here, such as clear_text, must still give the interface's defaults.
  expect_answers(d, {{"launch", kPlatform},
                     {"element_exists", kPlatform},
                     {"invoke", kPlatform},
                     {"read_text", kPlatform},
                     {"type_text", kPlatform},
                     {"choose_text", kPlatform},
                     {"type_focused", kPlatform},
                     {"screen_size", kPlatform}});
  // The comparisons above see only rendered strings; this one pins the kind that code can branch
  // on.
  EXPECT_EQ(d.launch("calc.exe", "Calculator", std::chrono::milliseconds(15000)).error().kind,
            DriverError::Kind::UnsupportedPlatform);
}

// text() is a prefix fixed by the kind followed by the message, so capture("m") reads "capture
// failed: m". unsupported_platform() takes no message and its text is complete by itself.
TEST(DriverError, DisplayForms) {
  const std::pair<DriverError, const char*> cases[] = {
      {DriverError::unsupported_platform(),
       "driver backend not supported on this platform (Windows-only feature)"},
      {DriverError::capture("m"), "capture failed: m"},
      {DriverError::input_injection("m"), "input injection failed: m"},
      {DriverError::element_query("m"), "UIA query failed: m"},
      {DriverError::browser("m"), "browser driver failed: m"},
      {DriverError::transport_fault("m"), "driver transport fault: m"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
}

}  // namespace
}  // namespace vs::driver
