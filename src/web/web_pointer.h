// Pointer geometry for the web driver: bringing an element into view,
// where on it the pointer goes, and the raw mouse events sent there.
//
// Every pointer action reaches the page as trusted input
// (Input.dispatchMouseEvent) at a point in CSS pixels of the top-level
// page's viewport; page script only measures. Text entry and form controls
// use the same primitives (`scroll_element_into_view`, `click_element`,
// `click_page_point`).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "driver/app_driver.h"
#include "web/cdp.h"
#include "web/web_errors.h"
#include "web/web_locate.h"

namespace vs::web {

class WebAppDriver;

// A point in CSS pixels of the top-level viewport.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// One Input.dispatchMouseEvent call: `type` ("mouseMoved",
// "mousePressed", "mouseReleased"), the point, and only the optional
// parameters that are set.
struct MouseEvent {
  std::string type;
  Point at;
  // "none", "left" or "right".
  std::optional<std::string> button;
  // Bit mask of held buttons (1 = left).
  std::optional<int> buttons;
  std::optional<int> click_count;
};

// The Input.dispatchMouseEvent command of one event.
cdp::Command mouse_command(const MouseEvent& event);

cdp::CdpResult<void> dispatch_mouse(const cdp::Tab& tab, const MouseEvent& event);

// The events in this order, pipelined: no pause between them and no answer
// awaited before the next is sent, except that a mouse move following
// another move waits for the answers before it (the browser would merge
// queued moves into one). After a failed batch nothing more is sent. One
// answer per event (events not sent share the first failure); and the
// same failing with the first failed event.
std::vector<cdp::CdpResult<json::Value>> dispatch_mice_each(const cdp::Tab& tab,
                                                            const std::vector<MouseEvent>& events);
cdp::CdpResult<void> dispatch_mice(const cdp::Tab& tab, const std::vector<MouseEvent>& events);

// A plain mouseMoved at the point (no button, no click count).
cdp::CdpResult<void> move_mouse(const cdp::Tab& tab, Point at);

// mouseMoved, then mousePressed and mouseReleased with button left and
// clickCount 1, at the point, pipelined; the first failed event is the
// error.
cdp::CdpResult<void> click_point(const cdp::Tab& tab, Point at);

// The centre of the element's first content quad (DOM.getContentQuads):
// the mean of its top-left and bottom-right corners. An element that is
// not rendered fails with "tried to get the midpoint of an element which
// is not visible".
cdp::CdpResult<Point> element_midpoint(const cdp::Tab& tab, const ElementHandle& el);
// The DOM.getContentQuads command of `element_midpoint`, and the midpoint
// (or the failure) its answer gives, for callers that pipeline it.
cdp::Command content_quads_command(const ElementHandle& el);
cdp::CdpResult<Point> midpoint_from(cdp::CdpResult<json::Value> answer);

// The element's border quad from DOM.getBoxModel: eight numbers, the
// corners clockwise from the top-left, around everything the element paints
// (content, padding and border). The browser's error for an element without
// layout reads "Could not compute box model.".
cdp::CdpResult<std::array<double, 8>> border_quad(const cdp::Tab& tab, const ElementHandle& el);
// The DOM.getBoxModel command of `border_quad`, and the quad its answer
// gives, for callers that pipeline it.
cdp::Command box_model_command(const ElementHandle& el);
cdp::CdpResult<std::array<double, 8>> border_quad_from(cdp::CdpResult<json::Value> answer);

// Scrolls the element into the centre of the viewport unless it is wholly
// visible already (intersection ratio 1). Fails with "Scrolling element
// into view failed: Node is detached from document" or "... Node is not of
// type HTMLElement".
cdp::CdpResult<void> native_scroll_into_view(const cdp::Tab& tab, const ElementHandle& el);

// Brings a located element into view before it is touched. A cell of a SAP
// WebGUI grid is revealed by dragging the grid's own horizontal scrollbar
// thumb (at most six drags, 50 ms apart), since native scrolling would
// disturb the grid; everything else scrolls natively. Failures (the
// client's errors, or texts of its own, which are never transport faults)
// are causes that the caller wraps in its own context.
Result<void, WebCause> scroll_element_into_view(const cdp::Tab& tab, const ElementHandle& el);

// `scroll_element_into_view`, then the page function `function_source`
// called on the element with `args` (JSON values); its answer as a remote
// object holding the value (none for undefined). Where the element needs no
// scrollbar drag, the function runs in the same page call as the scroll, so
// the read costs no round trip of its own. Failures as
// `scroll_element_into_view`, or the function's exception ("Evaluation
// failed: {description}").
Result<cdp::RemoteObject, WebCause> scroll_then_call(const cdp::Tab& tab, const ElementHandle& el,
                                                     std::string_view function_source,
                                                     const std::vector<json::Value>& args = {});

// Scrolls the element into view, takes its content-quad midpoint and clicks
// there (move, press, release). Failures as `scroll_element_into_view`.
Result<void, WebCause> click_element(const cdp::Tab& tab, const ElementHandle& el);

// The centre of the selector's element's bounding client rectangle, after
// scrolling it into view when `scroll` is set. Transport faults are retried
// ("locating [{}]: {}" when they persist).
driver::DriverResult<Point> midpoint_inner(const WebAppDriver& driver,
                                           const driver::UiaSelector& sel, bool scroll);

// A left click at a page point (mouseMoved, mousePressed, mouseReleased,
// each with clickCount 1), for targets inside iframes whose point page
// script computed. No retry.
driver::DriverResult<void> click_page_point(const WebAppDriver& driver, double x, double y);

}  // namespace vs::web
