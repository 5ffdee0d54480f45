// Text entry and keys: typing into a field (or choosing an option of a
// native select by typing its name), clearing a field, pressing a key chord
// and typing into whatever has focus.
//
// Text reaches the page as real key events, because many applications only
// notice a field change from trusted keystrokes. SAP WebGUI fields commit
// their value only when the field is left, so they are clicked, typed,
// committed with Tab and focused again. A date, time, month, week or
// datetime-local field given its ISO form is filled as a browser's form
// filling fills it, since key events reach only one of its parts. A field
// typed into is read back: typing fails, naming what the field holds, when
// it plainly does not hold the text. Typing into an element that is neither
// a field nor editable text, and whose click focused nothing that takes
// text, fails before any key is sent.
#include <thread>

#include "base/format.h"
#include "base/unicode.h"
#include "trace/leak_scan.h"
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

// Gives the field the focus unless it, or something inside it, has it.
constexpr std::string_view kFocusUnlessFocused = R"JS(function() {
  const a = document.activeElement;
  if (a !== this && !this.contains(a)) this.focus();
})JS";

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

// A date, time, month, week or datetime-local field given its value in the
// browser's own (ISO) form takes it as a browser's form filling gives it:
// written through the native value setter, which frameworks that track the
// value see change, then announced with bubbling input and change events.
// Key events cannot fill such a field: its parts take digits in the order
// of the user's locale. "filled" when the field took the text; "not_date"
// for any other element, "not_iso" (the field left as it was) for a text
// the browser does not read as a value of that type, which is then typed.
constexpr std::string_view kFillDateLike = R"JS(function(text) {
  const type = this.tagName === 'INPUT' ? String(this.type || '').toLowerCase() : '';
  if (!['date', 'time', 'month', 'week', 'datetime-local'].includes(type)) return 'not_date';
  const d = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
  const write = v => { if (d && d.set) d.set.call(this, v); else this.value = v; };
  this.focus();
  const before = this.value;
  write(text);
  if (this.value === '') { write(before); return 'not_iso'; }
  this.dispatchEvent(new Event('input', { bubbles: true }));
  this.dispatchEvent(new Event('change', { bubbles: true }));
  return 'filled';
})JS";

// Reads back what a field holds after `text` was typed into it: null when
// it holds the text, else { held, password }. The rule fails only a field
// that plainly did not take the text, and lets through what pages and
// browsers do to a typed text on its way in:
//   - a number field holds its value in the browser's own form: it must
//     hold some value, since the browser empties one it cannot read;
//   - so does a date, time, month, week or datetime-local field, typed
//     into in the order of the user's locale ("03152027" reads
//     "2027-03-15", "1:45 PM" reads "13:45"): it must hold a value in
//     which every digit typed, zeros aside, stands;
//   - white space is compared as a text's is (any kind of space, runs count
//     as one, none at either end): an e-mail field trims, a one-line field
//     drops line breaks;
//   - a maxlength cuts the text: the field holds its start, as long as the
//     limit allows; so does a field whose page moved the focus on to the
//     next field while the text was typed (one box per digit of a code);
//   - an input mask adds separators, a prefix or a suffix, or changes the
//     letter case ("5551234" reads "555-1234"): the letters and digits
//     typed stand in the field in their order;
//   - a token input takes the parts before a comma or semicolon as tokens:
//     the field holds the last part;
//   - a content-editable element holds the text among its content.
// An element that is none of these (a custom widget) cannot be read and is
// taken as holding the text; so is a field the page removed. The field is
// read again for up to two seconds, so a page that settles the value just
// after the keys is read once it has.
constexpr std::string_view kHoldsTyped = R"JS(async function(text) {
  const plain = s => String(s).replace(/[\s\u0085]+/g, ' ').trim();
  const letters = s => String(s).replace(/[^\p{L}\p{N}]+/gu, '').toLowerCase();
  const within = (held) => {
    const want = letters(text);
    return want !== '' && letters(held).includes(want);
  };
  const digitsIn = (held) => {
    const left = Array.from(String(held).replace(/[^1-9]/g, ''));
    for (const d of String(text).replace(/[^1-9]/g, '')) {
      const at = left.indexOf(d);
      if (at < 0) return false;
      left.splice(at, 1);
    }
    return true;
  };
  const reading = () => {
    if (!this.isConnected) return null;
    const tag = this.tagName;
    if (tag === 'INPUT' || tag === 'TEXTAREA') {
      const held = String(this.value);
      const type = tag === 'INPUT' ? String(this.type || '').toLowerCase() : '';
      if (type === 'number') return held !== '' ? null : held;
      if (['date', 'time', 'month', 'week', 'datetime-local'].includes(type))
        return held !== '' && digitsIn(held) ? null : held;
      if (plain(held) === plain(text)) return null;
      if (this.maxLength >= 0 && held.length >= this.maxLength && text.startsWith(held)) return null;
      if (held !== '' && text.startsWith(held) && document.activeElement !== this) return null;
      if (within(held)) return null;
      const cut = text.length - held.length;
      if (cut > 0 && text.endsWith(held) && /[,;]\s*$/.test(text.slice(0, cut))) return null;
      return held;
    }
    if (this.isContentEditable) {
      const held = String(this.innerText || this.textContent || '');
      if (plain(held).includes(plain(text)) || within(held)) return null;
      return held;
    }
    return null;
  };
  let held = reading();
  for (let waited = 0; held !== null && waited < 2000; waited += 100) {
    await new Promise(tick => setTimeout(tick, 100));
    held = reading();
  }
  if (held === null) return null;
  return { held: held, password: this.tagName === 'INPUT' && String(this.type).toLowerCase() === 'password' };
})JS";

// Whether the keys typed after the click on the target reach text: null
// when the target is a field that takes text (an input of a text-taking
// type, a textarea, a select, which chooses by keys) or editable content,
// or when the click put the focus on one (a widget whose own text control
// sits inside it, or opens beside it), also inside a shadow root or a
// same-origin frame; a frame the page cannot look into cannot be told, and
// passes. Otherwise the target's kind as failure texts name it, with its
// article ("a div", "an img", "a span[role=button]"). The focus may move a
// moment after the click, so it is read again for a short while.
constexpr std::string_view kTakesKeys = R"JS(async function() {
  const noText = ['submit', 'button', 'reset', 'image', 'checkbox', 'radio', 'file', 'hidden', 'range', 'color'];
  const takes = el => {
    if (!el || !el.tagName) return false;
    if (el.isContentEditable || (el.ownerDocument && el.ownerDocument.designMode === 'on')) return true;
    const tag = el.tagName;
    if (tag === 'SELECT') return true;
    if (tag === 'TEXTAREA') return !el.readOnly;
    if (tag === 'INPUT') return !noText.includes(String(el.type || '').toLowerCase()) && !el.readOnly;
    return false;
  };
  if (takes(this)) return null;
  const focused = () => {
    let a = this.ownerDocument.activeElement;
    for (let depth = 0; a && depth < 32; depth++) {
      if (a.shadowRoot && a.shadowRoot.activeElement) { a = a.shadowRoot.activeElement; continue; }
      if (a.tagName !== 'IFRAME' && a.tagName !== 'FRAME') break;
      let inner = null;
      try { inner = a.contentDocument; } catch (e) { inner = null; }
      if (!inner) return 'opaque';
      if (!inner.activeElement) break;
      a = inner.activeElement;
    }
    return a;
  };
  for (let waited = 0; ; waited += 50) {
    const f = focused();
    if (f === 'opaque' || takes(f)) return null;
    if (waited >= 500) break;
    await new Promise(tick => setTimeout(tick, 50));
  }
  const tag = String(this.tagName || '').toLowerCase();
  const role = this.getAttribute('role');
  const kind = role ? tag + '[role=' + role + ']' : tag;
  return (/^[aeiou]/.test(kind) ? 'an ' : 'a ') + kind;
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

json::Value number_value_or_zero(const json::Value* v) {
  return v && v->is_number() ? json::Value(v->to_f64()) : json::Value(0.0);
}

// Clicks the field as a person would to type into it, at the point the
// gate for typing found (`typing_point_function`): its centre when a
// click there reaches it, else another point of it that a click reaches,
// else its centre under a decoration of its own widget, which takes the
// click as it takes a person's; the field then gets the focus if the page
// did not give it. A field nothing reaches is clicked at its centre, as
// any click is.
Result<void, WebCause> click_to_type(const cdp::Tab& tab, const ElementHandle& el) {
  auto reach = scroll_then_call(tab, el, typing_point_function());
  if (!reach) return err(std::move(reach).error());
  std::optional<json::Value> point;
  if (reach->value && reach->value->is_string() && reach->value->as_string().starts_with("{")) {
    auto v = json::parse(reach->value->as_string());
    if (v && v->is_object()) point = std::move(v).value();
  }
  if (!point) return click_element(tab, el);
  const double x = number_value_or_zero(point->get("x")).to_f64();
  const double y = number_value_or_zero(point->get("y")).to_f64();
  if (auto r = as_cause(click_point(tab, Point{x, y})); !r) return r;
  const json::Value* decoration = point->get("decoration");
  if (decoration && decoration->is_bool() && decoration->as_bool()) {
    if (auto r = call_fn(tab, el, kFocusUnlessFocused); !r) return err(std::move(r).error());
  }
  return {};
}

// The refusal of choosing in an element that has no options and takes no
// text: nothing was chosen, and the element stays as it was.
DriverError offers_no_choice(const std::string& shown, std::string_view what) {
  if (what == "read-only")
    return DriverError::input_injection(fmt("{} is read-only, so nothing can be chosen in it; nothing was chosen", {shown}));
  return DriverError::input_injection(
      fmt("{} is {}, which offers no options to choose from; nothing was chosen", {shown, what}));
}

// The refusal of typing into an element that takes no typed text: what
// was typed would go nowhere, and the field the flow means stays as it was.
DriverError takes_no_text(const std::string& shown, std::string_view what) {
  if (what == "read-only")
    return DriverError::input_injection(fmt("{} is read-only, so typing cannot change it; nothing was typed", {shown}));
  return DriverError::input_injection(fmt("{} is {}, which takes no typed text; nothing was typed", {shown, what}));
}

// The refusal of typing into an element that is neither a field nor
// editable text, whose click put the focus on nothing that takes text
// either: the keys would go nowhere. `kind` names the element with its
// article ("a div").
DriverError not_a_field(const std::string& shown, std::string_view kind, bool choosing) {
  if (choosing)
    return DriverError::input_injection(
        fmt("{} is {}, not a list or a field, so nothing can be chosen in it; nothing was chosen", {shown, kind}));
  return DriverError::input_injection(
      fmt("{} is {}, not a field or editable text, so typing cannot change it; nothing was typed", {shown, kind}));
}

// Whether a typed text can be read back from its field: a tab moves the
// focus on, and a line break may submit the form, so what follows one
// lands elsewhere.
bool read_back_after(std::string_view typed) {
  return !typed.empty() && typed.find_first_of("\t\r\n") == std::string_view::npos;
}

// The refusal of a typing step whose field does not hold what was typed,
// naming what it holds. What a password field holds and what was typed
// into it, and both where the typed text holds one of the run's secrets,
// are shown masked: a part of a secret is as secret as the whole. An empty
// field is shown as it is; it holds nothing to hide.
DriverError not_taken(const std::string& shown, std::string_view typed, const json::Value& answer,
                      const trace::SecretSet* secrets, bool choosing) {
  const json::Value* held_v = answer.get("held");
  const json::Value* password = answer.get("password");
  const std::string held = held_v && held_v->is_string() ? held_v->as_string() : std::string();
  const bool secret = (password && password->is_bool() && password->as_bool()) ||
                      (secrets && secrets->occurs_in(typed));
  const std::string mask(trace::SecretSet::kMask);
  std::string held_text = secret && !held.empty() ? mask : debug_quote(truncate_chars(held, 200));
  const std::string typed_text = secret ? mask : debug_quote(typed);
  if (secrets) secrets->scrub_in_place(held_text);
  return DriverError::input_injection(fmt(choosing ? "{} holds {} after {} was chosen in it"
                                                  : "{} holds {} after {} was typed into it",
                                         {shown, held_text, typed_text}));
}

}  // namespace

DriverResult<void> WebAppDriver::type_text(const driver::UiaSelector& sel, std::string_view text) {
  return enter_text(sel, text, false);
}

DriverResult<void> WebAppDriver::choose_text(const driver::UiaSelector& sel, std::string_view text) {
  return enter_text(sel, text, true);
}

DriverResult<void> WebAppDriver::enter_text(const driver::UiaSelector& sel, std::string_view text, bool choosing) {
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
                            return call_on_attached(tab, el, kSelectOrDetect, {json::Value(text)});
                          });
    if (!r) return err(std::move(r).error());
    answer = text_answer(*r, "not_select");
  }
  if (answer == "ok") return {};
  if (answer.rfind("no_text:", 0) == 0) {
    const std::string_view what = std::string_view(answer).substr(8);
    return err(choosing ? offers_no_choice(shown, what) : takes_no_text(shown, what));
  }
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

  // 2. Focus (a real click), select what the field holds, type over it;
  // a date-like field given its ISO form is filled instead. Then read the
  // field back: a field that does not hold what was typed fails the step.
  // A SAP field is left to the server, which writes the value in its own
  // form when the field is committed. A field the page drew again after its
  // lookup is looked up again while nothing has been sent to it (up to and
  // with the click's scroll); once the click or a key has gone out, it is
  // not.
  const std::string typed(text);
  std::optional<json::Value> refused;
  std::optional<std::string> no_field;
  auto typed_in =
      with_element(*this, *loc, "typing into " + shown,
                   [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<bool, WebCause> {
                     refused.reset();
                     no_field.reset();
                     bool filled = false;
                     if (sap) {
                       if (auto r = call_on_attached(tab, el, kFocus); !r) return err(std::move(r).error());
                     } else if (!typed.empty()) {
                       auto r = call_on_attached(tab, el, kFillDateLike, {json::Value(typed)});
                       if (!r) return err(std::move(r).error());
                       filled = text_answer(*r, "") == "filled";
                     }
                     if (!sap && !filled) {
                       if (auto r = click_to_type(tab, el); !r) return err(std::move(r).error());
                       // Keys that would reach no text are not sent.
                       auto takes = call_on_element(tab, el, kTakesKeys, {}, true, true);
                       if (!takes) return err(WebCause(std::move(takes).error()));
                       if (takes->value && takes->value->is_string()) {
                         no_field = takes->value->as_string();
                         return true;
                       }
                     }
                     if (!filled) {
                       if (auto r = call_fn(tab, el, kSelectExisting); !r)
                         return err(std::move(r).error());
                       if (typed.empty()) return empty_selected_field(tab, el);
                       if (auto r = type_on(tab, typed); !r) return err(std::move(r).error());
                     }
                     if (sap || !read_back_after(typed)) return true;
                     // A reading that fails (the page went on to another
                     // document) cannot tell, and is no failure of typing.
                     auto holds = call_on_element(tab, el, kHoldsTyped, {json::Value(typed)}, true, true);
                     if (holds && holds->value && holds->value->is_object()) refused = *holds->value;
                     return true;
                   });
  if (!typed_in) return err(std::move(typed_in).error());
  if (no_field) return err(not_a_field(shown, *no_field, choosing));
  if (refused) return err(not_taken(shown, typed, *refused, options_.secrets.get(), choosing));

  // 3. A SAP field commits when it is left: Tab, let the page settle, and
  // put the focus back.
  if (sap) {
    if (auto r = press_key("Tab", {}); !r) return r;
    if (auto s = scene(); !s) return err(std::move(s).error());
    auto refocused = with_element(*this, *loc, "restoring the edited SAP field's focus",
                                  [&](const cdp::Tab& tab, const ElementHandle& el) {
                                    return call_on_attached(tab, el, kFocus);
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
                          return call_on_attached(tab, el, kClear);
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
