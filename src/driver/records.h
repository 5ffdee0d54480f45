// The records that travel through the AppDriver interface: how an element is
// addressed, what a driver is asked to stage, what it reports back, and the
// small value types of the interface. They are plain in-memory records with
// no JSON form of their own; callers build them from trace and spec records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/json.h"
#include "trace/action.h"
#include "trace/setup.h"
#include "trace/text_match.h"

namespace vs::trace {
struct ResolvedSession;
}

namespace vs::driver {

// A table cell addressed by its column's header text and a text of its row.
struct CellQuery {
  std::string column_text;
  std::string row_anchor;
  std::vector<std::string> row_anchor_also;
  // The column's field identifier (`CellHints::field`).
  std::optional<std::string> column_field;
  // The row's identifier (`CellHints::id`).
  std::optional<std::string> row_id;
  bool operator==(const CellQuery&) const = default;
};

// The elements the container word "item" stands for, as one CSS selector
// list.
inline constexpr std::string_view kItemContainers =
    "li, [role=listitem], [role=row], [role=option], [role=article], tr";

// An element inside one of several like containers (list items, rows),
// picked by a text the container holds. A scoped target needs one of
// `inner_css`, `inner_id` or `inner_text`.
struct ScopeQuery {
  // "item" (a list item, table row, option or article), or "css:" and a
  // CSS selector.
  std::string container;
  std::string anchor;
  std::vector<std::string> anchor_also;
  std::optional<std::string> inner_css;
  std::optional<std::string> inner_id;
  std::optional<std::string> inner_text;
  // The container's identifier (`ScopeHints::id`).
  std::optional<std::string> container_id;
  bool operator==(const ScopeQuery&) const = default;
};

// The iframe an element lives in, and the element inside it.
struct FrameQuery {
  // The frame's name (the first non-empty of its title, name, id and
  // aria-label), or "css:" and a CSS selector selecting a frame element.
  std::string frame;
  std::optional<std::string> css;
  std::optional<std::string> id;
  std::optional<std::string> text;
  bool operator==(const FrameQuery&) const = default;
};

// How a driver finds one element. Every field is optional; a driver uses the
// fields it understands and ignores the rest.
struct UiaSelector {
  std::optional<std::string> automation_id;
  std::optional<std::string> name;
  std::optional<std::string> control_type;
  std::optional<std::string> css;
  // "right_of" or "inside": how the target stands to the element `name`
  // names (desktop drivers).
  std::optional<std::string> relation;
  std::optional<std::string> role;
  std::optional<std::string> ancestor_role;
  std::optional<std::string> ancestor_name;
  std::optional<CellQuery> cell;
  std::optional<ScopeQuery> scope;
  std::optional<FrameQuery> frame;
  // Which match to take, counting from 1; absent means the first.
  std::optional<uint32_t> nth;
  // For a `name` the driver finds by its visible text: the loosest rule by
  // which a caption may match it (the rule it matched by when recorded);
  // absent admits every rule of the driver's text lookup.
  std::optional<trace::TextMatch> text_match;

  static UiaSelector by_css(std::string css) {
    UiaSelector s;
    s.css = std::move(css);
    return s;
  }
  static UiaSelector by_id(std::string id) {
    UiaSelector s;
    s.automation_id = std::move(id);
    return s;
  }
  static UiaSelector by_name(std::string name) {
    UiaSelector s;
    s.name = std::move(name);
    return s;
  }

  // The form used in messages: "automation_id=", "name=", "control_type=",
  // "css=", "nth=" parts and the scope's `"inner" in the container
  // containing "anchor"`, each only when present, joined by ",". An empty
  // selector displays as "". `relation`, `role`, the ancestor fields, `cell`,
  // `frame` and `text_match` do not appear.
  std::string display() const;
  // The form web texts use: as `display`, but a text that names a field to
  // type into (`control_type` the field marker, driver/field.h) reads
  // "field=Title" rather than the desktop words "name=Title,control_type=Edit".
  std::string web_display() const;

  bool operator==(const UiaSelector&) const = default;
};

// What `probe_frame` found of a frame and of the target inside it.
struct FrameProbe {
  // The frame was found and is readable.
  struct Reached {
    bool present = false;
    // The target's text (its value for form fields); empty when absent.
    std::string text;
    // The target is present and rendered, by the rule of `element_visible`
    // (it has layout boxes and is not hidden by its visibility or opacity),
    // in a frame that is rendered itself; false when absent.
    bool visible = false;
    bool operator==(const Reached&) const = default;
  };
  // No frame matched; `frames` names the named frames on the page.
  struct NoFrame {
    std::vector<std::string> frames;
    bool operator==(const NoFrame&) const = default;
  };
  // The frame exists but its document cannot be read.
  struct CrossOrigin {
    bool operator==(const CrossOrigin&) const = default;
  };

  std::variant<Reached, NoFrame, CrossOrigin> form;

  static FrameProbe reached(bool present, std::string text, bool visible) {
    return {Reached{present, std::move(text), present && visible}};
  }
  static FrameProbe no_frame(std::vector<std::string> frames) {
    return {NoFrame{std::move(frames)}};
  }
  static FrameProbe cross_origin() { return {CrossOrigin{}}; }

  bool operator==(const FrameProbe&) const = default;
};

// What a run launches: a URL, command or executable, and the title of the
// main window (may be empty).
struct AppTarget {
  std::string target;
  std::string window_title;
  bool operator==(const AppTarget&) const = default;
};

// One network mock of the web driver.
struct WebMock {
  std::string url_contains;
  // Upper case; absent answers every method.
  std::optional<std::string> method;
  uint16_t status = 200;
  std::string content_type;
  std::string body;

  // Turns a mock rule's parts into a mock: the method upper-cased (ASCII
  // letters), a text body kept as it is, any other JSON body written as
  // compact JSON text, no body as the empty text; the content type is the
  // given one, else "application/json" for a non-text JSON body, else
  // "text/plain".
  static WebMock from_rule_parts(std::string url_contains, std::optional<std::string> method,
                                 uint16_t status, std::optional<std::string> content_type,
                                 const std::optional<json::Value>& body);
  // The same for a whole rule of a spec or trace header.
  static WebMock from_rule(const trace::MockRule& rule);

  bool operator==(const WebMock&) const = default;
};

// The emulated screen of a web run.
struct WebViewport {
  uint32_t width = 0;
  uint32_t height = 0;
  double device_scale_factor = 1.0;
  bool mobile = false;
  bool touch = false;
  bool operator==(const WebViewport&) const = default;
};

// The pinned page clock: the instant it starts from, as the flow wrote it,
// and an optional time-zone identifier.
struct WebClock {
  std::string at;
  std::optional<std::string> timezone;
  bool operator==(const WebClock&) const = default;
};

// Browser emulation for one web run.
struct WebBrowserConfig {
  std::optional<WebViewport> viewport;
  std::optional<std::string> user_agent;
  std::vector<std::string> args;
  std::optional<WebClock> clock;
  std::optional<uint32_t> random_seed;
  std::optional<std::string> downloads_dir;

  // Turns a browser setup into a configuration. The caller has already
  // turned the setup's clock into a WebClock and resolved the downloads
  // directory. A viewport's scale factor defaults to 1.0, mobile and touch
  // to false.
  static WebBrowserConfig from_setup_parts(const std::optional<trace::ViewportSetup>& viewport,
                                           std::optional<std::string> user_agent,
                                           std::vector<std::string> args,
                                           std::optional<WebClock> clock,
                                           std::optional<uint32_t> random_seed,
                                           std::optional<std::string> downloads_dir);

  bool operator==(const WebBrowserConfig&) const = default;
};

// The clock of a browser setup as the driver takes it.
WebClock web_clock(const trace::ClockSetup& clock);

// Cookies and local-storage entries installed at launch, with references
// already resolved.
struct WebCookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  bool operator==(const WebCookie&) const = default;
};
struct WebSession {
  std::vector<WebCookie> cookies;
  std::vector<std::pair<std::string, std::string>> local_storage;

  // The session a resolved session setup describes, in its order.
  static WebSession from_resolved(const trace::ResolvedSession& resolved);

  bool operator==(const WebSession&) const = default;
};

// A login performed at launch, with references resolved.
struct LoginCredentials {
  std::string user;
  std::string password;
  std::optional<std::string> client;
  std::optional<std::string> language;
  bool operator==(const LoginCredentials&) const = default;
};

// How to answer the next dialog.
struct DialogArm {
  // The text the step expects the dialog to say.
  std::optional<std::string> message;
  // What to type into a prompt; references already resolved.
  std::optional<std::string> reply;
  trace::DialogDisposition disposition = trace::DialogDisposition::Accept;
  bool operator==(const DialogArm&) const = default;
};

// A dialog that opened.
struct FiredDialog {
  // "alert", "confirm", "prompt" or "beforeunload", as the browser says.
  std::string dialog_type;
  std::string message;
  // The text sent to a prompt that was accepted with a reply.
  std::optional<std::string> reply;
  bool accepted = false;
  bool operator==(const FiredDialog&) const = default;
};

// What `probe_cookie` found for one cookie name.
struct CookieProbe {
  struct Found {
    bool http_only = false;
    bool secure = false;
    bool persistent = false;
    bool operator==(const Found&) const = default;
  };
  // Not set; `present` names the cookies that are set.
  struct Missing {
    std::vector<std::string> present;
    bool operator==(const Missing&) const = default;
  };

  std::variant<Found, Missing> form;

  static CookieProbe found(bool http_only, bool secure, bool persistent) {
    return {Found{http_only, secure, persistent}};
  }
  static CookieProbe missing(std::vector<std::string> present) {
    return {Missing{std::move(present)}};
  }

  bool operator==(const CookieProbe&) const = default;
};

// Identifying hints of the cell a cell selector resolved to: the column's
// field and the row's id.
struct CellHints {
  std::optional<std::string> field;
  std::optional<std::string> id;
  bool operator==(const CellHints&) const = default;
};

// The identifier of the container a scoped selector resolved to, and
// whether the scope's anchor text is on screen but inside no container that
// matches the scope (a failure hint tells the tester to name the container).
struct ScopeHints {
  std::optional<std::string> id;
  bool anchor_without_container = false;
  bool operator==(const ScopeHints&) const = default;
};

// An element's place in the accessibility tree.
struct A11yHints {
  std::string role;
  std::string name;
  std::optional<std::string> ancestor_role;
  std::optional<std::string> ancestor_name;
  bool operator==(const A11yHints&) const = default;
};

// Page markup and console lines kept for a failed step, and the HTTP
// status the server answered the page's document with (none when the
// driver cannot tell, as for a page that came from no server).
struct DebugBundle {
  std::optional<std::string> html;
  std::vector<std::string> console;
  std::optional<uint16_t> status = std::nullopt;
  bool operator==(const DebugBundle&) const = default;
};

// How waiting for the page to settle after an action ended
// (`settle_after`): it settled, or its deadline came while a navigation was
// still under way.
enum class Settling : uint8_t { Settled, StillNavigating };

// A key held while `press_key` presses a key.
enum class KeyMod : uint8_t { Ctrl, Alt, Shift, Meta };

// The trace's key modifiers on this platform: ctrl, and the platform
// shortcut key mod, to Ctrl; alt to Alt; shift to Shift; win to Meta.
KeyMod key_mod(trace::KeyModifier m);
std::vector<KeyMod> key_mods(const std::vector<trace::KeyModifier>& ms);
// The browser protocol's modifier bit: Alt 1, Ctrl 2, Meta 4, Shift 8.
uint32_t key_mod_bit(KeyMod m);
// The debug name: "Ctrl", "Alt", "Shift", "Meta".
std::string_view key_mod_name(KeyMod m);

// Where `scroll` goes: an edge, the target into view, or a pixel offset
// from the top.
struct ScrollTarget {
  enum class Kind : uint8_t { Top, Bottom, IntoView, ToPx };
  Kind kind = Kind::Top;
  uint32_t px = 0;  // ToPx only

  static ScrollTarget top() { return {Kind::Top, 0}; }
  static ScrollTarget bottom() { return {Kind::Bottom, 0}; }
  static ScrollTarget into_view() { return {Kind::IntoView, 0}; }
  static ScrollTarget to_px(uint32_t px) { return {Kind::ToPx, px}; }

  bool operator==(const ScrollTarget&) const = default;
};

// An element's box in screenshot pixels: the same scale as `capture`'s
// pictures, so a driver that measures in CSS pixels multiplies by the device
// scale factor before it answers.
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// Why an element is not ready for a click. Callers branch on the code; the
// text is what a step's failure shows and stores, exactly as the driver gave
// it. An element being covered is waited for longer than the other reasons.
enum class GateCode : uint8_t {
  Disabled,
  Unstable,
  Obscured,
  // The element left the page between locating and asking.
  Missing,
  // The element had no box at the moment of asking (mid-redraw).
  NotRendered,
  // The target is not shown (no layout, visibility hidden; a field to type
  // into also when it is a hidden input or has no size): no input would
  // reach it.
  Hidden,
};

struct GateReason {
  GateCode code = GateCode::Disabled;
  std::string text;
  bool operator==(const GateReason&) const = default;
};

// The size in pixels of the surface a driver shows.
struct ScreenSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ScreenSize&) const = default;
};

// The top-left corner of a window in screen pixels.
struct WindowPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const WindowPosition&) const = default;
};

}  // namespace vs::driver
