// Pointer geometry and pointer actions of the web driver: scrolling an
// element into view (with the SAP WebGUI grid road), midpoints, raw mouse
// events, and the AppDriver operations invoke, double_click,
// context_click, hover, click_at, drag and element_rect.
#include "web/web_pointer.h"

#include <cmath>
#include <limits>
#include <thread>

#include "base/format.h"
#include "base/number.h"
#include "web/web_driver.h"
#include "web/web_internal.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;
using driver::UiaSelector;

// A member read as a number; missing or not a number reads as 0.
double member_number_or_zero(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.get(key) : nullptr;
  return m && m->is_number() ? m->to_f64() : 0.0;
}

std::optional<double> number_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.get(key) : nullptr;
  if (m && m->is_number()) return m->to_f64();
  return std::nullopt;
}

// The remote object's text value, if it is text.
const std::string* text_of(const cdp::RemoteObject& ro) {
  return ro.value && ro.value->is_string() ? &ro.value->as_string() : nullptr;
}

// The grid plan: how a cell of a SAP WebGUI grid pane is revealed. The
// pane scrolls sideways through its own scrollbar widget, not native
// overflow, so the plan says where to drag that scrollbar's thumb.
constexpr std::string_view kGridPlan = R"JS(el => {
    if (!document.querySelector('#webguiPage0, #webguiform0')) return { kind: 'native' };
    const pane = el.closest ? el.closest('[id$="-mrss-cont-none"]') : null;
    if (!pane) return { kind: 'native' };
    const prefix = pane.id.slice(0, pane.id.length - '-mrss-cont-none'.length);
    const bar = document.getElementById(prefix + '_hscroll-bar');
    const thumb = document.getElementById(prefix + '_hscroll-hdl');
    const content = document.getElementById(pane.id + '-content');
    if (!bar || !thumb || !content) return { kind: 'native' };
    pane.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'instant' });
    const p = pane.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    if (r.left >= p.left - 1 && r.right <= p.right + 1) return { kind: 'ready' };
    const b = bar.getBoundingClientRect();
    const h = thumb.getBoundingClientRect();
    const width = content.getBoundingClientRect().width;
    if (b.width <= h.width || h.width <= 0 || h.height <= 0 || width <= p.width)
      return { kind: 'unavailable' };
    const travel = b.width - h.width;
    const delta = (r.left + r.width / 2) - (p.left + p.width / 2);
    const current = h.left - b.left;
    const next = Math.min(Math.max(current + delta * travel / (width - p.width), 0), travel);
    if (Math.abs(next - current) < 1) return { kind: 'unavailable' };
    return { kind: 'drag', x: h.left + h.width / 2, y: h.top + h.height / 2,
             toX: b.left + next + h.width / 2 };
})JS";

// Scrolls into the centre unless the element is wholly visible; answers
// why it cannot, or the empty text. The intersection ratio comes from an
// IntersectionObserver, whose first report arrives with the next
// rendering; a page that renders nothing within a second counts as not
// wholly visible. A node the page takes out of the document while the
// ratio is awaited is detached too: scrolling it would show nothing.
constexpr std::string_view kNativeScroll = R"JS(async el => {
  if (!el.isConnected) return 'Node is detached from document';
  if (el.nodeType !== Node.ELEMENT_NODE) return 'Node is not of type HTMLElement';
  const ratio = await new Promise(resolve => {
    const observer = new IntersectionObserver(entries => {
      resolve(entries[0].intersectionRatio);
      observer.disconnect();
    });
    observer.observe(el);
    setTimeout(() => { observer.disconnect(); resolve(0); }, 1000);
  });
  if (!el.isConnected) return 'Node is detached from document';
  if (ratio !== 1) el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  return '';
})JS";

std::string native_scroll_script() {
  return "async function() { return (" + std::string(kNativeScroll) + ")(this); }";
}

// The grid plan, followed in the same call by the native scroll when the
// plan is "native" (its answer in `failed`), so that the common case costs
// one round trip; the plan's JSON text. With `then` (a page function's
// source), an element that is now in view ("ready", or "native" without a
// failure) also gets that function called on it, with the call's
// arguments, and its answer goes into the plan as `then`: a read that
// follows the scroll costs no further round trip.
std::string plan_and_scroll_script(std::string_view then = {}) {
  std::string s = "async function(...args) {\n  const plan = (" + std::string(kGridPlan) +
                  ")(this);\n  if (plan.kind === 'native') plan.failed = await (" +
                  std::string(kNativeScroll) + ")(this);\n";
  if (!then.empty())
    s += "  if (plan.kind === 'ready' || (plan.kind === 'native' && !plan.failed))\n"
         "    plan.then = (" +
         std::string(then) + ").apply(this, args);\n";
  s += "  return JSON.stringify(plan);\n}";
  return s;
}

constexpr std::string_view kBoxCentreScript = R"JS(function() {
  const r = this.getBoundingClientRect();
  return JSON.stringify({ x: r.x + r.width / 2, y: r.y + r.height / 2 });
})JS";

// Whether a pointer at the centre reaches the element (itself, a child, or
// an ancestor hit through it); "detached" for a node the page has taken out
// of the document.
constexpr std::string_view kHoverHitScript = R"JS(function() {
  if (!this.isConnected) return 'detached';
  const r = this.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return false;
  const t = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
  return !!(t && (t === this || this.contains(t) || t.contains(this)));
})JS";

constexpr std::string_view kHoveredScript = "function() { return this.matches(':hover'); }";

// The point at a percentage of the element's box, and whether a click
// there lands on the element or inside it (an ancestor does not count).
constexpr std::string_view kPercentPointScript = R"JS(function(xp, yp) {
  const r = this.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return null;
  const x = r.x + r.width * xp / 100;
  const y = r.y + r.height * yp / 100;
  const hit = document.elementFromPoint(x, y);
  const mine = !!(hit && (hit === this || this.contains(hit)));
  return JSON.stringify({ x: x, y: y, mine: mine });
})JS";

json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

// The sequence drag_mouse sends from S to T: a press, a 6-pixel nudge that
// starts the drag, twenty steps ending on T, two one-pixel wiggles over T
// for pages that wait for a move on the target, then the release.
DriverResult<void> drag_mouse(const cdp::Tab& tab, Point s, Point t) {
  auto held = [](std::string type, Point at) {
    return MouseEvent{std::move(type), at, "left", 1, 1};
  };
  std::vector<MouseEvent> events;
  events.push_back(MouseEvent{"mouseMoved", s, std::nullopt, std::nullopt, 1});
  events.push_back(held("mousePressed", s));
  events.push_back(held("mouseMoved", Point{s.x + 6, s.y + 6}));
  for (int i = 1; i <= 20; ++i)
    events.push_back(
        held("mouseMoved", Point{s.x + (t.x - s.x) * i / 20, s.y + (t.y - s.y) * i / 20}));
  events.push_back(held("mouseMoved", t));
  events.push_back(held("mouseMoved", Point{t.x + 1, t.y + 1}));
  events.push_back(held("mouseMoved", t));
  events.push_back(held("mouseMoved", Point{t.x + 1, t.y + 1}));
  events.push_back(held("mouseReleased", t));
  if (auto r = dispatch_mice(tab, events); !r) return err(web_err("dragging", r.error()));
  return {};
}

// `with_element` for an operation that yields nothing.
template <class F>
DriverResult<void> with_element_void(const WebAppDriver& driver, const WebLocator& loc,
                                     std::string_view what, F&& op) {
  auto r =
      with_element(driver, loc, what,
                   [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<bool, WebCause> {
                     Result<void, WebCause> done = op(tab, el);
                     if (!done) return err(std::move(done).error());
                     return true;
                   });
  if (!r) return err(std::move(r).error());
  return {};
}

// A failure met before anything was sent to the element: the detached
// cause when the page has meanwhile taken the element's node out of the
// document (a midpoint read of a replaced node fails for want of a box).
WebCause before_input(const cdp::Tab& tab, const ElementHandle& el, WebCause cause) {
  if (cause.transport || cause.detached) return cause;
  auto connected = call_on_element(tab, el, "function() { return this.isConnected; }");
  if (connected && connected->value && connected->value->is_bool() && !connected->value->as_bool())
    return WebCause::detached_node(std::string(kDetachedNode));
  return cause;
}

// The element's midpoint, as `before_input` fails it.
Result<Point, WebCause> midpoint_before_input(const cdp::Tab& tab, const ElementHandle& el) {
  auto at = element_midpoint(tab, el);
  if (!at) return err(before_input(tab, el, std::move(at).error()));
  return *at;
}

}  // namespace

// --- Protocol-level primitives

namespace {

// The browser's refusals of geometry reads for an element without layout.
constexpr std::string_view kNoBoxModel = "Could not compute box model.";
constexpr std::string_view kNoContentQuads = "Could not compute content quads.";

}  // namespace

bool is_no_layout(const cdp::CdpError& e) {
  return e.code == cdp::CdpError::Code::Protocol &&
         (e.browser_message == kNoBoxModel || e.browser_message == kNoContentQuads);
}

cdp::CdpError no_layout_box_model() {
  return cdp::CdpError::protocol(std::string(kNoBoxModel), std::string(kNoBoxModel));
}

cdp::Command mouse_command(const MouseEvent& event) {
  json::Object p;
  p["type"] = json::Value(event.type);
  p["x"] = json::Value(event.at.x);
  p["y"] = json::Value(event.at.y);
  if (event.button) p["button"] = json::Value(*event.button);
  if (event.buttons) p["buttons"] = json::Value(*event.buttons);
  if (event.click_count) p["clickCount"] = json::Value(*event.click_count);
  return cdp::Command{"Input.dispatchMouseEvent", json::Value(std::move(p))};
}

cdp::CdpResult<void> dispatch_mouse(const cdp::Tab& tab, const MouseEvent& event) {
  cdp::Command c = mouse_command(event);
  auto r = tab.call(c.method, std::move(c.params));
  if (!r) return err(std::move(r).error());
  return {};
}

std::vector<cdp::CdpResult<json::Value>> dispatch_mice_each(const cdp::Tab& tab,
                                                            const std::vector<MouseEvent>& events) {
  std::vector<cdp::CdpResult<json::Value>> out;
  out.reserve(events.size());
  size_t i = 0;
  while (i < events.size()) {
    // The browser merges mouse moves that wait in its queue into one, so a
    // move never follows another move in the same batch: each move of a
    // drag reaches the page.
    size_t end = i + 1;
    while (end < events.size() &&
           !(events[end].type == "mouseMoved" && events[end - 1].type == "mouseMoved"))
      ++end;
    std::vector<cdp::Command> commands;
    for (size_t k = i; k < end; ++k) commands.push_back(mouse_command(events[k]));
    bool failed = false;
    for (auto& r : tab.call_each(std::move(commands))) {
      failed = failed || !r;
      out.push_back(std::move(r));
    }
    i = end;
    if (failed) {
      // Nothing after a failed batch is sent; those events share the
      // first failure.
      cdp::CdpError first;
      for (const auto& r : out)
        if (!r) {
          first = r.error();
          break;
        }
      for (; i < events.size(); ++i) out.push_back(err(first));
    }
  }
  return out;
}

cdp::CdpResult<void> dispatch_mice(const cdp::Tab& tab, const std::vector<MouseEvent>& events) {
  for (auto& r : dispatch_mice_each(tab, events))
    if (!r) return err(std::move(r).error());
  return {};
}

cdp::CdpResult<void> move_mouse(const cdp::Tab& tab, Point at) {
  return dispatch_mouse(tab,
                        MouseEvent{"mouseMoved", at, std::nullopt, std::nullopt, std::nullopt});
}

cdp::CdpResult<void> click_point(const cdp::Tab& tab, Point at) {
  return dispatch_mice(tab, {MouseEvent{"mouseMoved", at, std::nullopt, std::nullopt, std::nullopt},
                             MouseEvent{"mousePressed", at, "left", std::nullopt, 1},
                             MouseEvent{"mouseReleased", at, "left", std::nullopt, 1}});
}

cdp::Command content_quads_command(const ElementHandle& el) {
  return cdp::Command{"DOM.getContentQuads", obj({{"objectId", json::Value(el.object_id)}})};
}

cdp::CdpResult<Point> element_midpoint(const cdp::Tab& tab, const ElementHandle& el) {
  cdp::Command c = content_quads_command(el);
  return midpoint_from(tab.call(c.method, std::move(c.params)));
}

cdp::CdpResult<Point> midpoint_from(cdp::CdpResult<json::Value> r) {
  const auto not_visible = [] {
    return cdp::CdpError::protocol("tried to get the midpoint of an element which is not visible");
  };
  if (!r) {
    // An element without layout has no quads; the browser says so as an
    // error rather than an empty list.
    if (is_no_layout(r.error())) return err(not_visible());
    return err(std::move(r).error());
  }
  const json::Value* quads = r->get("quads");
  if (quads && quads->is_array()) {
    for (const auto& q : quads->as_array()) {
      if (!q.is_array() || q.as_array().size() != 8) continue;
      const auto& a = q.as_array();
      auto at = [&](size_t i) { return a[i].is_number() ? a[i].to_f64() : 0.0; };
      return Point{(at(0) + at(4)) / 2, (at(1) + at(5)) / 2};
    }
  }
  return err(not_visible());
}

cdp::Command box_model_command(const ElementHandle& el) {
  return cdp::Command{"DOM.getBoxModel", obj({{"objectId", json::Value(el.object_id)}})};
}

cdp::CdpResult<std::array<double, 8>> border_quad_from(cdp::CdpResult<json::Value> r) {
  if (!r) return err(std::move(r).error());
  const json::Value* model = r->get("model");
  const json::Value* border = model ? model->get("border") : nullptr;
  if (!border || !border->is_array() || border->as_array().size() != 8)
    return err(no_layout_box_model());
  std::array<double, 8> quad{};
  for (size_t i = 0; i < 8; ++i) {
    const auto& v = border->as_array()[i];
    quad[i] = v.is_number() ? v.to_f64() : 0.0;
  }
  return quad;
}

cdp::CdpResult<std::array<double, 8>> border_quad(const cdp::Tab& tab, const ElementHandle& el) {
  cdp::Command c = box_model_command(el);
  return border_quad_from(tab.call(c.method, std::move(c.params)));
}

cdp::CdpResult<void> native_scroll_into_view(const cdp::Tab& tab, const ElementHandle& el) {
  auto r = call_on_element(tab, el, native_scroll_script(), {}, true, true);
  if (!r) return err(std::move(r).error());
  const std::string* failure = text_of(*r);
  if (failure && !failure->empty())
    return err(cdp::CdpError::protocol("Scrolling element into view failed: " + *failure));
  return {};
}

// --- Scrolling into view and clicking an element

namespace {

// `scroll_element_into_view`, then, with `then`, the page function called on
// the element in the same page call as the last plan: its answer (none
// when it returned undefined). A thrown exception fails as a call does.
Result<std::optional<json::Value>, WebCause> scroll_into_view_then(
    const cdp::Tab& tab, const ElementHandle& el, std::string_view then,
    const std::vector<json::Value>& args) {
  constexpr int kMaxDrags = 6;
  const std::string script = plan_and_scroll_script(then);
  for (int drags = 0;; ++drags) {
    auto r = call_on_element(tab, el, script, args, true, true);
    if (!r) return err(std::move(r).error());
    const std::string* text = text_of(*r);
    if (!text) return err(std::string("no grid scroll plan"));
    auto plan = json::parse(*text);
    if (!plan) return err(std::move(plan).error());
    const json::Value* kind = plan->is_object() ? plan->get("kind") : nullptr;
    const std::string k = kind && kind->is_string() ? kind->as_string() : std::string();
    auto answer = [&]() -> std::optional<json::Value> {
      if (const json::Value* t = plan->get("then")) return *t;
      return std::nullopt;
    };
    if (k == "ready") return answer();
    if (k == "native") {
      // The native scroll ran in the same call; its answer is `failed`.
      const json::Value* failed = plan->get("failed");
      if (failed && failed->is_string() && !failed->as_string().empty()) {
        std::string text = "Scrolling element into view failed: " + failed->as_string();
        // Nothing was sent to the element: it may be looked up again.
        if (failed->as_string() == kDetachedNode) return err(WebCause::detached_node(std::move(text)));
        return err(std::move(text));
      }
      return answer();
    }
    if (k != "drag")
      return err(std::string("SAP grid's horizontal scrollbar cannot expose the target cell"));
    if (drags == kMaxDrags)
      return err(std::string("SAP grid cell did not enter the viewport after scrolling"));

    auto x = number_member(*plan, "x");
    if (!x) return err(std::string("no scrollbar x"));
    auto y = number_member(*plan, "y");
    if (!y) return err(std::string("no scrollbar y"));
    auto to_x = number_member(*plan, "toX");
    if (!to_x) return err(std::string("no scrollbar destination"));

    std::vector<MouseEvent> events;
    events.push_back(MouseEvent{"mouseMoved", {*x, *y}, "none", 0, 1});
    events.push_back(MouseEvent{"mousePressed", {*x, *y}, "left", 1, 1});
    for (int k8 = 1; k8 <= 8; ++k8)
      events.push_back(MouseEvent{"mouseMoved", {*x + (*to_x - *x) * k8 / 8, *y}, "left", 1, 1});
    events.push_back(MouseEvent{"mouseReleased", {*to_x, *y}, "left", 0, 1});
    if (auto d = dispatch_mice(tab, events); !d) return err(std::move(d).error());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<void, WebCause> scroll_element_into_view(const cdp::Tab& tab, const ElementHandle& el) {
  auto r = scroll_into_view_then(tab, el, {}, {});
  if (!r) return err(std::move(r).error());
  return {};
}

Result<cdp::RemoteObject, WebCause> scroll_then_call(const cdp::Tab& tab, const ElementHandle& el,
                                                     std::string_view function_source,
                                                     const std::vector<json::Value>& args) {
  auto r = scroll_into_view_then(tab, el, function_source, args);
  if (!r) return err(std::move(r).error());
  cdp::RemoteObject out;
  out.value = std::move(*r);
  return out;
}

Result<void, WebCause> click_element(const cdp::Tab& tab, const ElementHandle& el) {
  if (auto r = scroll_element_into_view(tab, el); !r) return r;
  auto at = midpoint_before_input(tab, el);
  if (!at) return err(std::move(at).error());
  return as_cause(click_point(tab, *at));
}

DriverResult<Point> midpoint_inner(const WebAppDriver& driver, const UiaSelector& sel,
                                   bool scroll) {
  auto loc = locator_of(sel);
  if (!loc) return err(no_locator_error(sel));
  auto answer = VS_TRY(with_element(
      driver, *loc, "locating " + bracketed(sel),
      [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<cdp::RemoteObject, WebCause> {
        if (scroll) return scroll_then_call(tab, el, kBoxCentreScript);
        return call_on_attached(tab, el, kBoxCentreScript);
      }));
  const std::string* text = text_of(answer);
  if (!text) return err(DriverError::browser(bracketed(sel) + " has no box"));
  auto v = json::parse(*text);
  if (!v) return err(DriverError::browser("reading the midpoint: " + v.error()));
  return Point{member_number_or_zero(*v, "x"), member_number_or_zero(*v, "y")};
}

namespace {

// The three events of a click at a page point, pipelined; the first failed
// event fails the click with that event's context.
DriverResult<void> click_with_contexts(const cdp::Tab& tab, Point at,
                                       const std::array<std::string_view, 3>& contexts) {
  auto answers =
      dispatch_mice_each(tab, {MouseEvent{"mouseMoved", at, std::nullopt, std::nullopt, 1},
                               MouseEvent{"mousePressed", at, "left", std::nullopt, 1},
                               MouseEvent{"mouseReleased", at, "left", std::nullopt, 1}});
  for (size_t i = 0; i < answers.size(); ++i)
    if (!answers[i]) return err(web_err(contexts[i], answers[i].error()));
  return {};
}

}  // namespace

DriverResult<void> click_page_point(const WebAppDriver& driver, double x, double y) {
  auto tab = VS_TRY(driver.tab());
  return click_with_contexts(tab, Point{x, y},
                             {"moving onto the framed click point",
                              "pressing at the framed click point",
                              "releasing at the framed click point"});
}

// --- AppDriver pointer operations

DriverResult<void> WebAppDriver::invoke(const UiaSelector& sel) {
  if (sel.frame) {
    const std::string answer = VS_TRY(frame_act(*this, *sel.frame, "click", json::Value()));
    constexpr std::string_view kPoint = "point:";
    if (answer.rfind(kPoint, 0) != 0) return {};
    auto v = json::parse(std::string_view(answer).substr(kPoint.size()));
    if (!v) return err(DriverError::browser("reading the framed click point: " + v.error()));
    return click_page_point(*this, member_number_or_zero(*v, "x"), member_number_or_zero(*v, "y"));
  }
  auto loc = locator_of(sel);
  if (!loc) return err(no_locator_error(sel));
  return with_element_void(
      *this, *loc, "clicking " + bracketed(sel),
      [](const cdp::Tab& tab, const ElementHandle& el) { return click_element(tab, el); });
}

DriverResult<void> WebAppDriver::double_click(const UiaSelector& sel) {
  auto loc = locator_of(sel);
  if (!loc) return err(no_locator_error(sel));
  if (auto t = tab(); !t) return err(std::move(t).error());
  return with_element_void(
      *this, *loc, "double-clicking " + bracketed(sel),
      [](const cdp::Tab& tab, const ElementHandle& el) -> Result<void, WebCause> {
        if (auto s = scroll_element_into_view(tab, el); !s) return s;
        auto at = midpoint_before_input(tab, el);
        if (!at) return err(std::move(at).error());
        std::vector<MouseEvent> events = {
            MouseEvent{"mouseMoved", *at, std::nullopt, std::nullopt, std::nullopt}};
        for (int count = 1; count <= 2; ++count) {
          for (const char* type : {"mousePressed", "mouseReleased"})
            events.push_back(MouseEvent{type, *at, "left", std::nullopt, count});
        }
        return as_cause(dispatch_mice(tab, events));
      });
}

DriverResult<void> WebAppDriver::context_click(const UiaSelector& sel) {
  auto loc = locator_of(sel);
  if (!loc) return err(no_locator_error(sel));
  if (auto t = tab(); !t) return err(std::move(t).error());
  return with_element_void(
      *this, *loc, "right-clicking " + bracketed(sel),
      [](const cdp::Tab& tab, const ElementHandle& el) -> Result<void, WebCause> {
        if (auto s = scroll_element_into_view(tab, el); !s) return s;
        auto at = midpoint_before_input(tab, el);
        if (!at) return err(std::move(at).error());
        return as_cause(
            dispatch_mice(tab, {MouseEvent{"mousePressed", *at, "right", std::nullopt, 1},
                                MouseEvent{"mouseReleased", *at, "right", std::nullopt, 1}}));
      });
}

DriverResult<void> WebAppDriver::hover(const UiaSelector& sel) {
  auto loc = locator_of(sel);
  if (!loc) return err(no_locator_error(sel));
  if (auto t = tab(); !t) return err(std::move(t).error());
  const bool hovered = VS_TRY(with_element(
      *this, *loc, "hovering " + bracketed(sel),
      [](const cdp::Tab& tab, const ElementHandle& el) -> Result<bool, WebCause> {
        if (auto s = scroll_element_into_view(tab, el); !s) return err(std::move(s).error());
        // The hit test and the midpoint are both read from the page as it
        // now is: one round trip for both.
        auto answers = tab.call_each(
            {call_on_element_command(el, kHoverHitScript), content_quads_command(el)});
        auto hit = remote_object_from(std::move(answers[0]));
        if (!hit) return err(std::move(hit).error());
        if (hit->value && hit->value->is_string() && hit->value->as_string() == "detached")
          return err(WebCause::detached_node(std::string(kDetachedNode)));
        const bool reaches = hit->value && hit->value->is_bool() && hit->value->as_bool();
        // Refused before any event, so no hover lands on whatever covers it.
        if (!reaches)
          return err(std::string("the element is obscured; a hover would land on the occluder"));
        auto at = midpoint_from(std::move(answers[1]));
        if (!at) return err(before_input(tab, el, std::move(at).error()));
        if (auto m = move_mouse(tab, *at); !m) return err(std::move(m).error());
        auto state = call_on_element(tab, el, kHoveredScript);
        if (!state) return err(std::move(state).error());
        return state->value && state->value->is_bool() && state->value->as_bool();
      }));
  if (!hovered)
    return err(DriverError::browser(
        bracketed(sel) + " is not hovered after the pointer move (the hit test landed elsewhere)"));
  return {};
}

DriverResult<void> WebAppDriver::click_at(const UiaSelector& sel, double x_percent,
                                          double y_percent) {
  auto loc = locator_of(sel);
  if (!loc) return err(no_locator_error(sel));
  const cdp::Tab page = VS_TRY(tab());
  auto answer = VS_TRY(with_element(
      *this, *loc, "locating the click point in " + bracketed(sel),
      [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<cdp::RemoteObject, WebCause> {
        return scroll_then_call(tab, el, kPercentPointScript,
                                {finite_or_null(x_percent), finite_or_null(y_percent)});
      }));
  const std::string* text = text_of(answer);
  if (!text) return err(DriverError::browser(bracketed(sel) + " has no box to click inside"));
  auto v = json::parse(*text);
  if (!v) return err(DriverError::browser("reading the click point: " + v.error()));
  const json::Value* mine = v->is_object() ? v->get("mine") : nullptr;
  if (!(mine && mine->is_bool() && mine->as_bool()))
    return err(DriverError::browser(
        fmt("{}%,{}% of {} is not on the element - the point lands on something else, so the "
            "click would go to the wrong target",
            {format_f64_display(x_percent), format_f64_display(y_percent), bracketed(sel)})));
  const Point at{member_number_or_zero(*v, "x"), member_number_or_zero(*v, "y")};
  return click_with_contexts(
      page, at,
      {"moving onto the click point", "pressing at the click point", "releasing at the click point"});
}

DriverResult<void> WebAppDriver::drag(const UiaSelector& source, const UiaSelector& target) {
  // The target is measured (and scrolled to) first; the source is measured
  // where it now is, without scrolling it away from the target.
  const Point t = VS_TRY(midpoint_inner(*this, target, true));
  const Point s = VS_TRY(midpoint_inner(*this, source, false));
  const cdp::Tab page = VS_TRY(tab());
  return drag_mouse(page, s, t);
}

DriverResult<std::optional<driver::Rect>> WebAppDriver::element_rect(const UiaSelector& sel) {
  // Reads only: goes ahead of a screenshot still being rendered.
  cdp::ReadingScope reading;
  using Out = std::optional<driver::Rect>;
  auto loc = locator_of(sel);
  if (!loc) return Out{};
  const std::optional<ElementHandle> el = VS_TRY(try_find(*this, *loc));
  if (!el) return Out{};
  const cdp::Tab page = VS_TRY(tab());
  const std::string context = "box model of " + bracketed(sel);
  // The box model and the scale do not depend on each other: one round
  // trip for both.
  auto answers = page.call_each({box_model_command(*el), device_scale_command()});
  // The border box: a mask over the element must hide its padding and
  // border too, where text or figures may be painted.
  auto quad = border_quad_from(std::move(answers[0]));
  if (!quad) {
    rect_lacked_box_ = is_no_layout(quad.error());
    return err(web_err(context, quad.error()));
  }
  // Screenshots keep the browser's device pixels; the box model is in CSS
  // pixels. The same scale and covering rule serve password_rects.
  json::Array corners;
  for (double c : *quad) corners.push_back(json::Value(c));
  const std::optional<driver::Rect> rect =
      quad_rect(json::Value(std::move(corners)), device_scale_from(answers[1]));
  if (!rect) {
    rect_lacked_box_ = true;
    return err(web_err(context, no_layout_box_model()));
  }
  return Out(*rect);
}

}  // namespace vs::web
