// Redaction rules: regions of the application's screen that never appear in
// a stored picture (a card number, a personal record, a balance).
//
// Rules belong to a flow. A tester lists them in the flow spec's `redact:`
// list (YAML); the flow recorder copies them, in spec order, into the trace
// header's `redaction` list (one JSON value per rule); a replay reads them
// back from the header. Every stored picture is masked with them: recorded
// frames, visual baselines, and the actual and diff pictures of a failed
// visual check. Password fields are masked on every frame without a rule.
//
// A rule's JSON form: {"target": {"css": "#card"}, "mode": "mask"}, the
// target holding exactly one of `css` (a CSS selector), `automation_id` (an
// automation id) or `rect` ([x, y, width, height] in picture pixels). The
// YAML form has the same shape. Unknown keys in a rule are ignored; both
// keys are required; `mode` takes only "mask". Written directly, `target`
// comes before `mode`; as a generic JSON value (the header's entries) the
// keys are in byte order. The descriptions live in evidence/describe_redaction.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "codec/content.h"
#include "codec/json.h"
#include "driver/app_driver.h"
#include "driver/records.h"
#include "driver/rgba_image.h"

namespace vs::evidence {

// How a region is hidden; there is one way: opaque black.
enum class RedactMode : uint8_t { Mask };

// What a rule hides.
struct RedactTarget {
  enum class Kind : uint8_t { Css, AutomationId, Rect };
  Kind kind = Kind::Css;
  // The CSS selector or the automation id (kinds Css and AutomationId).
  std::string text;
  // The fixed region in picture pixels (kind Rect).
  driver::Rect rect;

  static RedactTarget css(std::string selector) { return {Kind::Css, std::move(selector), {}}; }
  static RedactTarget automation_id(std::string id) { return {Kind::AutomationId, std::move(id), {}}; }
  static RedactTarget fixed(driver::Rect r) { return {Kind::Rect, {}, r}; }

  bool operator==(const RedactTarget&) const = default;
};

struct RedactionRule {
  RedactTarget target;
  RedactMode mode = RedactMode::Mask;
  bool operator==(const RedactionRule&) const = default;
};

// The trace header's `redaction` entries read back as rules, in order. The
// first entry that is not a valid rule fails the whole list with
// "redaction[{index}]: {reader error}"; a replay then records nothing.
Result<std::vector<RedactionRule>, std::string> rules_from_header(const std::vector<json::Value>& entries);

// The rules as the header's entries: one generic JSON value per rule, in
// order (keys in byte order: `mode` before `target`).
std::vector<json::Value> rules_to_header(const std::vector<RedactionRule>& rules);

// The pixel rectangles to paint on the picture the driver has just
// captured: the password fields first (`password_rects`, in the driver's
// order), then one rectangle per rule that resolves, in rule order. A `css`
// or `automation_id` rule asks `element_rect` with a selector that sets only
// that field; no rectangle (the element is not on screen) masks nothing. A
// `rect` rule is used as written.
//
// Picture and rectangles share one scale: the AppDriver answers
// `element_rect` and `password_rects` in screenshot pixels. For a driver
// whose rectangles are CSS pixels, `css_scale` is the device scale factor
// and multiplies every rectangle the driver measured (scale_rect); `rect`
// rules are picture pixels already and are never scaled.
//
// The first driver error ends the resolution; nothing gathered so far is
// returned, so a caller never paints a partial mask.
Result<std::vector<driver::Rect>, driver::DriverError> resolve_rects(driver::AppDriver& driver,
                                                                     const std::vector<RedactionRule>& rules,
                                                                     double css_scale = 1.0);

// Paints every rectangle opaque black (0, 0, 0, 255), clipped to the
// picture (fill_rect); cannot fail.
void paint_masks(driver::RgbaImage& image, const std::vector<driver::Rect>& rects);

// `apply(image, rects)`: paint_masks under the name callers know. A function
// object rather than a function, so that an unqualified call with a
// std::vector argument is not taken over by std::apply through
// argument-dependent lookup.
struct ApplyMasks {
  void operator()(driver::RgbaImage& image, const std::vector<driver::Rect>& rects) const {
    paint_masks(image, rects);
  }
};
inline constexpr ApplyMasks apply{};

}  // namespace vs::evidence
