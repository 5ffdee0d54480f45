// Form controls whose state is not typed text: several options of a
// multi-select list, the options a choice list has selected (and choosing
// again exactly those a recording chose), the state of a checkbox, radio
// button or switch, and the files of a file input. Changes are read back,
// so a control that ignores them fails the step instead of passing
// silently.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "web/web_driver.h"
#include "web/web_internal.h"
#include "web/web_locate.h"
#include "web/web_pointer.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;

// Resolves every wanted name before changing anything, so a misspelt name
// leaves the control as it was; then makes exactly the named options
// selected and answers their texts, joined by U+001F.
constexpr std::string_view kMultiSelect = R"JS(function(wanted) {
  if (this.tagName !== 'SELECT') return 'not_a_select';
  if (!this.multiple) return 'not_multiple';
  const options = Array.from(this.options);
  const chosen = [];
  for (const raw of wanted) {
    const w = String(raw).trim();
    const option = options.find(o => o.value === w) ||
        options.find(o => o.textContent.trim() === w) ||
        options.find(o => o.textContent.trim().startsWith(w));
    if (!option) return 'no_option:' + w;
    chosen.push(option);
  }
  for (const o of options) o.selected = chosen.includes(o);
  this.dispatchEvent(new Event('input', { bubbles: true }));
  this.dispatchEvent(new Event('change', { bubbles: true }));
  return 'ok:' + Array.from(this.selectedOptions).map(o => o.textContent.trim()).join('\u001f');
})JS";

// The selected options of a native select as {value, text}; null for any
// other element. The text is the option's whole text, trimmed: the same
// text the options are chosen by.
constexpr std::string_view kSelectedOptions = R"JS(function() {
  if (this.tagName !== 'SELECT') return null;
  return Array.from(this.selectedOptions).map(o => ({ value: o.value, text: o.textContent.trim() }));
})JS";

// Chooses the options recording chose, each given as {value, text}. An
// option is the one whose value and trimmed text both match; where no
// option has the value any longer (keys renumbered), the one whose trimmed
// text matches. A value now worn by another text, or a text found only as
// a prefix, chooses nothing. Every option is found before anything
// changes; then exactly those are selected, the page is told, and the
// selection is read back.
constexpr std::string_view kChooseRecorded = R"JS(function(recorded) {
  if (this.tagName !== 'SELECT') return { answer: 'not_a_select' };
  const options = Array.from(this.options);
  const shown = o => o.textContent.trim();
  const chosen = [];
  for (const r of recorded) {
    const o = options.find(o => o.value === r.value && shown(o) === r.text) ||
        (options.some(o => o.value === r.value) ? undefined : options.find(o => shown(o) === r.text));
    if (!o) return { answer: 'no_option', value: r.value, text: r.text, options: options.map(shown) };
    chosen.push(o);
  }
  if (!this.multiple && chosen.length !== 1) return { answer: 'not_multiple' };
  if (this.multiple) {
    for (const o of options) o.selected = chosen.includes(o);
  } else {
    const d = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value');
    if (d && d.set) d.set.call(this, chosen[0].value); else this.value = chosen[0].value;
    if (this.selectedIndex !== chosen[0].index) chosen[0].selected = true;
  }
  this.dispatchEvent(new Event('input', { bubbles: true }));
  this.dispatchEvent(new Event('change', { bubbles: true }));
  const now = Array.from(this.selectedOptions);
  const took = now.length === chosen.length && chosen.every(o => now.includes(o));
  return { answer: took ? 'ok' : 'not_taken', options: now.map(shown) };
})JS";

// At most this many of a list's options are named in a message.
constexpr size_t kOptionsNamed = 30;

// The texts of a list's options for a message: each quoted, joined by
// ", ", the rest counted past the first `kOptionsNamed`.
std::string named_options(const json::Value* texts) {
  std::vector<std::string> named;
  size_t total = 0;
  if (texts && texts->is_array()) {
    for (const json::Value& t : texts->as_array()) {
      ++total;
      if (named.size() < kOptionsNamed)
        named.push_back("'" + (t.is_string() ? t.as_string() : std::string()) + "'");
    }
  }
  if (total == 0) return "no options";
  std::string out = join(named, ", ");
  if (total > named.size()) out += fmt(" and {} more", {std::to_string(total - named.size())});
  return out;
}

std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.get(key) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}

// Empties a file input that still holds files, telling the page as a
// person's clearing would.
constexpr std::string_view kClearFiles = R"JS(function() {
  if (!this.files || this.files.length === 0) return;
  this.value = '';
  this.dispatchEvent(new Event('input', { bubbles: true }));
  this.dispatchEvent(new Event('change', { bubbles: true }));
})JS";

std::string_view state_word(std::optional<bool> state) {
  if (!state) return "not a checkbox";
  return *state ? "checked" : "unchecked";
}

// The control as the checkbox texts name it: a target inside a frame by its
// frame, as every text of the frame road does.
std::string shown_control(const driver::UiaSelector& sel) {
  if (sel.frame) return fmt("the target inside iframe '{}'", {sel.frame->frame});
  return bracketed(sel);
}

// The checked state of the control, or none when it is no checkbox, radio
// button or switch. A control inside a frame is read by the frame script,
// by the same rule.
DriverResult<std::optional<bool>> checked_state(const WebAppDriver& d,
                                                const driver::UiaSelector& sel) {
  if (sel.frame) {
    auto answer = frame_act(d, *sel.frame, "checked", json::Value());
    if (!answer) return err(std::move(answer).error());
    if (*answer == "checked:true") return std::optional<bool>(true);
    if (*answer == "checked:false") return std::optional<bool>(false);
    if (*answer == "checked:none") return std::optional<bool>();
    return err(DriverError::browser(fmt("reading checked state inside iframe '{}' returned no answer ({})",
                                        {sel.frame->frame, debug_quote(*answer)})));
  }
  auto loc = require_locator(sel);
  if (!loc) return err(std::move(loc).error());
  auto r = with_element(
      d, *loc, "reading checked state of " + bracketed(sel),
      [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<json::Value, WebCause> {
        auto o = call_on_attached(tab, el, kCheckedStateFunction);
        if (!o) return err(std::move(o).error());
        return o->value.value_or(json::Value());
      });
  if (!r) return err(std::move(r).error());
  if (r->is_bool()) return std::optional<bool>(r->as_bool());
  return std::optional<bool>();
}

// The canonical absolute form of an upload path (symbolic links resolved;
// the file must exist), as text with invalid UTF-8 replaced.
DriverResult<std::string> canonical_upload(const std::string& path) {
  const std::string context = fmt("upload file '{}'", {lossy_utf8(path)});
  if (path.find('\0') != std::string::npos)
    return err(web_err(context, "file name contained an unexpected NUL byte"));
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return err(web_err(context, os_error_text(errno)));
  return lossy_utf8(buf);
}

}  // namespace

DriverResult<void> WebAppDriver::select_options(const driver::UiaSelector& sel,
                                                const std::vector<std::string>& names) {
  auto loc = require_locator(sel);
  if (!loc) return err(std::move(loc).error());
  const std::string shown = bracketed(sel);
  json::Array wanted;
  for (const auto& n : names) wanted.push_back(json::Value(n));
  auto r = with_element(
      *this, *loc, "selecting options in " + shown,
      [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<std::string, WebCause> {
        auto o = call_on_attached(tab, el, kMultiSelect, {json::Value(wanted)});
        if (!o) return err(std::move(o).error());
        return o->value && o->value->is_string() ? o->value->as_string() : std::string();
      });
  if (!r) return err(std::move(r).error());
  const std::string& answer = *r;
  if (answer == "not_a_select")
    return err(DriverError::browser(shown + " is not a <select>, so it has no options to select"));
  if (answer == "not_multiple")
    return err(DriverError::browser(shown +
                                    " does not allow multiple options - select one option instead"));
  if (answer.rfind("no_option:", 0) == 0)
    return err(DriverError::browser(
        fmt("no option matching '{}' in {} - the selection was left untouched",
            {std::string_view(answer).substr(10), shown})));
  if (answer.rfind("ok:", 0) == 0) {
    std::vector<std::string> selected;
    std::string_view rest = std::string_view(answer).substr(3);
    if (!rest.empty()) {
      for (;;) {
        const size_t sep = rest.find('\x1f');
        selected.emplace_back(rest.substr(0, sep));
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
      }
    }
    if (selected.size() == names.size()) return {};
    return err(DriverError::browser(
        fmt("selecting in {} did not take: asked for {} option(s), the control now has {} ({})",
            {shown, std::to_string(names.size()), std::to_string(selected.size()),
             join(selected, ", ")})));
  }
  return err(DriverError::browser(
      fmt("selecting options in {} returned no answer ({})", {shown, debug_quote(answer)})));
}

DriverResult<std::optional<std::vector<trace::ChosenOption>>> WebAppDriver::selected_options(
    const driver::UiaSelector& sel) {
  using Chosen = std::optional<std::vector<trace::ChosenOption>>;
  // A choice list inside a frame is chosen by the frame's own script, which
  // tells no options apart.
  if (sel.frame) return Chosen();
  cdp::ReadingScope reading;
  auto loc = require_locator(sel);
  if (!loc) return err(std::move(loc).error());
  auto r = with_element(
      *this, *loc, "reading the selected options of " + bracketed(sel),
      [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<json::Value, WebCause> {
        auto o = call_on_attached(tab, el, kSelectedOptions);
        if (!o) return err(std::move(o).error());
        return o->value.value_or(json::Value());
      });
  if (!r) return err(std::move(r).error());
  if (!r->is_array()) return Chosen();
  std::vector<trace::ChosenOption> out;
  for (const json::Value& o : r->as_array()) out.push_back({text_member(o, "value"), text_member(o, "text")});
  return Chosen(std::move(out));
}

DriverResult<void> WebAppDriver::choose_options(const driver::UiaSelector& sel,
                                                const std::vector<trace::ChosenOption>& options) {
  auto loc = require_locator(sel);
  if (!loc) return err(std::move(loc).error());
  const std::string shown = bracketed(sel);
  json::Array recorded;
  for (const trace::ChosenOption& o : options)
    recorded.push_back(json::Value(json::Object{{"text", json::Value(o.text)}, {"value", json::Value(o.value)}}));
  auto r = with_element(
      *this, *loc, "choosing in " + shown,
      [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<json::Value, WebCause> {
        auto o = call_on_attached(tab, el, kChooseRecorded, {json::Value(recorded)});
        if (!o) return err(std::move(o).error());
        return o->value.value_or(json::Value());
      });
  if (!r) return err(std::move(r).error());
  const std::string answer = text_member(*r, "answer");
  if (answer == "ok") return {};
  if (answer == "not_a_select")
    return err(DriverError::browser(shown + " is not a <select>, so it has no options to select"));
  if (answer == "not_multiple")
    return err(DriverError::browser(shown +
                                    " does not allow multiple options - select one option instead"));
  if (answer == "no_option") {
    const std::string value = text_member(*r, "value");
    const std::string text = text_member(*r, "text");
    const std::string option =
        value == text ? fmt("'{}'", {text}) : fmt("'{}' (value '{}')", {text, value});
    return err(DriverError::browser(
        fmt("the option {} chosen when the flow was recorded is not in {}; it holds {} - nothing "
            "was selected",
            {option, shown, named_options(r->get("options"))})));
  }
  if (answer == "not_taken")
    return err(DriverError::browser(fmt("choosing in {} did not take: the control now has {} selected",
                                        {shown, named_options(r->get("options"))})));
  return err(DriverError::browser(
      fmt("choosing in {} returned no answer ({})", {shown, debug_quote(json::write(*r))})));
}

DriverResult<bool> WebAppDriver::element_checked(const driver::UiaSelector& sel) {
  // Reads only: goes ahead of a screenshot still being rendered.
  cdp::ReadingScope reading;
  auto state = checked_state(*this, sel);
  if (!state) return err(std::move(state).error());
  // The interface answers a truth value; a control without a checked state
  // is an error rather than a silent "unchecked".
  if (!*state)
    return err(DriverError::browser(shown_control(sel) + " is not a checkbox, radio, or switch"));
  return **state;
}

DriverResult<void> WebAppDriver::set_checked(const driver::UiaSelector& sel, bool checked) {
  auto state = checked_state(*this, sel);
  if (!state) return err(std::move(state).error());
  const std::string shown = shown_control(sel);
  if (!*state)
    return err(DriverError::browser(
        shown + " is not a checkbox, radio, or switch, so it cannot be checked"));
  if (**state == checked) return {};
  if (sel.frame) {
    // A real click at the control's point on the page, as a framed click.
    if (auto clicked = invoke(sel); !clicked) return clicked;
  } else {
    auto loc = require_locator(sel);
    if (!loc) return err(std::move(loc).error());
    auto clicked =
        with_element(*this, *loc, "clicking " + shown,
                     [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<bool, WebCause> {
                       if (auto r = click_element(tab, el); !r) return err(std::move(r).error());
                       return true;
                     });
    if (!clicked) return err(std::move(clicked).error());
  }
  auto after = checked_state(*this, sel);
  if (!after) return err(std::move(after).error());
  if (*after == std::optional<bool>(checked)) return {};
  return err(DriverError::browser(fmt("{} did not become {}: it reads {}",
                                      {shown, state_word(checked), state_word(*after)})));
}

DriverResult<void> WebAppDriver::set_files(const driver::UiaSelector& sel,
                                           const std::vector<std::string>& paths) {
  json::Array files;
  for (const auto& p : paths) {
    auto c = canonical_upload(p);
    if (!c) return err(std::move(c).error());
    files.push_back(json::Value(std::move(c).value()));
  }
  auto loc = require_locator(sel);
  if (!loc) return err(std::move(loc).error());
  auto r =
      with_element(*this, *loc, "setting files on " + bracketed(sel),
                   [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<bool, WebCause> {
                     // Files set on a node the page has replaced would
                     // reach no form: such a node is looked up again.
                     if (auto attached = call_on_attached(tab, el, "function() {}"); !attached)
                       return err(std::move(attached).error());
                     json::Object p;
                     p["files"] = json::Value(files);
                     p["objectId"] = json::Value(el.object_id);
                     auto set = tab.call("DOM.setFileInputFiles", json::Value(std::move(p)));
                     if (!set) return err(std::move(set).error());
                     if (!files.empty()) return true;
                     // The browser keeps the old files for an empty
                     // list; emptying the input's value clears them.
                     auto cleared = call_on_element(tab, el, kClearFiles);
                     if (!cleared) return err(std::move(cleared).error());
                     return true;
                   });
  if (!r) return err(std::move(r).error());
  return {};
}

}  // namespace vs::web
