// Small helpers shared between the web driver's operation groups.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/result.h"
#include "codec/json.h"
#include "driver/driver_error.h"
#include "driver/records.h"
#include "web/cdp.h"

namespace vs::web {

// --- Small builders of every operation group

// The refusal of an operation that needs a page while none is open.
inline constexpr std::string_view kNoPage = "no page open: call launch first";
inline Err<driver::DriverError> no_page() {
  return err(driver::DriverError::browser(std::string(kNoPage)));
}

// A read of the page that the page's navigation cut short is made again
// of the new document, twice at most: the browser fails a call whose page
// is being replaced ("Inspected target navigated or closed"), which says
// nothing of the page that replaces it. A failed read counts as cut short
// when the tab leaves its document during it or within a moment after (the
// notice may come just after the failed answer, and on a busy machine up
// to a second after it); any other failure is the read's answer, which
// then comes that much later. A page that replaces itself at once is cut
// short again on the new document, so a read is asked three times more.
// For reads only: an action is never made twice. A page that crashed or
// does not answer (`cdp::Tab::page_fault`) is not read again.
inline constexpr int kReadsAfterNavigation = 3;
inline constexpr std::chrono::milliseconds kNavigationNotice{1000};

inline bool left_document_since(const cdp::Tab& tab, uint64_t before) {
  const auto deadline = std::chrono::steady_clock::now() + kNavigationNotice;
  while (tab.documents_left() == before) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

template <class Read>
auto read_across_navigation(const cdp::Tab& tab, Read&& read) -> decltype(read()) {
  uint64_t documents = tab.documents_left();
  auto r = read();
  // A page that crashed or does not answer is not read again.
  for (int again = 0; !r && again < kReadsAfterNavigation && !tab.page_fault() &&
                      left_document_since(tab, documents);
       ++again) {
    documents = tab.documents_left();
    r = read();
  }
  return r;
}

// A JSON object from its members, e.g. the parameters of a protocol command.
inline json::Value obj(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Object(members));
}

// A selector as failure texts show it: its web display form in brackets
// (a field named by its text reads "[field=Title]").
inline std::string bracketed(const driver::UiaSelector& sel) { return "[" + sel.web_display() + "]"; }

// A text as a JavaScript string literal (its JSON form), for page scripts;
// `js_opt` gives `null` for none.
inline std::string js_text(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}
inline std::string js_opt(const std::optional<std::string>& s) { return s ? js_text(*s) : "null"; }

// --- Hit test (web_actionability.cpp, web_frames.cpp)

// The hit predicate: whether `hit` (what elementFromPoint found at the
// element's centre) would pass a click to `el`. Besides the element itself,
// its descendants and its ancestors, a styled checkbox or radio is reached
// through its own label (the browser's label association), unless the hit
// is interactive content inside that label, which keeps the click. The
// actionability gate (web_actionability.cpp) and the frame script's hit
// test (web_frames.cpp) both judge by it.
inline constexpr std::string_view kReceivesFunction = R"JS((el, hit) => {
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

// --- Visibility (web_reads.cpp, web_frames.cpp)

// Whether an element is rendered, the rule every visibility check judges
// by, in the top-level document (web_reads.cpp) and inside frames
// (web_frames.cpp) alike: checkVisibility catches visibility:hidden and
// collapse, opacity 0 and skipped content-visibility subtrees where the
// browser offers it; an element without layout (display:none, the hidden
// attribute, inside such an element) has no client rectangles anywhere.
inline constexpr std::string_view kRenderedFunction = R"JS((el) => {
  if (typeof el.checkVisibility === 'function' &&
      !el.checkVisibility({ contentVisibilityAuto: true, opacityProperty: true,
                            visibilityProperty: true })) return false;
  return el.getClientRects().length > 0;
})JS";

// --- Checked state (web_forms.cpp, web_frames.cpp)

// The checked state of the element a page function is called on (`this`):
// a native checkbox or radio (the element or its first such descendant),
// else an aria-checked carrier, else a checkbox-like role without state
// (false); null for anything else. Read in the top-level document
// (web_forms.cpp) and inside frames (web_frames.cpp) alike.
inline constexpr std::string_view kCheckedStateFunction = R"JS(function() {
  const isBox = el => el.tagName === 'INPUT' && (el.type === 'checkbox' || el.type === 'radio');
  const control = isBox(this) ? this
      : this.querySelector('input[type=checkbox],input[type=radio]');
  if (control) return !!control.checked;
  const carrier = this.hasAttribute('aria-checked') ? this
      : this.querySelector('[role=checkbox],[role=radio],[role=switch]');
  if (carrier && carrier.hasAttribute('aria-checked'))
    return carrier.getAttribute('aria-checked') === 'true';
  const role = this.getAttribute('role');
  if (role === 'checkbox' || role === 'radio' || role === 'switch') return false;
  return null;
})JS";

// --- Where typing reaches a field (web_actionability.cpp)

// A page function, called on a field, that says where a person clicks it to
// type into it: 'hidden' when it is not shown (a hidden input, no box,
// visibility hidden, no size); 'centre' when a click at its centre reaches
// it; the JSON text of {x, y, decoration} for another point of it that a
// click reaches
// (decoration false), or for its centre when what lies over it is a
// decoration its own widget draws there (decoration true: the decoration
// takes the click, as it takes a person's, and the field may still need
// the focus); 'select' for a native select, which takes no pointer; null
// when something else covers it or it has no size. The actionability gate
// for typing and `type_text` ask the same question with it.
std::string typing_point_function();

// --- Elements without layout (web_pointer.cpp)

// Whether the browser refused a geometry read because the element has no
// layout box at the moment: a protocol error whose browser message is
// "Could not compute box model." or "Could not compute content quads.".
bool is_no_layout(const cdp::CdpError& e);
// The error a box-model answer without a usable content quad gives: the
// browser's own refusal for an element without layout.
cdp::CdpError no_layout_box_model();

// --- Screenshot scale (web_capture.cpp)

// The page's device pixels per CSS pixel (window.devicePixelRatio): the
// scale of `capture`'s pictures. 1.0 when the page does not say.
double device_scale_factor(const cdp::Tab& tab);
// The command `device_scale_factor` sends (Runtime.evaluate of
// window.devicePixelRatio), for callers that pipeline it with others, and
// the scale its answer gives (1.0 for a failed or unusable answer).
cdp::Command device_scale_command();
double device_scale_from(const cdp::CdpResult<json::Value>& answer);

// The rectangle covering a DOM.getBoxModel quad (eight numbers, corners
// clockwise from the top-left) after multiplying it by `scale`: floor of
// the smallest x and y, ceiling of the top edge's width and of the left
// edge's height, negative sizes as 0, values saturated to their types.
// None for anything but eight numbers.
std::optional<driver::Rect> quad_rect(const json::Value& quad, double scale);

}  // namespace vs::web
