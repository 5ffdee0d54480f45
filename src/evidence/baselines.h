// Visual baselines: the reference pictures of a flow's screenshot steps,
// kept beside the trace, and their comparison with the live screen.
//
// A trace `flows/checkout.trace.jsonl` keeps its baselines in the folder
// `flows/checkout.baselines`, one "{name}.png" per screenshot step. The flow
// recorder mints a baseline (`mint_baseline`): it captures the screen,
// paints the step's masks and the flow's redaction regions black, and
// stores the picture. A replay checks it (`check_visual`): it captures the
// screen again, paints the same regions, and compares the two pictures pixel
// by pixel; on a mismatch it leaves the masked actual picture and a diff
// picture in the run directory's `visual` folder.
//
// Baseline names become file names, so they must be plain file names: not
// empty, not "." or "..", without "/", "\" or NUL. Every stored picture
// (baseline, actual, diff) has the masks and the redaction regions painted
// over it, in the picture's own pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "driver/app_driver.h"
#include "driver/records.h"
#include "driver/rgba_image.h"
#include "evidence/redaction.h"

namespace vs::evidence {

// The replay run's folders for visual checks: the trace's baselines folder
// and the run directory (actual and diff pictures go to `run_dir`/visual).
struct VisualPaths {
  Path baselines;
  Path run_dir;
};

// The trace's baselines folder (not created): "{stem}.baselines" beside the
// trace, the stem being its final name less ".trace.jsonl", else up to its
// last "."; "trace" stands in for a final name that is missing or not UTF-8.
Path baselines_dir(const Path& trace);

// Fails with "baseline name '{}' is not a plain file name (no '/', '\',
// NUL, '.' or '..')" unless the name can stand as a file name on its own.
Result<void, std::string> check_baseline_name(std::string_view name);

// The baseline name of an assertion's baseline text: a final ".png" removed
// (case-sensitive) when the text is at least 4 bytes long.
std::string baseline_name(std::string_view baseline);

// The picture stored as "{name}.png" in the folder, decoded by its extension
// to 8-bit RGBA. A file that is missing, unreadable or not decodable gives
// "no usable baseline at {path} ({error}) — record the flow to mint it";
// a name that is not a plain file name gives check_baseline_name's text.
Result<driver::RgbaImage, std::string> load_baseline(const Path& folder, std::string_view name);

// Stores the picture as "{name}.png" in the folder (created with any missing
// parents), replacing an earlier file; returns the file's path. Errors:
// "creating {folder}: {os error}", "writing {file}: {error}", or
// check_baseline_name's text.
Result<Path, std::string> save_baseline(const Path& folder, std::string_view name, const driver::RgbaImage& image);

// Writes the picture in the format the path's extension names (".png"),
// creating the parent folder when the path has one. Errors:
// "creating {folder}: {os error}", "writing {path}: {error}".
Result<void, std::string> save_png(const Path& path, const driver::RgbaImage& image);

// The driver selector of a mask text: "css:" and a CSS selector, "id:" and
// an automation id (the rest trimmed of white space at both ends), or any
// other text, untrimmed, as an element name. Prefixes are case-sensitive.
driver::UiaSelector mask_selector(std::string_view mask);

// Paints the rectangles opaque black, clipped to the picture (as `apply`).
void apply_masks(driver::RgbaImage& image, const std::vector<driver::Rect>& rects);

// The diff picture of two pictures of the same size: where the pixels are
// equal in all four channels, a faded copy (128 + channel / 3 for red, green
// and blue; alpha 255); elsewhere (220, 30, 30, 255). Sized as `actual`.
driver::RgbaImage diff_image(const driver::RgbaImage& baseline, const driver::RgbaImage& actual);

// The number of positions whose pixels differ in any channel; the pictures
// have the same size.
uint64_t count_differing(const driver::RgbaImage& a, const driver::RgbaImage& b);

// A screenshot step that cannot go on: a failure text of the step or of
// the recording, or the driver's error, passed on unchanged.
struct VisualStop {
  std::variant<std::string, driver::DriverError> why;

  bool is_driver_error() const { return std::holds_alternative<driver::DriverError>(why); }
  // The failure text, or the driver error's display text.
  std::string text() const;
};

// The rectangles to paint for a screenshot step: each mask in order through
// `mask_selector` and `element_rect` (a mask without an element stops with
// "assert_screenshot mask '{}' does not resolve to an element", the mask as
// written; later masks are not tried), then the redaction regions of
// `resolve_rects`. `css_scale` as for resolve_rects.
Result<std::vector<driver::Rect>, VisualStop> resolve_masks(driver::AppDriver& driver,
                                                            const std::vector<std::string>& masks,
                                                            const std::vector<RedactionRule>& rules,
                                                            double css_scale = 1.0);

// The flow recorder's minting of a baseline: capture (no picture stops with
// "assert_screenshot needs a driver that can capture frames"), masks and
// redaction regions (resolve_masks), then save_baseline into `folder` under
// the name; the written file's path. Minting again overwrites the file.
Result<Path, VisualStop> mint_baseline(driver::AppDriver& driver, const Path& folder, std::string_view name,
                                       const std::vector<std::string>& masks,
                                       const std::vector<RedactionRule>& rules, double css_scale = 1.0);

// The replay's screenshot check. Captures once, paints the masks and the
// redaction regions, and compares with the baseline named by `baseline`
// (a trailing ".png" dropped). None when at most `threshold` (absent: 0.0)
// of the pixels differ; otherwise the step's failure text, first problem
// first:
//   "assert_screenshot needs a driver that can capture frames"
//   "assert_screenshot mask '{}' does not resolve to an element"
//   check_baseline_name's text, load_baseline's text
//   "screenshot is {w}x{h} but baseline '{name}' is {w}x{h} — viewport
//    changed? re-record to refresh the baseline"
//   "visual diff {:.3}% exceeds allowed {:.3}% for baseline '{name}' (see
//    visual/{name}.diff.png)"
// On the last, "{name}.actual.png" (the masked capture) and
// "{name}.diff.png" (its diff, masked the same way) are written to
// `run_dir`/visual; a failed write is ignored. Driver errors of `capture`,
// `element_rect` and `password_rects` come back as the error.
Result<std::optional<std::string>, driver::DriverError> check_visual(
    driver::AppDriver& driver, std::string_view baseline, std::optional<double> threshold,
    const std::vector<std::string>& masks, const std::vector<RedactionRule>& rules, const VisualPaths& paths,
    double css_scale = 1.0);

}  // namespace vs::evidence
