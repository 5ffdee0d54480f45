// Element state reads: visibility, enabled state, an attribute, a computed
// style property and the element's text. They change nothing on the page;
// their read rules are what assertions are judged against.
#include "base/format.h"
#include "driver/verdicts.h"
#include "web/web_driver.h"
#include "web/web_internal.h"
#include "web/web_locate.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;

// Visibility by the shared rule (kRenderedFunction): of the element the
// page function is called on, and of the element a page expression yields
// (none reads not visible).
const std::string& visible_function() {
  static const std::string f =
      "function() { return (" + std::string(kRenderedFunction) + ")(this); }";
  return f;
}
std::string visible_of(const std::string& element_expression) {
  return "((element) => !!element && (" + std::string(kRenderedFunction) + ")(element))(" +
         element_expression + ")";
}

constexpr std::string_view kEnabled = R"JS(function() {
  if (this.disabled === true) return false;
  if (this.getAttribute('aria-disabled') === 'true') return false;
  if (this.closest && this.closest('fieldset[disabled]')) return false;
  return true;
})JS";

constexpr std::string_view kAttribute = "function(n) { return this.getAttribute(n); }";

constexpr std::string_view kComputedStyle =
    "function(p) { return getComputedStyle(this).getPropertyValue(p).trim(); }";

// A select reads as it shows: the text of its selected option (of each,
// joined by ", ", in a list that allows several), not the value it sends.
constexpr std::string_view kText = R"JS(function() {
  const tag = this.tagName;
  if (tag === 'SELECT')
    return Array.from(this.selectedOptions).map(o => o.textContent.trim()).join(', ');
  if (tag === 'INPUT' || tag === 'TEXTAREA') return this.value;
  if (this.innerText !== undefined) return this.innerText;
  return this.textContent || '';
})JS";

// The element road: locate with the wait of `find`, run `fn` on the element
// with `args`, retry transport faults; the page's answer, or null.
DriverResult<json::Value> read_element(const WebAppDriver& d, const driver::UiaSelector& sel,
                                       const std::string& context, std::string_view fn,
                                       std::vector<json::Value> args = {}) {
  auto loc = require_locator(sel);
  if (!loc) return err(std::move(loc).error());
  auto r = with_element(
      d, *loc, context,
      [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<json::Value, WebCause> {
        auto o = call_on_element(tab, el, fn, args);
        if (!o) return err(std::move(o).error());
        return o->value.value_or(json::Value());
      });
  if (!r) return err(std::move(r).error());
  return std::move(r).value();
}

// The probe of a target inside a frame that is there: a target the probe
// does not find fails as the element road does, a missing or cross-origin
// frame with its `frame_miss` text.
DriverResult<driver::FrameProbe::Reached> framed_target(const WebAppDriver& d,
                                                        const driver::FrameQuery& frame) {
  auto probe = probe_frame_of(d, frame);
  if (!probe) return err(std::move(probe).error());
  if (auto* reached = std::get_if<driver::FrameProbe::Reached>(&probe->form)) {
    if (reached->present) return std::move(*reached);
    return err(
        DriverError::browser(fmt("the target was not found inside iframe '{}'", {frame.frame})));
  }
  return err(DriverError::browser(driver::frame_miss(frame.frame, *probe)));
}

}  // namespace

DriverResult<std::optional<bool>> WebAppDriver::element_visible(const driver::UiaSelector& sel) {
  // Reads only: goes ahead of a screenshot still being rendered.
  cdp::ReadingScope reading;
  // Inside a frame the probe tells, by the same rule; a target it does not
  // find fails as the element road does.
  if (sel.frame) {
    auto target = framed_target(*this, *sel.frame);
    if (!target) return err(std::move(target).error());
    return std::optional<bool>(target->visible);
  }
  auto loc = require_locator(sel);
  if (!loc) return err(std::move(loc).error());
  const std::string context = "reading visibility of " + bracketed(sel);
  if (auto resolver = js_resolver(*loc)) {
    auto tab = this->tab();
    if (!tab) return err(DriverError::browser("no page open: call launch first"));
    auto r = tab->evaluate(visible_of(*resolver));
    if (!r) return err(web_err(context, r.error()));
    if (r->value && r->value->is_bool()) return std::optional<bool>(r->value->as_bool());
    return err(DriverError::browser("visibility probe did not return a boolean"));
  }
  auto v = read_element(*this, sel, context, visible_function());
  if (!v) return err(std::move(v).error());
  return std::optional<bool>(v->is_bool() ? v->as_bool() : true);
}

DriverResult<bool> WebAppDriver::element_enabled(const driver::UiaSelector& sel) {
  // Reads only: goes ahead of a screenshot still being rendered.
  cdp::ReadingScope reading;
  if (sel.frame) {
    auto answer = frame_answer(*this, *sel.frame, "enabled", json::Value());
    if (!answer) return err(std::move(answer).error());
    // A disabled or read-only target refused by the frame script is not
    // enabled; every other refusal is an error.
    if (*answer == "disabled" || *answer == "readonly") return false;
    if (auto refused = frame_refusal(sel.frame->frame, *answer)) return err(std::move(*refused));
    return *answer == "enabled";
  }
  auto v = read_element(*this, sel, "reading enabled state of " + bracketed(sel), kEnabled);
  if (!v) return err(std::move(v).error());
  return v->is_bool() ? v->as_bool() : true;
}

DriverResult<std::optional<std::string>> WebAppDriver::element_attribute(
    const driver::UiaSelector& sel, std::string_view name) {
  // Reads only: goes ahead of a screenshot still being rendered.
  cdp::ReadingScope reading;
  auto v = read_element(*this, sel, fmt("reading attribute '{}' of {}", {name, bracketed(sel)}),
                        kAttribute, {json::Value(name)});
  if (!v) return err(std::move(v).error());
  if (v->is_string()) return std::optional<std::string>(v->as_string());
  return std::optional<std::string>();
}

DriverResult<std::string> WebAppDriver::element_computed_style(const driver::UiaSelector& sel,
                                                               std::string_view property) {
  // Reads only: goes ahead of a screenshot still being rendered.
  cdp::ReadingScope reading;
  auto v = read_element(*this, sel,
                        fmt("reading computed style '{}' of {}", {property, bracketed(sel)}),
                        kComputedStyle, {json::Value(property)});
  if (!v) return err(std::move(v).error());
  return v->is_string() ? v->as_string() : std::string();
}

DriverResult<std::string> WebAppDriver::read_text(const driver::UiaSelector& sel) {
  // Reads only: goes ahead of a screenshot still being rendered.
  cdp::ReadingScope reading;
  if (sel.frame) {
    auto target = framed_target(*this, *sel.frame);
    if (!target) return err(std::move(target).error());
    return std::move(target->text);
  }
  auto v = read_element(*this, sel, "reading text of " + bracketed(sel), kText);
  if (!v) return err(std::move(v).error());
  return v->is_string() ? v->as_string() : std::string();
}

}  // namespace vs::web
