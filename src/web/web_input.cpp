// Text entry and keys: typing into a field (or choosing an option of a
// native select by typing its name), clearing a field, pressing a key chord
// and typing into whatever has focus.
//
// Text reaches the page as real key events, because many applications only
// notice a field change from trusted keystrokes. SAP WebGUI fields commit
// their value only when the field is left, so they are clicked, typed,
// committed with Tab and focused again.
#include <thread>

#include "base/format.h"
#include "base/unicode.h"
#include "web/web_driver.h"
#include "web/web_internal.h"
#include "web/web_keys.h"
#include "web/web_locate.h"
#include "web/web_pointer.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;
using Millis = std::chrono::milliseconds;

// Chooses the option of a native select that `wanted` names (by value, then
// trimmed text, then trimmed-text prefix), or says what the element is.
constexpr std::string_view kSelectOrDetect = R"JS(function(wanted) {
  const tag = this && this.tagName;
  if ((tag === 'INPUT' || tag === 'TEXTAREA') && this.id !== 'ToolbarOkCode' &&
      document.querySelector('#webguiPage0, #webguiform0')) return 'sap_input';
  if (tag !== 'SELECT') {
    const type = tag === 'INPUT' ? String(this.type || '').toLowerCase() : '';
    if (tag === 'BUTTON' || ['submit', 'button', 'reset', 'image'].includes(type)) return 'no_text:a button';
    if (['checkbox', 'radio', 'file', 'hidden', 'range', 'color'].includes(type)) return 'no_text:a ' + type + ' input';
    if ((tag === 'INPUT' || tag === 'TEXTAREA') && this.readOnly) return 'no_text:read-only';
    return 'not_select';
  }
  const w = String(wanted).trim();
  const options = Array.from(this.options);
  const option = options.find(o => o.value === w) ||
      options.find(o => o.textContent.trim() === w) ||
      options.find(o => o.textContent.trim().startsWith(w));
  if (!option) return 'no_option:' + w;
  const d = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value');
  if (d && d.set) d.set.call(this, option.value); else this.value = option.value;
  this.dispatchEvent(new Event('input', { bubbles: true }));
  this.dispatchEvent(new Event('change', { bubbles: true }));
  return 'ok';
})JS";

constexpr std::string_view kFocus = "function() { this.focus(); }";

// Selects what the field holds, so that typing replaces it. A content-
// editable element gets its whole content selected the same way.
constexpr std::string_view kSelectExisting = R"JS(function() {
  if (typeof this.select === 'function') { this.select(); return; }
  if (this.isContentEditable) {
    const s = this.ownerDocument.getSelection();
    if (s) s.selectAllChildren(this);
  }
})JS";

constexpr std::string_view kClear = R"JS(function() {
  this.focus();
  if ('value' in this) {
    const proto = this.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype
                                              : HTMLInputElement.prototype;
    const d = Object.getOwnPropertyDescriptor(proto, 'value');
    if (d && d.set) d.set.call(this, ''); else this.value = '';
  } else {
    this.textContent = '';
  }
  this.dispatchEvent(new Event('input', { bubbles: true }));
  this.dispatchEvent(new Event('change', { bubbles: true }));
})JS";

// Whether the field reads empty after its selection was deleted.
constexpr std::string_view kIsEmpty = R"JS(function() {
  if ('value' in this) return this.value === '';
  return this.isContentEditable ? this.textContent === '' : true;
})JS";

// The answer of a page function as text; `fallback` for anything else.
std::string text_answer(const cdp::RemoteObject& o, std::string_view fallback) {
  if (o.value && o.value->is_string()) return o.value->as_string();
  return std::string(fallback);
}

// Runs `fn` on the element; the error is the client's.
Result<cdp::RemoteObject, WebCause> call_fn(const cdp::Tab& tab, const ElementHandle& el,
                                            std::string_view fn,
                                            const std::vector<json::Value>& args = {}) {
  return as_cause(call_on_element(tab, el, fn, args));
}

// An empty text empties the field. Its content is already selected,
// so a real Backspace deletes it; a field that still holds something then
// is emptied by script.
Result<bool, WebCause> empty_selected_field(const cdp::Tab& tab, const ElementHandle& el) {
  if (auto r = press_key_on(tab, "Backspace", 0); !r) return err(std::move(r).error());
  auto empty = call_fn(tab, el, kIsEmpty);
  if (!empty) return err(std::move(empty).error());
  if (empty->value && empty->value->is_bool() && empty->value->as_bool()) return true;
  auto cleared = call_fn(tab, el, kClear);
  if (!cleared) return err(std::move(cleared).error());
  return true;
}

// The refusal of typing into an element that takes no typed text: what
// was typed would go nowhere, and the field the flow means stays as it was.
DriverError takes_no_text(const std::string& shown, std::string_view what) {
  if (what == "read-only")
    return DriverError::input_injection(fmt("{} is read-only, so typing cannot change it; nothing was typed", {shown}));
  return DriverError::input_injection(fmt("{} is {}, which takes no typed text; nothing was typed", {shown, what}));
}

json::Value number_value_or_zero(const json::Value* v) {
  return v && v->is_number() ? json::Value(v->to_f64()) : json::Value(0.0);
}

}  // namespace

DriverResult<void> WebAppDriver::type_text(const driver::UiaSelector& sel, std::string_view text) {
  // A target inside an iframe: the frame script hands back the field's
  // page point, and real input goes there.
  if (sel.frame) {
    const driver::FrameQuery& frame = *sel.frame;
    auto answer = frame_act(*this, frame, "type", json::Value(text));
    if (!answer) return err(std::move(answer).error());
    if (answer->rfind("point:", 0) != 0) return {};
    auto point = json::parse(std::string_view(*answer).substr(6));
    if (!point) return err(DriverError::browser("reading the framed click point: " + point.error()));
    const double x = number_value_or_zero(point->get("x")).to_f64();
    const double y = number_value_or_zero(point->get("y")).to_f64();
    if (auto c = click_page_point(*this, x, y); !c) return c;
    auto kind = frame_act(*this, frame, "kind", json::Value());
    if (!kind) return err(std::move(kind).error());
    const std::string typed(text);
    if (*kind == "native_input:sap_webgui") {
      if (auto r = press_key("A", {driver::KeyMod::Ctrl}); !r) return r;
      if (auto r = press_key("Backspace", {}); !r) return r;
      if (auto r = retry_on_transport_fault(
              *this, [&](const cdp::Tab& tab) { return type_on(tab, typed); });
          !r)
        return err(web_err("typing into the framed SAP field", r.error()));
      if (auto r = press_key("Tab", {}); !r) return r;
      const auto started = std::chrono::steady_clock::now();
      for (;;) {
        auto value = frame_value(*this, frame);
        if (!value) return err(std::move(value).error());
        if (*value == typed) return {};
        if (std::chrono::steady_clock::now() - started >= std::chrono::seconds(2))
          return err(DriverError::browser(
              fmt("the field inside iframe '{}' accepted a different value after commit: "
                  "typed {}, field now reads {}",
                  {frame.frame, debug_quote(typed), debug_quote(*value)})));
        std::this_thread::sleep_for(Millis(200));
      }
    }
    if (auto r = frame_act(*this, frame, "select_all", json::Value()); !r)
      return err(std::move(r).error());
    if (typed.empty()) {
      // The selected content goes with a real Backspace; a field that
      // still holds something is emptied by the frame script.
      if (auto r = press_key("Backspace", {}); !r) return r;
      auto value = frame_value(*this, frame);
      if (!value) return err(std::move(value).error());
      if (!value->empty()) {
        if (auto r = frame_act(*this, frame, "clear", json::Value()); !r)
          return err(std::move(r).error());
      }
      return {};
    }
    if (auto r = retry_on_transport_fault(
            *this, [&](const cdp::Tab& tab) { return type_on(tab, typed); });
        !r)
      return err(web_err("typing into the framed field", r.error()));
    return {};
  }

  auto loc = require_locator(sel);
  if (!loc) return err(std::move(loc).error());
  const std::string shown = bracketed(sel);

  // 1. A native select chooses its option; a SAP WebGUI field is noticed.
  const std::string select_ctx = "selecting in " + shown;
  std::string answer;
  if (auto resolver = js_resolver(*loc)) {
    auto tab = this->tab();
    if (!tab) return no_page();
    std::string wanted;
    json::write_string(wanted, text);
    auto r = tab->evaluate(fmt("({}).call(({}), {})", {kSelectOrDetect, *resolver, wanted}));
    if (!r) return err(web_err(select_ctx, r.error()));
    answer = text_answer(*r, "not_select");
  } else {
    auto r = with_element(*this, *loc, select_ctx,
                          [&](const cdp::Tab& tab, const ElementHandle& el) {
                            return call_fn(tab, el, kSelectOrDetect, {json::Value(text)});
                          });
    if (!r) return err(std::move(r).error());
    answer = text_answer(*r, "not_select");
  }
  if (answer == "ok") return {};
  if (answer.rfind("no_text:", 0) == 0) return err(takes_no_text(shown, std::string_view(answer).substr(8)));
  if (answer.rfind("no_option:", 0) == 0)
    return err(DriverError::browser(
        fmt("no option matching '{}' in {} - the options are matched by value, then by visible "
            "text; nothing was selected",
            {std::string_view(answer).substr(10), shown})));
  const bool sap = answer == "sap_input";
  if (sap) {
    auto clicked =
        with_element(*this, *loc, "focusing the SAP editor",
                     [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<bool, WebCause> {
                       if (auto r = click_element(tab, el); !r) return err(std::move(r).error());
                       return true;
                     });
    if (!clicked) return err(std::move(clicked).error());
    if (auto s = scene(); !s) return err(std::move(s).error());
  }

  // 2. Focus (a real click), select what the field holds, type over it.
  const std::string typed(text);
  auto typed_in =
      with_element(*this, *loc, "typing into " + shown,
                   [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<bool, WebCause> {
                     if (sap) {
                       if (auto r = call_fn(tab, el, kFocus); !r) return err(std::move(r).error());
                     } else {
                       if (auto r = click_element(tab, el); !r) return err(std::move(r).error());
                     }
                     if (auto r = call_fn(tab, el, kSelectExisting); !r)
                       return err(std::move(r).error());
                     if (typed.empty()) return empty_selected_field(tab, el);
                     if (auto r = type_on(tab, typed); !r) return err(std::move(r).error());
                     return true;
                   });
  if (!typed_in) return err(std::move(typed_in).error());

  // 3. A SAP field commits when it is left: Tab, let the page settle, and
  // put the focus back.
  if (sap) {
    if (auto r = press_key("Tab", {}); !r) return r;
    if (auto s = scene(); !s) return err(std::move(s).error());
    auto refocused = with_element(*this, *loc, "restoring the edited SAP field's focus",
                                  [&](const cdp::Tab& tab, const ElementHandle& el) {
                                    return call_fn(tab, el, kFocus);
                                  });
    if (!refocused) return err(std::move(refocused).error());
  }
  return {};
}

DriverResult<void> WebAppDriver::clear_text(const driver::UiaSelector& sel) {
  if (sel.frame) {
    auto r = frame_act(*this, *sel.frame, "clear", json::Value());
    if (!r) return err(std::move(r).error());
    return {};
  }
  auto loc = require_locator(sel);
  if (!loc) return err(std::move(loc).error());
  auto r = with_element(*this, *loc, "clearing " + bracketed(sel),
                        [&](const cdp::Tab& tab, const ElementHandle& el) {
                          return call_fn(tab, el, kClear);
                        });
  if (!r) return err(std::move(r).error());
  return {};
}

DriverResult<void> WebAppDriver::press_key(std::string_view key,
                                           const std::vector<driver::KeyMod>& modifiers) {
  uint32_t bits = 0;
  for (driver::KeyMod m : modifiers) bits |= driver::key_mod_bit(m);
  const std::string name = key == "Space" || key == "Spacebar" ? " " : std::string(key);
  auto r = retry_on_transport_fault(
      *this, [&](const cdp::Tab& tab) { return press_key_on(tab, name, bits); });
  if (!r) return err(web_err(fmt("pressing key '{}'", {key}), r.error()));
  return {};
}

DriverResult<void> WebAppDriver::type_focused(std::string_view text) {
  auto tab = this->tab();
  if (!tab) return no_page();
  if (auto r = type_on(*tab, text); !r)
    return err(web_err("typing into the focused element", r.error()));
  return {};
}

}  // namespace vs::web
