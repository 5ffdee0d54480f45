// Targets inside same-origin iframes. Page script in the top-level document
// walks into the chosen frame's contentDocument: the action script performs
// one operation on the target (or, for clicks and typing, hands back a
// page-absolute point for real input events), the probe script reports
// whether the target is there, whether it is seen and what it reads. A
// cross-origin frame is reported as such, never passed silently; a frame
// that is not rendered is refused for actions. Each evaluation is bounded
// to 30 s and retried on transport faults.
#include "base/format.h"
#include "driver/verdicts.h"
#include "web/web_driver.h"
#include "web/web_internal.h"
#include "web/web_locate.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;

// The limit is handed over inside the retried lambda, so it bounds one attempt; an evaluation that
// is retried may take longer in total.
constexpr auto kFrameEvalLimit = std::chrono::seconds(30);

// Shared by both scripts: picks the frame element for the designator, or
// answers the names of the frames present. `nameOf` is the first non-empty
// of title, name, id and aria-label. `want` is the wanted text without soft
// hyphens, trimmed.
constexpr std::string_view kFrameChooser = R"JS(
  var frames = Array.prototype.slice.call(document.querySelectorAll('iframe, frame'));
  var nameOf = function(f) {
    return f.getAttribute('title') || f.getAttribute('name') || f.getAttribute('id') ||
      f.getAttribute('aria-label') || '';
  };
  var frame = null;
  if (designator.indexOf('css:') === 0) {
    var el = null;
    try { el = document.querySelector(designator.slice(4)); } catch (e) { el = null; }
    if (el && (el.tagName === 'IFRAME' || el.tagName === 'FRAME')) frame = el;
  } else {
    var exact = frames.filter(function(f) { return nameOf(f) === designator; });
    if (exact.length) frame = exact[0];
    else {
      var partial = frames.filter(function(f) { return nameOf(f).indexOf(designator) >= 0; });
      if (partial.length === 1) frame = partial[0];
    }
  }
  if (!frame) return 'no_frame:' + JSON.stringify(frames.map(nameOf).filter(function(n) {
    return n; }));
  var norm = function(s) { return String(s == null ? '' : s).replace(/\u00ad/g, '').trim(); };
  var firstLabel = function(c) {
    return c.labels && c.labels.length ? c.labels[0].textContent : null;
  };
  var want = (css === null || css === '') && (id === null || id === '') && text !== null ?
    norm(text) : null;
)JS";

// function(FRAME, CSS, ID, TEXT, OP, ARG)
constexpr std::string_view kFrameActBody = R"JS(
  if (typeof frame.checkVisibility === 'function' && !frame.checkVisibility()) return 'frame_hidden';
  var doc = null;
  try { doc = frame.contentDocument; } catch (e) { doc = null; }
  if (!doc) return 'cross_origin';
  var win = doc.defaultView || window;
  var target = null;
  if (css !== null && css !== '') {
    try { target = doc.querySelector(css); } catch (e) { target = null; }
  } else if (id !== null && id !== '') {
    target = doc.getElementById(id);
  } else if (text !== null && text !== '') {
    var controls = Array.prototype.slice.call(doc.querySelectorAll('input, select, textarea'));
    target = controls.find(function(c) {
      var l = firstLabel(c);
      return (l !== null && norm(l) === want) || norm(c.getAttribute('aria-label')) === want ||
        norm(c.getAttribute('placeholder')) === want;
    }) || null;
    if (!target && doc.body) {
      // The innermost element of the body whose whole text is the wanted
      // text (an outer wrapper or the page title would read the same).
      var all = [doc.body].concat(Array.prototype.slice.call(doc.body.querySelectorAll('*')));
      var equal = all.filter(function(e) { return norm(e.textContent) === want; });
      target = equal.find(function(e) {
        return !equal.some(function(o) { return o !== e && e.contains(o); });
      }) || null;
    }
  }
  if (!target) return 'no_element';
  var tag = target.tagName;
  if (op === 'kind') {
    var sap = ['#webguiPage0', '#webguiform0', '[id^="webgui"]', '#Cua2Fiori2Toolbar', '.urMnu',
      '.lsPOMNContainer', '[id^="ARIA_"]', '[id*="SAPGUI"]'].some(function(s) {
        return !!doc.querySelector(s); });
    var popup = !!target.closest('[id^="NSH"], [id*="SHLP"], [id*="F4Help"], [class*="shlp"]');
    return ((tag === 'INPUT' || tag === 'TEXTAREA') ? 'native_input' : 'other') + ':' +
      (sap && !popup ? 'sap_webgui' : 'generic');
  }
  if (op === 'value') {
    var v = (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') ? target.value :
      (target.innerText !== undefined ? target.innerText : target.textContent);
    return 'value:' + JSON.stringify(String(v == null ? '' : v));
  }
  if (op === 'checked') {
    var state = checkedState.call(target);
    return 'checked:' + (state === true ? 'true' : state === false ? 'false' : 'none');
  }
  if (op === 'scroll') {
    var box = (target === doc.body && doc.scrollingElement) ? doc.scrollingElement : target;
    if (box.scrollHeight <= box.clientHeight) return 'not_scrollable';
    var max = box.scrollHeight - box.clientHeight;
    if (arg > max) return 'clamped:' + max;
    box.scrollTo({ top: arg, behavior: 'instant' });
    return 'at:' + box.scrollTop;
  }
  if (op === 'enabled') return (target.disabled === true || target.readOnly === true) ?
    'not_enabled' : 'enabled';
  if (target.disabled === true) return 'disabled';
  if (target.readOnly === true) return 'readonly';
  if (op === 'click' || op === 'hit' || op === 'occluder' ||
      (op === 'type' && (tag === 'INPUT' || tag === 'TEXTAREA'))) {
    // Bring the target into view in its frame and the frame into view in
    // the page, then measure. Inside the frame element, its content starts
    // after its border and padding.
    frame.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    target.scrollIntoView({ block: 'center', inline: 'center' });
    var f = frame.getBoundingClientRect();
    var e = target.getBoundingClientRect();
    if (e.width === 0 || e.height === 0) return 'no_box';
    var fs = window.getComputedStyle(frame);
    var innerX = e.left + e.width / 2, innerY = e.top + e.height / 2;
    var x = f.left + frame.clientLeft + (parseFloat(fs.paddingLeft) || 0) + innerX;
    var y = f.top + frame.clientTop + (parseFloat(fs.paddingTop) || 0) + innerY;
    // A click there must land on the target: nothing in the frame covers
    // it (by the hit rule of the top-level document: a styled box through
    // its own label counts), and the frame itself is what the page shows at
    // that point. "hit" answers just that, "occluder" names the cover.
    var inner = doc.elementFromPoint(innerX, innerY);
    var outer = document.elementFromPoint(x, y);
    var reached = receives(target, inner) && outer === frame;
    if (op === 'hit') return reached ? 'receives' : 'obscured';
    if (op === 'occluder') {
      // What would take the click: a node of the page over the frame, else
      // the node of the frame over the target.
      var t = reached ? null : outer !== frame ? outer : inner;
      if (!t) return 'occluder:null';
      var name = t.tagName.toLowerCase();
      if (t.id) name += '#' + t.id;
      else {
        var cls = Array.prototype.slice.call(t.classList, 0, 2).join('.');
        var words = (t.textContent || '').trim().slice(0, 40);
        if (cls) name += '.' + cls;
        else if (words) name += ' reading "' + words + '"';
      }
      return 'occluder:' + JSON.stringify(name);
    }
    if (!reached) return 'obscured';
    return 'point:' + JSON.stringify({ x: x, y: y });
  }
  if (op === 'select_all') {
    if (typeof target.select === 'function') target.select();
    return 'ok';
  }
  if (!('value' in target)) return 'no_value';
  var next = op === 'clear' ? '' : String(arg);
  var proto = tag === 'TEXTAREA' ? win.HTMLTextAreaElement.prototype :
    tag === 'SELECT' ? win.HTMLSelectElement.prototype :
    tag === 'INPUT' ? win.HTMLInputElement.prototype : null;
  var desc = proto ? Object.getOwnPropertyDescriptor(proto, 'value') : null;
  if (desc && desc.set) desc.set.call(target, next); else target.value = next;
  target.dispatchEvent(new win.Event('input', { bubbles: true }));
  target.dispatchEvent(new win.Event('change', { bubbles: true }));
  var now = String(target.value == null ? '' : target.value);
  return now === next ? 'ok' : 'took:' + now;
})JS";

// function(FRAME, CSS, ID, TEXT)
constexpr std::string_view kFrameProbeBody = R"JS(
  var doc = null;
  try { doc = frame.contentDocument; } catch (e) { doc = null; }
  if (!doc) return 'cross_origin';
  var target = null;
  if (css !== null && css !== '') {
    try { target = doc.querySelector(css); } catch (e) { target = null; }
  } else if (id !== null && id !== '') {
    try { target = doc.getElementById(id); } catch (e) { target = null; }
  } else if (text !== null && text !== '') {
    var controls = Array.prototype.slice.call(doc.querySelectorAll('input, textarea, select'));
    target = controls.find(function(c) {
      var l = firstLabel(c);
      return (l !== null && norm(l) === want) || norm(c.getAttribute('aria-label')) === want ||
        norm(c.getAttribute('placeholder')) === want || norm(c.getAttribute('name')) === want;
    }) || null;
    if (!target && doc.body) {
      var all = [doc.body].concat(Array.prototype.slice.call(doc.body.querySelectorAll('*')));
      target = all.find(function(e) {
        if (norm(e.textContent).indexOf(want) < 0) return false;
        return !Array.prototype.some.call(e.children, function(c) {
          return norm(c.textContent).indexOf(want) >= 0; });
      }) || null;
    }
  }
  if (!target) return 'ok:' + JSON.stringify({ present: false, text: '', visible: false });
  var tag = target.tagName;
  var t = tag === 'SELECT' ? Array.prototype.map.call(target.selectedOptions, function(o) {
      return o.textContent.trim(); }).join(', ') :
    (tag === 'INPUT' || tag === 'TEXTAREA') ? target.value :
    (target.innerText !== undefined ? target.innerText : target.textContent);
  // Seen only when the frame is rendered in the page and the target in it.
  var visible = rendered(frame) && rendered(target);
  return 'ok:' + JSON.stringify({ present: true, text: String(t == null ? '' : t),
    visible: visible });
})JS";

// Builds one function from two halves that don't stand alone: the chooser leaves the function open
// and the body brings the closing brace. The chooser reads `designator`, `css`, `id` and `text` by
// name, so `params` must declare them under those names. In return it leaves `frame`, `norm`,
// `firstLabel` and `want` in scope for the body, which is why it has to come first.
std::string frame_script(std::string_view params, std::string_view body) {
  return "function(" + std::string(params) + ") {" + std::string(kFrameChooser) + std::string(body);
}

// Evaluates a frame script with the 30 s bound under the driver's retry
// loop; the answer text (a non-text value reads as empty).
DriverResult<std::string> eval_framed(const WebAppDriver& driver, const std::string& expression,
                                      std::string_view context) {
  auto answer = retry_transport_faults([&]() -> Result<std::string, WebCause> {
    // The tab is asked for inside the lambda, so a retry works with the tab the driver has at that
    // moment and not with one kept from the failed attempt.
    auto tab = driver.tab();
    if (!tab) return err(WebCause(tab.error()));
    auto r = with_cdp_timeout_after(*tab, expression, kFrameEvalLimit);
    if (!r) return err(WebCause(std::move(r).error()));
    if (r->value && r->value->is_string()) return r->value->as_string();
    return std::string();
  });
  if (!answer) return err(web_err(context, answer.error()));
  return std::move(answer).value();
}

// The names of a "no_frame:" answer; an unreadable list counts as none.
std::vector<std::string> frame_names(std::string_view json_text) {
  // The script drops empty names before it answers, so a frame with no title, name, id or
  // aria-label is missing here, and the list can be shorter than the number of frames on the page.
  std::vector<std::string> names;
  auto v = json::parse(json_text);
  if (!v || !v->is_array()) return names;
  for (const auto& n : v->as_array())
    if (n.is_string()) names.push_back(n.as_string());
  return names;
}

// Searching backwards from position 0 can match only at the very start, so a long answer is not
// scanned; an `s` shorter than the prefix gives false.
bool starts(std::string_view s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Hands back the script's answer as it is, refusals such as "obscured" included, so a caller that
// wants a refusal as an error goes through `frame_act` or `frame_refusal`. The order of tests in
// the script matters: kind, value, checked, scroll and enabled are answered before the disabled
// and read-only checks, the other operations after them. An `op` the script does not test for by
// name falls through to the value setter and writes `arg`, so a new operation needs its branch
// ahead of that.
DriverResult<std::string> frame_answer(const WebAppDriver& driver, const driver::FrameQuery& frame,
                                       std::string_view op, const json::Value& arg) {
  // The checked state and the hit test inside a frame follow the rules of
  // the top-level document.
  const std::string act_body = "\n  var checkedState = " + std::string(kCheckedStateFunction) +
                               ";\n  var receives = " + std::string(kReceivesFunction) + ";" +
                               std::string(kFrameActBody);
  // The function is put in parentheses and called on the spot, with arguments in the order of the
  // parameter list; changing one means changing the other. The two helper functions in `act_body`
  // are `var` assignments, so they have to run before the body that calls them.
  const std::string expression =
      fmt("({})({},{},{},{},{},{})",
          {frame_script("designator, css, id, text, op, arg", act_body), js_text(frame.frame),
           js_opt(frame.css), js_opt(frame.id), js_opt(frame.text), js_text(op), json::write(arg)});
  // A transport fault may arrive after the script has already run in the page, and the retry then
  // runs it again. Setting a value or a scroll position is absolute, so a second run ends in the
  // same state, though a set value announces its input and change events again. A relative
  // operation, such as scrolling by an amount, would not bear this.
  return eval_framed(driver, expression, "acting inside an iframe");
}

// `frame_answer` with refusals turned into errors. What is left is the script's text with its
// prefix, such as "point:" with coordinates for typing into an input, or "ok" once a select has
// taken its value. With "hit", a covered target comes back here as an error, not as the answer
// "obscured".
DriverResult<std::string> frame_act(const WebAppDriver& driver, const driver::FrameQuery& frame,
                                    std::string_view op, const json::Value& arg) {
  auto answer = frame_answer(driver, frame, op, arg);
  if (!answer) return err(std::move(answer).error());
  // The name in the message is the designator the caller gave, so a frame chosen by "css:#pay" is
  // reported with that selector and not with its title.
  if (auto refused = frame_refusal(frame.frame, *answer)) return err(std::move(*refused));
  return answer;
}

// Turns a refusal into its error text; nullopt means the answer is none of those listed and counts
// as a success. A new refusal word in the script therefore needs a branch here, or it passes as
// success. Page text cannot be mistaken for a refusal, because readings carry a prefix: a field
// holding the word disabled answers value:"disabled".
std::optional<DriverError> frame_refusal(std::string_view frame_name, std::string_view answer) {
  const std::string_view a = answer;
  const std::string name(frame_name);
  auto fail = [](std::string text) -> std::optional<DriverError> {
    return DriverError::browser(std::move(text));
  };
  if (a == "no_box")
    return fail(fmt("the target inside iframe '{}' has no box to click inside", {name}));
  // The script compares after it has written the value and fired the events, so the field has
  // already changed when this is reported, and nothing is put back. Typing "abc" into a select
  // without such an option leaves it at an empty value and ends here. What follows the prefix is
  // raw text, not JSON.
  if (starts(a, "took:"))
    return fail(fmt("the value did not take inside iframe '{}': it now reads '{}'",
                    {name, std::string_view(a).substr(5)}));
  // Tested in the script before read-only, so a target that is both is reported as disabled. The
  // "enabled" operation answers "not_enabled" instead, which is a result and passes through.
  if (a == "disabled")
    return fail(fmt(
        "the target inside iframe '{}' is disabled - real typing would be ignored, so setting its "
        "value would be a lie",
        {name}));
  if (a == "readonly") return fail(fmt("the target inside iframe '{}' is read-only", {name}));
  // Content 1200px high in a box of 500px can scroll to 1200 - 500 = 700. Asking for 900 answers
  // "clamped:700" and moves nothing; asking for exactly 700 is carried out.
  if (starts(a, "clamped:"))
    return fail(
        fmt("the target inside iframe '{}' stops at {}px", {name, std::string_view(a).substr(8)}));
  // Also the answer for a CSS selector the browser cannot parse, since the script catches that
  // error. A given selector takes precedence over the id, and the id over the text; one that finds
  // nothing does not fall back to the next.
  if (a == "no_element") return fail(fmt("the target was not found inside iframe '{}'", {name}));
  // An ambiguous name ends here too. With frames "payment" and "payee", the designator "pay" is
  // part of both and picks neither, while a frame named exactly "pay" would win at once.
  if (starts(a, "no_frame:"))
    return fail(driver::frame_miss(
        name, driver::FrameProbe::no_frame(frame_names(std::string_view(a).substr(9)))));
  // Tested before the distance is looked at, so even scrolling to 0 is refused when the content
  // fits.
  if (a == "not_scrollable")
    return fail(fmt(
        "the target inside iframe '{}' is not a scroll container (its content fits), so scrolling "
        "it would pass without moving anything",
        {name}));
  if (a == "cross_origin")
    return fail(driver::frame_miss(name, driver::FrameProbe::cross_origin()));
  // Tested ahead of access to the frame's document, so a hidden cross-origin frame is reported as
  // hidden. It applies to readings as well as to clicks, and is skipped in a browser without
  // `checkVisibility`.
  if (a == "frame_hidden")
    return fail(
        fmt("iframe '{}' is not rendered, so driving it would act on a surface nobody can see",
            {name}));
  // The point tested is the target's centre, in page coordinates. With the frame at left 100, a
  // border of 2, no padding, and a target at left 40 that is 60 wide, x is 100 + 2 + 0 + 40 + 30 =
  // 172. The page must show the frame there, and the frame must show the target at its own x of
  // 70.
  if (a == "obscured")
    return fail(
        fmt("the target inside iframe '{}' is covered by another element, so a click would land on "
            "that element",
            {name}));
  // Reached by setting or clearing something like a div, which has no `value` property.
  if (a == "no_value")
    return fail(fmt("the target inside iframe '{}' holds no value to set", {name}));
  return std::nullopt;
}

// Reads disabled and read-only fields too, as the script answers "value" before those checks. For
// a select this is the value of the chosen option, whereas the probe reports the visible option
// text.
DriverResult<std::string> frame_value(const WebAppDriver& driver, const driver::FrameQuery& frame) {
  auto answer = frame_act(driver, frame, "value", json::Value());
  if (!answer) return err(std::move(answer).error());
  if (!starts(*answer, "value:")) return answer;
  // The value travels as JSON so that quotes and line breaks survive; the six characters cut off
  // are the prefix "value:".
  auto v = json::parse(std::string_view(*answer).substr(6));
  if (!v) return err(DriverError::browser(fmt("reading framed value: {}", {v.error()})));
  if (!v->is_string())
    return err(
        DriverError::browser(fmt("reading framed value: {}", {"invalid type: expected a string"})));
  return v->as_string();
}

// Looks without acting: a missing frame, a cross-origin frame and an absent target are results
// here, not errors, and a hidden frame only makes the target not visible. Its text match is looser
// than that of the actions: it accepts a control's name attribute and text that merely contains
// what is wanted. "Total" finds an element reading "Total: 40" here, while an action asking for
// "Total" does not take that element.
DriverResult<driver::FrameProbe> probe_frame_of(const WebAppDriver& driver,
                                                const driver::FrameQuery& frame) {
  // Visibility inside the frame follows the rule of the top-level document.
  const std::string probe_body =
      "\n  var rendered = " + std::string(kRenderedFunction) + ";" + std::string(kFrameProbeBody);
  const std::string expression =
      fmt("({})({},{},{},{})",
          {frame_script("designator, css, id, text", probe_body), js_text(frame.frame),
           js_opt(frame.css), js_opt(frame.id), js_opt(frame.text)});
  auto answer = eval_framed(driver, expression, "probing an iframe");
  if (!answer) return err(std::move(answer).error());
  const std::string& a = *answer;
  if (a == "cross_origin") return driver::FrameProbe::cross_origin();
  if (starts(a, "no_frame:"))
    return driver::FrameProbe::no_frame(frame_names(std::string_view(a).substr(9)));
  if (starts(a, "ok:")) {
    auto v = json::parse(std::string_view(a).substr(3));
    if (!v) return err(DriverError::browser(fmt("malformed iframe probe: {}", {v.error()})));
    // A flag that is missing or not a boolean reads as false, so an incomplete answer never claims
    // that a target is present or visible.
    auto flag = [&](const char* name) {
      const json::Value* f = v->get(name);
      return f && f->is_bool() && f->as_bool();
    };
    const json::Value* text = v->get("text");
    return driver::FrameProbe::reached(flag("present"),
                                       text && text->is_string() ? text->as_string() : "",
                                       flag("visible"));
  }
  // Whatever has none of the known forms ends here, including the empty text that stands for a
  // non-text value, so an unclear probe is an error and not an absent target.
  return err(DriverError::browser(fmt("could not probe iframe '{}' ({})", {frame.frame, a})));
}

DriverResult<driver::FrameProbe> WebAppDriver::probe_frame(const driver::FrameQuery& query) {
  return probe_frame_of(*this, query);
}

}  // namespace vs::web
