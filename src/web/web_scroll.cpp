// The scroll operation of the web driver: the page or one element to its
// top or bottom, to a pixel offset, or into view. Every road reads the
// position back, so a scroll step never passes on the strength of the
// scroll call alone.
#include <cmath>

#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "web/web_driver.h"
#include "web/web_internal.h"
#include "web/web_locate.h"
#include "web/web_pointer.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;
using driver::ScrollTarget;
using driver::UiaSelector;

std::string text_or_empty(const cdp::RemoteObject& ro) {
  return ro.value && ro.value->is_string() ? ro.value->as_string() : std::string();
}

bool is_true(const cdp::RemoteObject& ro) {
  return ro.value && ro.value->is_bool() && ro.value->as_bool();
}

// Scrolls to a pixel offset and answers 'not_scrollable', 'clamped:' + the
// largest offset, or 'at:' + where it stopped. Refusals come before any
// movement. `el` is the element, or the page's scrolling element; the body
// stands for the scrolling element (in standards mode its own scrollTop is
// inert). Instant, so a smooth-scrolling container is not read mid-way.
constexpr std::string_view kOffsetBody = R"JS(
    if (el === el.ownerDocument.body && el.ownerDocument.scrollingElement)
      el = el.ownerDocument.scrollingElement;
    if (el.scrollHeight <= el.clientHeight) return 'not_scrollable';
    const max = el.scrollHeight - el.clientHeight;
    if (px > max) return 'clamped:' + max;
    el.scrollTo({ top: px, behavior: 'instant' });
    return 'at:' + el.scrollTop;
)JS";

std::string element_offset_script() {
  return "function(px) {\n    let el = this;" + std::string(kOffsetBody) + "}";
}

std::string page_offset_script(uint32_t px) {
  return "((px) => {\n    let el = document.scrollingElement || document.documentElement;" +
         std::string(kOffsetBody) + "})(" + std::to_string(px) + ")";
}

// Sets the element's scrollTop to an edge and answers whether it is there
// (within 2 pixels). The body stands for the scrolling element, as above.
constexpr std::string_view kEdgeScript = R"JS(function(bottom) {
  let el = this;
  if (el === el.ownerDocument.body && el.ownerDocument.scrollingElement)
    el = el.ownerDocument.scrollingElement;
  el.scrollTop = bottom ? el.scrollHeight : 0;
  return bottom ? el.scrollTop + el.clientHeight >= el.scrollHeight - 2 : el.scrollTop <= 2;
})JS";

// Whether any part of the element's box lies inside the viewport.
constexpr std::string_view kInViewportScript = R"JS(function() {
  const r = this.getBoundingClientRect();
  const vw = window.innerWidth || document.documentElement.clientWidth;
  const vh = window.innerHeight || document.documentElement.clientHeight;
  return r.bottom > 0 && r.right > 0 && r.top < vh && r.left < vw;
})JS";

// The reached position of an "at:" answer, if it is a number.
std::optional<double> reached(std::string_view answer) {
  constexpr std::string_view kAt = "at:";
  if (answer.rfind(kAt, 0) != 0) return std::nullopt;
  return parse_f64(answer.substr(kAt.size()));
}

// Maps the answer of an offset scroll; `who` names what was scrolled.
DriverResult<void> offset_outcome(std::string_view who, uint32_t px, const std::string& answer) {
  const std::string want = std::to_string(px);
  if (answer == "not_scrollable")
    return err(DriverError::browser(
        fmt("{} is not a scroll container (its content fits), so scrolling it to {}px would pass "
            "without moving anything",
            {who, want})));
  constexpr std::string_view kClamped = "clamped:";
  if (answer.rfind(kClamped, 0) == 0)
    return err(DriverError::browser(fmt("{} cannot scroll to {}px - it stops at {}px",
                                        {who, want, answer.substr(kClamped.size())})));
  if (auto at = reached(answer)) {
    if (std::fabs(*at - static_cast<double>(px)) <= 1.0) return {};
    return err(DriverError::browser(
        fmt("{} did not scroll to {}px - it is at {}px", {who, want, format_f64_display(*at)})));
  }
  return err(DriverError::browser(
      fmt("scrolling {} returned no answer ({})", {who, debug_quote(answer)})));
}

DriverResult<void> scroll_page(const WebAppDriver& driver, ScrollTarget to) {
  const cdp::Tab tab = VS_TRY(driver.tab());
  if (to.kind == ScrollTarget::Kind::ToPx) {
    auto r = tab.evaluate(page_offset_script(to.px));
    if (!r) return err(web_err("scrolling the page", r.error()));
    return offset_outcome("the page", to.px, text_or_empty(*r));
  }
  if (to.kind == ScrollTarget::Kind::IntoView)
    return err(DriverError::browser(
        "scrolling into view needs a target element, and this scroll names none"));
  const bool bottom = to.kind == ScrollTarget::Kind::Bottom;
  std::string expr =
      "(() => {\n"
      "  const el = document.scrollingElement || document.documentElement;\n";
  expr += bottom ? "  el.scrollTop = el.scrollHeight;\n" : "  el.scrollTop = 0;\n";
  expr +=
      "  const atBottom = el.scrollTop + el.clientHeight >= el.scrollHeight - 2;\n"
      "  const atTop = el.scrollTop <= 2;\n";
  expr += bottom ? "  return atBottom;\n})()" : "  return atTop;\n})()";
  auto r = tab.evaluate(expr);
  if (!r) return err(web_err("scrolling the page", r.error()));
  if (!is_true(*r)) return err(DriverError::browser("the page did not reach the requested edge"));
  return {};
}

DriverResult<void> scroll_framed_offset(const WebAppDriver& driver, const driver::FrameQuery& frame,
                                        uint32_t px) {
  const std::string answer =
      VS_TRY(frame_act(driver, frame, "scroll", json::Value(static_cast<uint64_t>(px))));
  auto at = reached(answer);
  if (!at)
    return err(DriverError::browser(fmt("scrolling inside iframe '{}' returned no answer ({})",
                                        {frame.frame, debug_quote(answer)})));
  if (std::fabs(*at - static_cast<double>(px)) > 1.0)
    return err(DriverError::browser(
        fmt("the target inside iframe '{}' did not scroll to {}px - it is at {}px",
            {frame.frame, std::to_string(px), format_f64_display(*at)})));
  return {};
}

}  // namespace

DriverResult<void> WebAppDriver::scroll(const UiaSelector* target, ScrollTarget to) {
  if (!target) return scroll_page(*this, to);
  const UiaSelector& sel = *target;
  if (to.kind == ScrollTarget::Kind::ToPx && sel.frame)
    return scroll_framed_offset(*this, *sel.frame, to.px);

  auto loc = locator_of(sel);
  if (!loc) return err(no_locator_error(sel));

  switch (to.kind) {
    case ScrollTarget::Kind::ToPx: {
      const std::string script = element_offset_script();
      auto answer = VS_TRY(with_element(
          *this, *loc, fmt("scrolling {} to {}px", {bracketed(sel), std::to_string(to.px)}),
          [&](const cdp::Tab& tab, const ElementHandle& el) {
            return call_on_element(tab, el, script, {json::Value(static_cast<uint64_t>(to.px))});
          }));
      return offset_outcome(bracketed(sel), to.px, text_or_empty(answer));
    }
    case ScrollTarget::Kind::Top:
    case ScrollTarget::Kind::Bottom: {
      const bool bottom = to.kind == ScrollTarget::Kind::Bottom;
      const std::string_view edge = bottom ? "bottom" : "top";
      auto answer =
          VS_TRY(with_element(*this, *loc, fmt("scrolling {} to the {}", {bracketed(sel), edge}),
                              [&](const cdp::Tab& tab, const ElementHandle& el) {
                                return call_on_element(tab, el, kEdgeScript, {json::Value(bottom)});
                              }));
      if (!is_true(answer))
        return err(DriverError::browser(fmt("{} did not reach the {}", {bracketed(sel), edge})));
      return {};
    }
    case ScrollTarget::Kind::IntoView:
      break;
  }

  const cdp::Tab page = VS_TRY(tab());
  auto surface = page.evaluate("!!document.querySelector('#webguiPage0, #webguiform0')");
  if (!surface) return err(web_err("checking the scroll surface", surface.error()));
  const bool sap_webgui = is_true(*surface);
  // On a SAP WebGUI page the inventory is taken around the scroll, as the
  // page's own scripts settle the grid while it is read.
  if (sap_webgui) VS_TRY_VOID(scene());
  auto scrolled =
      with_element(*this, *loc, "scrolling the target",
                   [](const cdp::Tab& tab, const ElementHandle& el) -> Result<bool, WebCause> {
                     if (auto r = scroll_element_into_view(tab, el); !r)
                       return err(std::move(r).error());
                     return true;
                   });
  if (!scrolled) return err(std::move(scrolled).error());
  if (sap_webgui) VS_TRY_VOID(scene());
  auto visible = VS_TRY(with_element(*this, *loc, "scrolling " + bracketed(sel) + " into view",
                                     [](const cdp::Tab& tab, const ElementHandle& el) {
                                       return call_on_element(tab, el, kInViewportScript);
                                     }));
  if (!is_true(visible))
    return err(DriverError::browser(bracketed(sel) + " is not in the viewport after scrolling"));
  return {};
}

}  // namespace vs::web
