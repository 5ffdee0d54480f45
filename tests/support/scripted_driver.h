// ScriptedDriver: an AppDriver for tests that answers from a small script.
//
// The script is plain data shared between the test and the driver (a
// shared_ptr), so a test can keep it after handing the boxed driver to a
// registry, a replay or a recorder, change it between steps, and read back
// what the driver was asked.
//
//   auto script = std::make_shared<Script>();
//   script->add(UiaSelector::by_css("#save"), {.text = "Save"});
//   script->add(UiaSelector::by_css("li"), {.text = "one"});
//   script->add(UiaSelector::by_css("li"), {.text = "two"});   // nth 2
//   script->fail_next("invoke", DriverError::browser("boom"));
//   BoxedDriver d = std::make_unique<ScriptedDriver>(script);
//
// The script:
// - `elements`: the matches of each selector, in document order, under the
//   selector's key (`key_of`): its present fields except `nth`, as
//   "field=value" joined by ","; a selector with only a css part has the
//   key "css=#save". `nth` (default 1) picks the match. An element answers
//   `element_exists` while `present` is true, after `hidden_probes` false
//   answers; every other element operation on a missing element fails with
//   ElementQuery "no element matches [{display}]".
// - Element state: `text` (read_text; type_text replaces it, clear_text
//   empties it), `attributes`, `styles` (computed styles), `enabled`,
//   `visible` (none: cannot tell), `checked` (set_checked changes it),
//   `selected` (select_options; choose_options keeps the options' texts),
//   `files` (set_files), `receives_events`, `occluder`, the hint records
//   and the fingerprint.
// - Answers that change over time: `rects` (element_rect) and `gates`
//   (actionability_gate and typing_gate alike) are queues: each call takes the front, and the last
//   entry stays once it is the only one; an empty queue answers none.
// - `on_click`: what activating an element does (invoke, double_click,
//   context_click, click_at): open a dialog, change the url or title, reveal
//   or remove elements (by key).
// - Dialogs follow the driver contract: an armed dialog is answered as armed
//   (a prompt accepted with the arm's reply) and kept for take_fired_dialog;
//   an unarmed one is dismissed and kept for take_unexpected_dialog.
// - Page facts: `url` (launch sets it to the target when empty; navigate
//   sets it), `title`, `surface_text` (default: the texts of the present
//   elements, one per line, in key order), `screen`, `cookies` (by name; a
//   missing one probes as Missing with the names present), `frames` (by
//   frame text, targets inside by "css=…", "id=…" or "text=…"),
//   `password_rects`, `today`, `scene`, `debug`, `agent_result`, and how
//   `settle_after` ends (`settling`).
// - Screenshots: `capture` takes the front of `screenshot_files` (PNG files,
//   decoded to RGBA) or else of `screenshots` (pictures in memory); the last
//   entry stays once it is the only one; none when both are empty. A file
//   that cannot be read fails with kind Capture.
// - `downloads`: the paths `wait_for_download` returns, one per call; when
//   none is left it fails with Browser "wait for download: no download
//   landed within {timeout}".
// - `faults`: errors queued per operation name; a call of that operation
//   takes and returns the front error before doing anything (the dialog
//   takers cannot fail and take none).
// - `unsupported`: operation names that keep the AppDriver default (refusal
//   or neutral answer), as a driver that does not provide them would; the
//   six required operations ignore it. Operations the driver does not script
//   (`activate_surface`, `stage_surface_credentials`, and any operation added
//   to driver/operations.def without a scripted behaviour) always keep it.
//
// Every operation of driver/operations.def goes through the same steps: the
// fault queue, the log entry, `unsupported`, the behaviour. They are
// generated from that table; scripted_driver.cpp holds only the behaviours
// and the log forms of the argument types.
//
// What the driver was asked:
// - `log`: one entry per call that got past the faults, in order, written
//   as "op(arg, arg)", e.g. "invoke(css=#save)", "type_text(css=#q, abc)",
//   "launch(https://x, Title, 15000ms)", "press_key(Enter, Ctrl+Shift)".
// - `launches`, `staged_session`, `staged_mocks`, `staged_browser`,
//   `staged_credentials`, `geometry`, `navigations`, `typed_focused`,
//   `keys`, and the dialog state `arm`, `fired`, `unexpected`.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/app_driver.h"

namespace vs::test_support {

using driver::A11yHints;
using driver::AppTarget;
using driver::CellHints;
using driver::CookieProbe;
using driver::DebugBundle;
using driver::DialogArm;
using driver::DriverError;
using driver::DriverResult;
using driver::FiredDialog;
using driver::FrameProbe;
using driver::FrameQuery;
using driver::GateCode;
using driver::GateReason;
using driver::KeyMod;
using driver::LoginCredentials;
using driver::Rect;
using driver::RgbaImage;
using driver::ScopeHints;
using driver::ScreenSize;
using driver::ScrollTarget;
using driver::Settling;
using driver::UiaSelector;
using driver::WebBrowserConfig;
using driver::WebMock;
using driver::WebSession;
using driver::WindowPosition;

// A dialog the page opens.
struct ScriptedDialog {
  std::string type = "alert";
  std::string message;
};

// What activating an element does.
struct ScriptedEffects {
  std::optional<ScriptedDialog> dialog;
  std::optional<std::string> url;
  std::optional<std::string> title;
  // Element keys whose matches become present, or stop being present.
  std::vector<std::string> reveal;
  std::vector<std::string> remove;
};

struct ScriptedElement {
  std::string text;
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> styles;
  bool present = true;
  uint32_t hidden_probes = 0;
  bool enabled = true;
  std::optional<bool> visible = true;
  bool checked = false;
  std::vector<std::string> selected;
  std::vector<std::string> files;
  std::deque<std::optional<Rect>> rects;
  std::optional<bool> receives_events;
  std::optional<std::string> occluder;
  std::deque<std::optional<GateReason>> gates;
  std::optional<CellHints> cell_hints;
  std::optional<ScopeHints> scope_hints;
  std::optional<A11yHints> a11y;
  std::optional<trace::Fingerprint> fingerprint;
  ScriptedEffects on_click;
};

// A frame on the page: readable or cross-origin, with the texts of the
// targets inside it by "css=…", "id=…" or "text=…"; the targets in `hidden`
// are there but not rendered.
struct ScriptedFrame {
  bool cross_origin = false;
  std::map<std::string, std::string> targets;
  std::set<std::string> hidden;
};

struct Script {
  std::map<std::string, std::vector<ScriptedElement>> elements;
  std::map<std::string, std::deque<DriverError>> faults;
  std::set<std::string> unsupported;

  std::string url;
  std::string title;
  std::optional<std::string> surface_text;
  ScreenSize screen{1280, 720};
  std::map<std::string, CookieProbe::Found> cookies;
  std::map<std::string, ScriptedFrame> frames;
  std::vector<Rect> password_rects;
  std::optional<std::string> today;
  std::optional<std::string> scene;
  std::optional<DebugBundle> debug;
  std::optional<json::Value> agent_result;
  Settling settling = Settling::Settled;
  std::deque<std::string> screenshot_files;
  std::deque<RgbaImage> screenshots;
  std::deque<std::string> downloads;

  // What the driver was asked.
  std::vector<std::string> log;
  std::vector<AppTarget> launches;
  std::optional<WebSession> staged_session;
  std::optional<std::vector<WebMock>> staged_mocks;
  std::optional<WebBrowserConfig> staged_browser;
  std::optional<LoginCredentials> staged_credentials;
  std::optional<std::string> geometry;
  std::vector<std::string> navigations;
  std::vector<std::string> typed_focused;
  std::vector<std::string> keys;

  // Dialog state.
  std::optional<DialogArm> arm;
  std::optional<FiredDialog> fired;
  std::optional<FiredDialog> unexpected;

  // Appends a match of the selector (its nth is ignored) and returns it.
  ScriptedElement& add(const UiaSelector& sel, ScriptedElement e = {});
  // The match the selector picks, present or not; null when there is none.
  ScriptedElement* find(const UiaSelector& sel);
  // Queues an error for the next call of `op`.
  void fail_next(std::string_view op, DriverError e);
  // Opens a dialog now, as the page would.
  void open_dialog(const ScriptedDialog& d);
};

// The key of a selector in `Script::elements`.
std::string key_of(const UiaSelector& sel);

class ScriptedDriver final : public driver::AppDriver {
 public:
  explicit ScriptedDriver(std::shared_ptr<Script> script) : s_(std::move(script)) {}

  Script& script() { return *s_; }

  // Every operation of driver/operations.def: queued fault, log entry,
  // `unsupported`, then the scripted behaviour (or the default).
#define VS_DRIVER_OP(name, result, params, args, kind, ...) result name params override;
#include "driver/operations.def"
#undef VS_DRIVER_OP

 private:
  std::shared_ptr<Script> s_;
};

// Reads a PNG file into an RGBA picture, and writes one; errors are texts.
Result<RgbaImage, std::string> read_png_rgba(const std::string& path);
Result<void, std::string> write_png_rgba(const std::string& path, const RgbaImage& image);

}  // namespace vs::test_support
