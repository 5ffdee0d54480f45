// Actionability of the web driver: whether a click at the element's centre
// would land on it now (attached, enabled, not moving, not covered), and
// what covers it when it would not.
//
// The page answers with a short token; each token maps to a reason code
// with its fixed text (driver::gate_reason).
#include <chrono>
#include <thread>

#include "base/unicode.h"
#include "driver/counting.h"
#include "web/web_driver.h"
#include "web/web_internal.h"
#include "web/web_locate.h"
#include "web/web_pointer.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;
using driver::UiaSelector;
using driver::GateCode;
using driver::gate_reason;
using Reason = std::optional<driver::GateReason>;

// How long a target caught while the page draws it again (no box, or its
// node replaced by an equal one) is looked up and read again before the gate
// answers for it, and the pause (about a frame) between two readings. The
// caller's wait polls the gate within the step's budget; this only keeps a
// single redraw from costing a whole poll, or a page that draws its target
// again and again from never being read whole.
constexpr std::chrono::milliseconds kRedrawBudget{300};
constexpr std::chrono::milliseconds kRedrawPause{20};

// Whether an element is not rendered, so that no pointer reaches it: it
// has no layout (display:none, the hidden attribute, inside such an
// element) or is not visible (visibility hidden or collapse), which hit
// tests pass through. An element merely transparent (opacity 0) still
// takes clicks, as styled checkboxes and file inputs rely on.
constexpr std::string_view kUnrenderedFunction = R"JS((el) =>
  el.getClientRects().length === 0 || getComputedStyle(el).visibility !== 'visible')JS";

// Where a person clicks a field to type into it, given the hit predicate
// `receives` and `unrendered` above: 'hidden' when the field is not shown
// (a hidden input, not rendered, no size), so nothing typed can reach it;
// the centre when a click there reaches the field ('centre');
// else the first point across the field that a click reaches
// ({x, y, decoration: false}); else, when what lies over the centre is a
// decoration the field's own widget draws over it (an icon inside the
// field's parent, no interactive content, no larger than the field), the
// centre, where the decoration takes the click as it takes a person's
// ({x, y, decoration: true}). Null when something else covers the field
// (an overlay, another control) or it has no size.
constexpr std::string_view kTypingPointFunction = R"JS((el, receives, unrendered) => {
  const r = el.getBoundingClientRect();
  if ((el.tagName === 'INPUT' && String(el.type).toLowerCase() === 'hidden') || unrendered(el) ||
      r.width === 0 || r.height === 0) return 'hidden';
  const vw = window.innerWidth || document.documentElement.clientWidth;
  const vh = window.innerHeight || document.documentElement.clientHeight;
  const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
  if (receives(el, document.elementFromPoint(cx, cy))) return 'centre';
  for (const fy of [0.5, 0.25, 0.75]) {
    for (const fx of [0.5, 0.25, 0.75, 0.1, 0.9]) {
      const x = r.left + r.width * fx, y = r.top + r.height * fy;
      if (x < 0 || y < 0 || x >= vw || y >= vh) continue;
      if (receives(el, document.elementFromPoint(x, y))) return { x: x, y: y, decoration: false };
    }
  }
  const hit = document.elementFromPoint(cx, cy);
  const widget = el.parentElement;
  if (!hit || !widget || !widget.contains(hit)) return null;
  const interactive = 'a[href], area[href], button, details, embed, iframe, select, textarea, ' +
      'audio[controls], video[controls], img[usemap], input:not([type=hidden])';
  for (let n = hit; n && n !== widget; n = n.parentElement) {
    if (n.matches && n.matches(interactive)) return null;
  }
  const h = hit.getBoundingClientRect();
  if (h.width > r.width + 8 || h.height > r.height + 8) return null;
  return { x: cx, y: cy, decoration: true };
})JS";

// The page-side gate, applied to a function that evaluates the element's
// resolver expression. An element the page has drawn again as a new node
// while it was watched for movement is taken by its replacement, looked up
// again in the same call; "redrawn" when there is none yet.
std::string gate_expression(std::string_view resolver, bool typing) {
  std::string s = "(async find => {\n";
  s += "  const receives = ";
  s += kReceivesFunction;
  s += ";\n  const unrendered = ";
  s += kUnrenderedFunction;
  s += ";\n  const typingPoint = ";
  s += kTypingPointFunction;
  s += ";\n  const typing = ";
  s += typing ? "true" : "false";
  s += R"JS(;
  let el = find();
  if (el === null || el === undefined) return 'missing';
  if (el.disabled === true || el.getAttribute('aria-disabled') === 'true' ||
      (el.closest && el.closest('fieldset[disabled]'))) return 'disabled';
  if (document.querySelector('#webguiPage0, #webguiform0') && el.closest &&
      el.closest('[id$="-mrss-cont-none"]')) return 'sap_grid';
  const a = el.getBoundingClientRect();
  await new Promise(tick => setTimeout(tick, 60));
  if (!el.isConnected) el = find();
  if (el === null || el === undefined || !el.isConnected) return 'redrawn';
  const b = el.getBoundingClientRect();
  if (a.x !== b.x || a.y !== b.y || a.width !== b.width || a.height !== b.height)
    return 'unstable';
  // A native select takes its option without a pointer.
  if (typing && el.tagName === 'SELECT') return 'ok';
  if (typeof el.scrollIntoViewIfNeeded === 'function') el.scrollIntoViewIfNeeded();
  else el.scrollIntoView({ block: 'center', inline: 'center' });
  if (typing) {
    const p = typingPoint(el, receives, unrendered);
    return p === 'hidden' ? 'hidden' : p ? 'ok' : 'obscured';
  }
  // A target that is not rendered is hidden, not covered: nothing lies
  // over it that could go away.
  if (unrendered(el)) return 'hidden';
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return 'obscured';
  const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
  return receives(el, hit) ? 'ok' : 'obscured';
})(() => ()JS";
  s += resolver;
  s += "))";
  return s;
}

// True or false, or "detached" when the page has taken the element out of
// the document (drawn it again as a new node) since it was looked up.
std::string receives_script() {
  return "function() {\n  const receives = " + std::string(kReceivesFunction) + R"JS(;
  if (!this.isConnected) return 'detached';
  const r = this.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return false;
  return receives(this, document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
})JS";
}

}  // namespace

std::string typing_point_function() {
  return "function() {\n  const receives = " + std::string(kReceivesFunction) + ";\n  const unrendered = " +
         std::string(kUnrenderedFunction) + ";\n  const typingPoint = " + std::string(kTypingPointFunction) + R"JS(;
  if (this.tagName === 'SELECT') return 'select';
  const p = typingPoint(this, receives, unrendered);
  return p === null || typeof p === 'string' ? p : JSON.stringify(p);
})JS";
}

namespace {

// Names the node at the element's centre: tag#id, tag.class1.class2, tag
// reading "its text", or the tag; null when nothing or the element itself
// is there.
constexpr std::string_view kOccluderScript = R"JS(function() {
  const r = this.getBoundingClientRect();
  const t = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
  if (!t || t === this) return null;
  const tag = t.tagName.toLowerCase();
  if (t.id) return tag + '#' + t.id;
  const cls = Array.prototype.slice.call(t.classList, 0, 2).join('.');
  if (cls) return tag + '.' + cls;
  const text = (t.textContent || '').trim().slice(0, 40);
  if (text) return tag + ' reading "' + text + '"';
  return tag;
})JS";

}  // namespace

DriverResult<Reason> WebAppDriver::composed_readiness(const UiaSelector& sel) {
  // The gate stops at the first failed rectangle reading, so when it fails
  // and `element_rect` has just failed for want of a box, that is the
  // failure: an element caught without layout. Each reading looks the
  // element up afresh, so a target drawn again (its node replaced, its list
  // emptied and filled) is met whole by a later reading.
  const auto until = std::chrono::steady_clock::now() + kRedrawBudget;
  for (;;) {
    rect_lacked_box_ = false;
    target_detached_ = false;
    auto r = driver::composed_actionability_gate(*this, sel);
    if (!rect_lacked_box_ && !target_detached_) return r;
    if (std::chrono::steady_clock::now() >= until) return gate_reason(GateCode::NotRendered);
    std::this_thread::sleep_for(kRedrawPause);
  }
}

DriverResult<Reason> WebAppDriver::typing_readiness(const UiaSelector& sel) {
  auto reason = VS_TRY(composed_readiness(sel));
  if (sel.frame || (reason && reason->code != GateCode::Obscured)) return reason;
  // Whether the field is shown at all; and when a click at its centre goes
  // elsewhere, whether it is reached elsewhere, or under a decoration of
  // its own.
  auto loc = locator_of(sel);
  if (!loc) return reason;
  auto answer = VS_TRY(with_element(*this, *loc, "hit-testing " + bracketed(sel),
                                    [](const cdp::Tab& tab, const ElementHandle& el) {
                                      return scroll_then_call(tab, el, typing_point_function());
                                    }));
  if (!answer.value || !answer.value->is_string()) return reason;
  if (answer.value->as_string() == "hidden") return gate_reason(GateCode::Hidden);
  return Reason{};
}

DriverResult<Reason> WebAppDriver::pointer_readiness(const UiaSelector& sel) {
  auto reason = VS_TRY(composed_readiness(sel));
  if (sel.frame || !reason || (reason->code != GateCode::Obscured && reason->code != GateCode::NotRendered))
    return reason;
  // A target without a box, or one a hit test does not reach, may simply
  // not be rendered: then it is hidden, not covered or mid-redraw.
  auto loc = locator_of(sel);
  if (!loc) return reason;
  const std::string script = "function() {\n  return (" + std::string(kUnrenderedFunction) + ")(this);\n}";
  auto answer = VS_TRY(with_element(*this, *loc, "hit-testing " + bracketed(sel),
                                    [&](const cdp::Tab& tab, const ElementHandle& el) {
                                      return call_on_element(tab, el, script);
                                    }));
  if (answer.value && answer.value->is_bool() && answer.value->as_bool()) return gate_reason(GateCode::Hidden);
  return reason;
}

DriverResult<Reason> WebAppDriver::actionability_gate(const UiaSelector& sel) { return gate(sel, false); }

DriverResult<Reason> WebAppDriver::typing_gate(const UiaSelector& sel) { return gate(sel, true); }

DriverResult<Reason> WebAppDriver::gate(const UiaSelector& sel, bool typing) {
  auto composed = [&] { return typing ? typing_readiness(sel) : pointer_readiness(sel); };
  if (sel.frame) return composed();
  auto loc = locator_of(sel);
  if (!loc) return composed();
  auto resolver = js_resolver(*loc);
  if (!resolver) return composed();

  const cdp::Tab page = VS_TRY(tab());
  cdp::EvalOptions opts;
  opts.await_promise = true;
  const std::string expression = gate_expression(*resolver, typing);
  // Each evaluation resolves the element afresh: one whose node the page
  // replaced while it was watched for movement is read again.
  const auto until = std::chrono::steady_clock::now() + kRedrawBudget;
  std::optional<std::string> answer;
  for (;;) {
    auto r = page.evaluate(expression, opts);
    if (!r) return err(web_err("actionability of " + bracketed(sel), r.error()));
    answer = r->value && r->value->is_string() ? std::optional<std::string>(r->value->as_string())
                                               : std::nullopt;
    if (answer != "redrawn") break;
    if (std::chrono::steady_clock::now() >= until) return gate_reason(GateCode::NotRendered);
    std::this_thread::sleep_for(kRedrawPause);
  }
  if (answer == "ok") return Reason{};
  if (answer == "missing") return gate_reason(GateCode::Missing);
  if (answer == "disabled") return gate_reason(GateCode::Disabled);
  if (answer == "unstable") return gate_reason(GateCode::Unstable);
  if (answer == "obscured") return gate_reason(GateCode::Obscured);
  if (answer == "hidden") return gate_reason(GateCode::Hidden);
  // A cell of a SAP WebGUI grid must not be scrolled natively by the gate.
  if (answer == "sap_grid") return composed();
  const std::string shown = answer ? "Some(" + debug_quote(*answer) + ")" : "None";
  return err(DriverError::browser("actionability of " + bracketed(sel) +
                                  ": unexpected gate answer " + shown));
}

DriverResult<std::optional<bool>> WebAppDriver::element_receives_events(const UiaSelector& sel) {
  using Out = std::optional<bool>;
  // Inside a frame the frame script hit-tests the target, in the frame and
  // on the page: covered, or without a box, it receives nothing. A target
  // the script refuses (gone, disabled, a frame not shown) gets no answer
  // here; the action itself names the refusal.
  if (sel.frame) {
    auto answer = frame_answer(*this, *sel.frame, "hit", json::Value());
    if (!answer) return err(std::move(answer).error());
    if (*answer == "receives") return Out(true);
    if (*answer == "obscured" || *answer == "no_box") return Out(false);
    return Out{};
  }
  auto loc = locator_of(sel);
  if (!loc) return err(no_locator_error(sel));
  const std::string script = receives_script();
  bool detached = false;
  auto answer = VS_TRY(with_element(
      *this, *loc, "hit-testing " + bracketed(sel),
      [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<cdp::RemoteObject, WebCause> {
        auto r = scroll_then_call(tab, el, script);
        if (r) return r;
        // Scrolling waits for a frame, in which the page may have drawn the
        // element again as a new node: that is no failure of the page.
        auto connected = call_on_element(tab, el, "function() { return this.isConnected; }");
        if (connected && connected->value && connected->value->is_bool() && !connected->value->as_bool()) {
          detached = true;
          return cdp::RemoteObject{};
        }
        return r;
      }));
  if (detached || (answer.value && answer.value->is_string() && answer.value->as_string() == "detached")) {
    target_detached_ = true;
    return Out{};
  }
  if (answer.value && answer.value->is_bool()) return Out(answer.value->as_bool());
  return Out{};
}

DriverResult<std::optional<std::string>> WebAppDriver::occluding_element(const UiaSelector& sel) {
  using Out = std::optional<std::string>;
  // Inside a frame: what the frame script's hit test meets instead of the
  // target, on the page over the frame or in the frame over the target.
  if (sel.frame) {
    auto answer = frame_answer(*this, *sel.frame, "occluder", json::Value());
    if (!answer) return err(std::move(answer).error());
    constexpr std::string_view kOccluder = "occluder:";
    if (answer->rfind(kOccluder, 0) != 0) return Out{};
    auto named = json::parse(std::string_view(*answer).substr(kOccluder.size()));
    if (named && named->is_string()) return Out(named->as_string());
    return Out{};
  }
  auto loc = locator_of(sel);
  if (!loc) return err(no_locator_error(sel));
  auto answer = VS_TRY(with_element(*this, *loc, "naming what covers " + bracketed(sel),
                                    [](const cdp::Tab& tab, const ElementHandle& el) {
                                      return call_on_element(tab, el, kOccluderScript);
                                    }));
  if (answer.value && answer.value->is_string()) return Out(answer.value->as_string());
  return Out{};
}

}  // namespace vs::web
