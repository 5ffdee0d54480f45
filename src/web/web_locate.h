// Element location for the web driver: how a UiaSelector becomes the
// driver's own target form (`WebLocator`) and how that is resolved to a
// live element of the page document, plus the road into same-origin
// iframes (`frame_act`, `frame_value`).
//
// Every operation that acts on or reads one element goes through here:
//
//   auto loc = require_locator(sel);             // or locator_of(sel)
//   if (!loc) return err(loc.error());
//   auto r = with_element<Out>(driver, *loc, "typing into [" + sel.display() + "]",
//       [&](const cdp::Tab& tab, const ElementHandle& el) -> Result<Out, WebCause> {
//         auto o = call_on_element(tab, el, "function() { return this.value; }");
//         ...
//       });
//
// Lookups never wait except `find` (5 s, polling every 100 ms). A missing
// element is "not found" (an empty optional) while a lookup waits; only
// `find` turns it into "no element for {}" (browser kind). Targets inside an
// iframe (a selector with a `frame`) are not looked up here: callers take
// the `frame_act` road for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "driver/app_driver.h"
#include "driver/driver_error.h"
#include "driver/records.h"
#include "web/cdp.h"
#include "web/web_errors.h"

namespace vs::web {

class WebAppDriver;

// An accessibility role and name, optionally inside a named ancestor.
struct A11yQuery {
  // Compared with the node's role value exactly (case matters).
  std::string role;
  // Compared with the node's accessible name exactly.
  std::string name;
  // Some ancestor (within 64 levels) must have this name.
  std::optional<std::string> ancestor_name;
  // With `ancestor_name`: that same ancestor must also have this role.
  std::optional<std::string> ancestor_role;
  bool operator==(const A11yQuery&) const = default;
};

// The web driver's own form of a target. `locator_of` fills exactly one of
// the first five fields; resolution looks at them in the order cell, scope,
// a11y, css, text, so a hand-built locator with several behaves as the
// first present one.
struct WebLocator {
  std::optional<std::string> css;
  // A visible text, matched through the eight XPaths of `text_xpaths`.
  std::optional<std::string> text;
  std::optional<driver::CellQuery> cell;
  std::optional<driver::ScopeQuery> scope;
  std::optional<A11yQuery> a11y;
  // 1-based index among several matches (css, text and a11y only); 0 takes
  // the first.
  std::optional<uint32_t> nth;
  // With `text`: only the XPaths whose rule this recorded rule admits are
  // tried (`text_xpaths`); absent tries all eight.
  std::optional<trace::TextMatch> text_match;
  // With `text`: the text names a field to type into; the XPaths narrowed
  // to elements that take typed text are tried first (`text_lookup_xpaths`).
  bool field = false;

  // The form in messages: "css '{}'", "text '{}'", "a11y role '{}' name
  // '{}'" (+ " inside '{}'"), the cell and scope sentences, "empty locator";
  // css, text and empty add " (match #{})" for an nth.
  std::string display() const;
  bool operator==(const WebLocator&) const = default;
};

// A live element of the tab's main document.
struct ElementHandle {
  // Runtime.RemoteObjectId: call functions on the node with it
  // (`call_on_element`, Runtime.callFunctionOn, DOM.getBoxModel, ...).
  std::string object_id;
  // DOM.BackendNodeId: stable for the node's life.
  int64_t backend_node_id = 0;
  // DOM.NodeId: only valid until the next DOM.getDocument (the next lookup).
  int64_t node_id = 0;
  bool operator==(const ElementHandle&) const = default;
};

// The locator of a selector, or none ("has no css, automation_id, or text").
// Pure. Rules, first that applies: cell; scope; role and name (a11y, with
// nth); css (with nth); automation_id as "#" + the CSS-escaped id (with
// nth); name as a visible text (with nth and the selector's text_match).
// `control_type` and `frame` play no part.
std::optional<WebLocator> locator_of(const driver::UiaSelector& sel);

// "selector [{}] has no css, automation_id, or text" (browser kind).
driver::DriverError no_locator_error(const driver::UiaSelector& sel);

// `locator_of`, or `no_locator_error`.
driver::DriverResult<WebLocator> require_locator(const driver::UiaSelector& sel);

// One attempt, no waiting: an element, none (not found), or an error. Only
// the errors of cell, scope and a11y resolution and a missing tab are
// errors; failing CSS and XPath lookups (an invalid selector included) are
// not found.
driver::DriverResult<std::optional<ElementHandle>> try_find(const WebAppDriver& driver,
                                                            const WebLocator& loc);

// Attempts every 100 ms for up to the driver's find limit (5 s unless its
// options shorten it); "no element for {}" (browser kind,
// the locator's display text) when it never appears. Errors of an attempt
// are returned at once.
driver::DriverResult<ElementHandle> find(const WebAppDriver& driver, const WebLocator& loc);

// `require_locator` then `find`.
driver::DriverResult<ElementHandle> locate(const WebAppDriver& driver,
                                           const driver::UiaSelector& sel);

// The XPaths a text locator tries, in order: those of `text_xpaths` its
// recorded rule admits; for a field, first each of them narrowed to the
// elements that take typed text (`taking_text`), so a field's label is
// taken over a button of the same caption, and only then the plain ones (a
// field named by a button's caption alone still finds the button, which
// then refuses the typing). With `every_rule` the recorded rule is not
// applied, and the rule of the XPath at index i is `text_xpath_rule(i % 8)`.
std::vector<std::string> text_lookup_xpaths(const WebLocator& loc, bool every_rule = false);

// A page-side JavaScript expression that evaluates to the element or to
// null; only css and text locators have one.
std::optional<std::string> js_resolver(const WebLocator& loc);

// How many elements of the page the locator matches now (without `nth`):
// css and text count the matches of the whole selector or of the first of
// the eight XPaths that matches anything; a11y counts the candidates; cell
// and scope count 0 or 1. No waiting; a missing tab is an error.
driver::DriverResult<uint32_t> count_matches(const WebAppDriver& driver, const WebLocator& loc);

// The driver's tab, or "no page open: call launch first" (browser kind);
// `WebAppDriver::tab` for code that only sees a declaration of the driver.
driver::DriverResult<cdp::Tab> driver_tab(const WebAppDriver& driver);

// Runs the driver's `after_lookup` option, if it has one, on the tab.
void after_lookup(const WebAppDriver& driver, const cdp::Tab& tab);

// Until when `with_element` looks an element up again that the page drew
// again as a new node before the operation sent anything to it: the
// deadline of the wait the calling thread is in (`DeadlineScope`), else the
// driver's find limit from now.
std::chrono::steady_clock::time_point relookup_deadline(const WebAppDriver& driver);

// The pause (about a frame) before such an element is looked up again: the
// page may be in the middle of drawing it.
inline constexpr std::chrono::milliseconds kRelookupPause{20};

// "Node is detached from document": the text of a failure met on an element
// the page has taken out of the document.
inline constexpr std::string_view kDetachedNode = "Node is detached from document";

// Calls the JavaScript function `function_source` with `this` bound to the
// element (Runtime.callFunctionOn) and the arguments as JSON values. A
// thrown exception fails (`Evaluation`) with "Evaluation failed:
// {description}".
cdp::CdpResult<cdp::RemoteObject> call_on_element(const cdp::Tab& tab, const ElementHandle& el,
                                                  std::string_view function_source,
                                                  const std::vector<json::Value>& args = {},
                                                  bool return_by_value = true,
                                                  bool await_promise = false);

// `call_on_element` (promises awaited) on an element that is still in the
// document: on a node the page has taken out of the document since it was
// looked up, the function is not called and the call fails with the
// detached cause (`WebCause::detached_node`, kDetachedNode), which
// `with_element` answers by looking the element up again. For the page
// functions that act on or read a form control, whose call on a replaced
// node would pass and change nothing the page shows. The answer holds the
// function's value only (none for undefined).
Result<cdp::RemoteObject, WebCause> call_on_attached(const cdp::Tab& tab, const ElementHandle& el,
                                                     std::string_view function_source,
                                                     const std::vector<json::Value>& args = {});

// The Runtime.callFunctionOn command of `call_on_element`, and the remote
// object (or the failure) its answer gives, for callers that pipeline it.
cdp::Command call_on_element_command(const ElementHandle& el, std::string_view function_source,
                                     const std::vector<json::Value>& args = {},
                                     bool return_by_value = true, bool await_promise = false);
cdp::CdpResult<cdp::RemoteObject> remote_object_from(cdp::CdpResult<json::Value> answer);

// Finds the element (`find`, with its wait) and runs `op(tab, element)`,
// which returns a Result whose error converts to WebCause (a
// cdp::CdpResult, or Result<T, WebCause>; T may be void), under the
// driver's retry loop (`retry_transport_faults`: at most four attempts,
// pauses 300, 600 and 900 ms, only for transport faults), each attempt
// with a fresh `find`. An `op` that fails with the detached cause (the page
// drew the element again as a new node after the lookup, and `op` sent it
// nothing yet) is run again on a fresh `find`, a frame later, until
// `relookup_deadline`; `op` must give that cause only before it sends the
// page any input, so nothing is done twice. The last failure is
// `web_err(what, cause)`; a missing element reads "{what}: browser driver
// failed: no element for {}".
template <class F>
auto with_element(const WebAppDriver& driver, const WebLocator& loc, std::string_view what, F&& op)
    -> driver::DriverResult<
        typename std::invoke_result_t<F, const cdp::Tab&, const ElementHandle&>::value_type> {
  using T = typename std::invoke_result_t<F, const cdp::Tab&, const ElementHandle&>::value_type;
  const auto relookup_until = relookup_deadline(driver);
  auto r = retry_transport_faults([&]() -> Result<T, WebCause> {
    auto tab = driver_tab(driver);
    if (!tab) return err(WebCause(tab.error()));
    for (;;) {
      auto el = find(driver, loc);
      if (!el) {
        // A page that crashed or does not answer is not asked again.
        if (auto fault = tab->page_fault()) return err(WebCause(std::move(*fault)));
        return err(WebCause(el.error()));
      }
      after_lookup(driver, *tab);
      auto done = op(*tab, *el);
      if (done) {
        if constexpr (std::is_void_v<T>)
          return {};
        else
          return std::move(done).value();
      }
      WebCause cause(std::move(done).error());
      if (!cause.detached || std::chrono::steady_clock::now() >= relookup_until)
        return err(std::move(cause));
      std::this_thread::sleep_for(kRelookupPause);
    }
  });
  if (!r) return err(web_err(what, r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(r).value();
}

// --- Resolution pieces (used by `try_find`; callers normally need none)

// Low-level lookups on the tab's main document; every failure (nothing
// matches, an invalid selector or XPath, a failed call) is none. `nth` as
// in `WebLocator`.
std::optional<ElementHandle> find_css(const cdp::Tab& tab, std::string_view css,
                                      std::optional<uint32_t> nth = std::nullopt);
// The first element of the first XPath that matches anything; with `nth`
// each XPath is tried as "({})[{}]".
std::optional<ElementHandle> find_xpaths(const cdp::Tab& tab,
                                         const std::vector<std::string>& xpaths,
                                         std::optional<uint32_t> nth = std::nullopt);
// The first descendant of the first element matching `container_css` that
// matches `inner_css` (the selector is applied inside the container, so a
// selector list stays inside it too).
std::optional<ElementHandle> find_css_within(const cdp::Tab& tab, std::string_view container_css,
                                             std::string_view inner_css);
// The handle of a node the page handed back as a remote object.
std::optional<ElementHandle> handle_of_object(const cdp::Tab& tab, const std::string& object_id);

// Marks the cell (`data-vornstead-cell`) and answers the script's verdict:
// "ok", "no_match", "no_header", "dup_header", "ambiguous_row:{n}".
driver::DriverResult<std::string> tag_cell(const WebAppDriver& driver,
                                           const driver::CellQuery& cell);
// Marks the container (`data-vornstead-scope`) and answers the verdict:
// "ok", "no_match", "anchor_without_container", "ambiguous:{n}",
// "bad_container".
driver::DriverResult<std::string> tag_scope(const WebAppDriver& driver,
                                            const driver::ScopeQuery& scope);
// Marks and finds the cell; not found while it is not on the page yet.
driver::DriverResult<std::optional<ElementHandle>> resolve_cell(const WebAppDriver& driver,
                                                                const driver::CellQuery& cell);
// Marks the container and finds the target inside it.
driver::DriverResult<std::optional<ElementHandle>> resolve_scope(const WebAppDriver& driver,
                                                                 const driver::ScopeQuery& scope);
// The node of the accessibility tree with the role and name (and
// ancestor); without `nth` exactly one candidate must exist. Candidates
// come, in the tree's order, from the page's elements that can carry the
// role, else from the browser's query for the name; the whole tree is read
// only for an empty name.
driver::DriverResult<std::optional<ElementHandle>> resolve_a11y(const cdp::Tab& tab,
                                                                const A11yQuery& query,
                                                                std::optional<uint32_t> nth);
// `resolve_a11y` from a reading of the page's whole accessibility tree:
// the reference that the narrow reading of `resolve_a11y` answers like,
// slower on a large page.
driver::DriverResult<std::optional<ElementHandle>> resolve_a11y_whole_tree(
    const cdp::Tab& tab, const A11yQuery& query, std::optional<uint32_t> nth);
// How many nodes of the accessibility tree match the query.
driver::DriverResult<uint32_t> count_a11y(const cdp::Tab& tab, const A11yQuery& query);

// --- Iframes (same-origin only)

// Runs one operation of the frame action script on the target inside the
// selector's iframe: "kind", "value", "checked" (answer "checked:" + true,
// false or none, by the rule of the top-level document), "scroll" (arg:
// pixels), "enabled", "click" and "type" (answer "point:" + JSON {x, y}, a
// page-absolute point in CSS pixels: the frame's content-box offset is
// included, the target is scrolled into view first and hit-tested), "hit"
// (that hit test alone: "receives" or "obscured"), "occluder" (answer
// "occluder:" + the JSON name of what covers the target, or null),
// "select_all", "clear", or a value write for any other op. Returns the answer text; the script's
// refusals (no frame, hidden frame, cross-origin, no element, disabled,
// read-only, no box, obscured, clamped, not scrollable, value did not take)
// come back as browser-kind errors with their fixed messages. Transport
// faults (a 30 s evaluation limit included) are retried four times; the
// last failure reads "acting inside an iframe: {}".
driver::DriverResult<std::string> frame_act(const WebAppDriver& driver,
                                            const driver::FrameQuery& frame, std::string_view op,
                                            const json::Value& arg);

// `frame_act` without the mapping of refusals: the script's answer as it
// came, a refusal code ("disabled", "no_element", ...) included.
driver::DriverResult<std::string> frame_answer(const WebAppDriver& driver,
                                               const driver::FrameQuery& frame, std::string_view op,
                                               const json::Value& arg);

// The browser-kind error with its fixed message for an answer of the frame
// action script that is a refusal; none for any other answer.
std::optional<driver::DriverError> frame_refusal(std::string_view frame_name,
                                                 std::string_view answer);

// The framed target's current value (`frame_act` "value").
driver::DriverResult<std::string> frame_value(const WebAppDriver& driver,
                                              const driver::FrameQuery& frame);

// The frame probe (same as WebAppDriver::probe_frame) for callers holding a
// const driver.
driver::DriverResult<driver::FrameProbe> probe_frame_of(const WebAppDriver& driver,
                                                        const driver::FrameQuery& frame);

// CSS.escape of an identifier, for "#" + id selectors.
std::string css_escape_ident(std::string_view ident);

}  // namespace vs::web
