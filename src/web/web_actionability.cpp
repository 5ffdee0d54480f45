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

// How often a target caught without a box is read before it counts as not
// rendered, and the pause (about three frames) between two reads.
constexpr int kBoxReads = 3;
constexpr std::chrono::milliseconds kBoxRereadPause{50};

// The hit predicate: whether `hit` (what elementFromPoint found at the
// element's centre) would pass a click to `el`. Besides the element itself,
// its descendants and its ancestors, a styled checkbox or radio is reached
// through its own label (the browser's label association), unless the hit
// is interactive content inside that label, which keeps the click.
constexpr std::string_view kReceivesFunction = R"JS((el, hit) => {
  if (!hit) return false;
  if (hit === el || el.contains(hit) || hit.contains(el)) return true;
  const label = hit.closest ? hit.closest('label') : null;
  if (!label || !el.labels || !Array.prototype.includes.call(el.labels, label)) return false;
  const interactive = 'a[href], area[href], button, details, embed, iframe, select, textarea, ' +
      'audio[controls], video[controls], img[usemap], input:not([type=hidden])';
  for (let n = hit; n && n !== label; n = n.parentElement) {
    if (n.matches && n.matches(interactive)) return false;
  }
  return true;
})JS";

// The page-side gate, applied to the element's resolver expression.
std::string gate_expression(std::string_view resolver) {
  std::string s = "(async el => {\n";
  s += "  const receives = ";
  s += kReceivesFunction;
  s += R"JS(;
  if (el === null || el === undefined) return 'missing';
  if (el.disabled === true || el.getAttribute('aria-disabled') === 'true' ||
      (el.closest && el.closest('fieldset[disabled]'))) return 'disabled';
  if (document.querySelector('#webguiPage0, #webguiform0') && el.closest &&
      el.closest('[id$="-mrss-cont-none"]')) return 'sap_grid';
  const a = el.getBoundingClientRect();
  await new Promise(tick => setTimeout(tick, 60));
  const b = el.getBoundingClientRect();
  if (a.x !== b.x || a.y !== b.y || a.width !== b.width || a.height !== b.height)
    return 'unstable';
  if (typeof el.scrollIntoViewIfNeeded === 'function') el.scrollIntoViewIfNeeded();
  else el.scrollIntoView({ block: 'center', inline: 'center' });
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return 'obscured';
  const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
  return receives(el, hit) ? 'ok' : 'obscured';
})()JS";
  s += resolver;
  s += ")";
  return s;
}

std::string receives_script() {
  return "function() {\n  const receives = " + std::string(kReceivesFunction) + R"JS(;
  const r = this.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return false;
  return receives(this, document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
})JS";
}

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
  // failure: an element caught without layout, a reason to keep polling.
  // A box read while the target was being drawn again (its node replaced,
  // its list emptied and filled) is read again, the element looked up
  // afresh, a frame later: one redraw does not cost a whole poll.
  for (int read = 1;; ++read) {
    rect_lacked_box_ = false;
    auto r = driver::composed_actionability_gate(*this, sel);
    if (r || !rect_lacked_box_) return r;
    if (read == kBoxReads) return gate_reason(GateCode::NotRendered);
    std::this_thread::sleep_for(kBoxRereadPause);
  }
}

DriverResult<Reason> WebAppDriver::actionability_gate(const UiaSelector& sel) {
  if (sel.frame) return composed_readiness(sel);
  auto loc = locator_of(sel);
  if (!loc) return composed_readiness(sel);
  auto resolver = js_resolver(*loc);
  if (!resolver) return composed_readiness(sel);

  const cdp::Tab page = VS_TRY(tab());
  cdp::EvalOptions opts;
  opts.await_promise = true;
  auto r = page.evaluate(gate_expression(*resolver), opts);
  if (!r) return err(web_err("actionability of " + bracketed(sel), r.error()));
  const std::optional<std::string> answer = r->value && r->value->is_string()
                                                ? std::optional<std::string>(r->value->as_string())
                                                : std::nullopt;
  if (answer == "ok") return Reason{};
  if (answer == "missing") return gate_reason(GateCode::Missing);
  if (answer == "disabled") return gate_reason(GateCode::Disabled);
  if (answer == "unstable") return gate_reason(GateCode::Unstable);
  if (answer == "obscured") return gate_reason(GateCode::Obscured);
  // A cell of a SAP WebGUI grid must not be scrolled natively by the gate.
  if (answer == "sap_grid") return composed_readiness(sel);
  const std::string shown = answer ? "Some(" + debug_quote(*answer) + ")" : "None";
  return err(DriverError::browser("actionability of " + bracketed(sel) +
                                  ": unexpected gate answer " + shown));
}

DriverResult<std::optional<bool>> WebAppDriver::element_receives_events(const UiaSelector& sel) {
  using Out = std::optional<bool>;
  // Inside a frame the top-level document cannot tell.
  if (sel.frame) return Out{};
  auto loc = locator_of(sel);
  if (!loc) return err(no_locator_error(sel));
  const std::string script = receives_script();
  auto answer = VS_TRY(with_element(
      *this, *loc, "hit-testing " + bracketed(sel),
      [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<cdp::RemoteObject, WebCause> {
        return scroll_then_call(tab, el, script);
      }));
  if (answer.value && answer.value->is_bool()) return Out(answer.value->as_bool());
  return Out{};
}

DriverResult<std::optional<std::string>> WebAppDriver::occluding_element(const UiaSelector& sel) {
  using Out = std::optional<std::string>;
  if (sel.frame) return Out{};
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
