/*
 * Stores reference screenshots as PNG files and compares fresh captures with them pixel by pixel.
 * mint_baseline and check_visual begin alike: capture a frame, resolve masks and redaction rules
 * to rectangles and paint these over the picture; the first then saves it, the second loads the
 * stored picture and counts differing pixels. Painting has to come before saving and comparing, so
 * that covered regions neither reach the disk nor count as changes. Failures on the way are either
 * a text or a driver error, carried together in VisualStop, and check_visual separates the two
 * again for its caller.
 */
#include "evidence/baselines.h"

#include <cstring>

#include "base/format.h"
#include "base/fs.h"
#include "base/number.h"
#include "base/unicode.h"
#include "evidence/image.h"
#include "trace/paths.h"

namespace vs::evidence {
namespace {

constexpr std::string_view kNeedsCapture = "assert_screenshot needs a driver that can capture frames";

// A failure text or a driver error as the stop of a screenshot step (a
// map_err mapper).
constexpr auto visual_stop = [](auto why) { return VisualStop{std::move(why)}; };

// The folder part of a file path, when it names one (a bare file name has
// none).
std::optional<Path> folder_of(const Path& file) {
  auto parent = file.parent();
  // An empty parent counts as no folder, so save_png does not try to create a folder with an empty
  // path.
  if (!parent || parent->empty()) return std::nullopt;
  return parent;
}

Result<void, std::string> create_folder(const Path& folder) {
  return create_dir_all(folder.str()).map_err(prefixed("creating " + folder.display() + ": "));
}

Result<void, std::string> write_picture(const Path& file, const driver::RgbaImage& image) {
  return write_image_file(file, image).map_err(prefixed("writing " + file.display() + ": "));
}

}  // namespace

// The parameter does not get in the way of the namespace of the same name: before "::" only
// namespaces and types are looked up.
Path baselines_dir(const Path& trace) { return trace::baselines_dir(trace); }

// The name becomes one file name inside the baselines folder, so anything that could lead to
// another folder is refused: "a/b" and ".." fail, "login.v2" passes. The backslash is refused
// because Windows takes it as a separator.
Result<void, std::string> check_baseline_name(std::string_view name) {
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
                     name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
  if (plain) return {};
  return err(fmt("baseline name '{}' is not a plain file name (no '/', '\\', NUL, '.' or '..')",
                 {lossy_utf8(name)}));
}

// Lets a step name its baseline with or without the ending: "home.png" and "home" both give
// "home". Only one ending is removed, and only in lowercase. The length test keeps size() - 4 from
// wrapping around. A bare ".png" becomes empty, which check_baseline_name then refuses.
std::string baseline_name(std::string_view baseline) {
  if (baseline.size() >= 4 && baseline.substr(baseline.size() - 4) == ".png") baseline.remove_suffix(4);
  return std::string(baseline);
}

// Expects the name without its ending, which is added here. Whatever makes the read fail ends in
// the same text, with the cause in brackets.
Result<driver::RgbaImage, std::string> load_baseline(const Path& folder, std::string_view name) {
  VS_TRY_VOID(check_baseline_name(name));
  const Path file = folder.join(Path(std::string(name) + ".png"));
  auto image = read_image_file(file);
  if (!image) {
    return err(fmt("no usable baseline at {} ({}) — record the flow to mint it", {file.display(), image.error()}));
  }
  return image;
}

// The name is checked before the folder is created, so a refused name leaves no new folder behind.
// Returns the path of the written file.
Result<Path, std::string> save_baseline(const Path& folder, std::string_view name, const driver::RgbaImage& image) {
  VS_TRY_VOID(check_baseline_name(name));
  VS_TRY_VOID(create_folder(folder));
  Path file = folder.join(Path(std::string(name) + ".png"));
  VS_TRY_VOID(write_picture(file, image));
  return file;
}

Result<void, std::string> save_png(const Path& path, const driver::RgbaImage& image) {
  if (auto folder = folder_of(path)) {
    if (auto made = create_folder(*folder); !made) return made;
  }
  return write_picture(path, image);
}

// The prefixes are case-sensitive. The rest of a "css:" or "id:" mask is trimmed, so "css: .clock"
// selects ".clock"; any other mask is taken whole as a name, spaces included.
driver::UiaSelector mask_selector(std::string_view mask) {
  if (mask.starts_with("css:")) return driver::UiaSelector::by_css(std::string(trim(mask.substr(4))));
  if (mask.starts_with("id:")) return driver::UiaSelector::by_id(std::string(trim(mask.substr(3))));
  return driver::UiaSelector::by_name(std::string(mask));
}

void apply_masks(driver::RgbaImage& image, const std::vector<driver::Rect>& rects) { paint_masks(image, rects); }

driver::RgbaImage diff_image(const driver::RgbaImage& baseline, const driver::RgbaImage& actual) {
  driver::RgbaImage out(actual.width, actual.height);
  // The buffer lengths are checked as well as the sizes, because the loop below reads and writes
  // all three buffers with one index.
  const bool comparable = baseline.width == actual.width && baseline.height == actual.height &&
                          baseline.pixels.size() == actual.pixels.size() &&
                          actual.pixels.size() == out.pixels.size();
  if (!comparable) {
    // Callers compare sizes first; a picture that cannot be compared is
    // shown as different everywhere rather than read out of bounds.
    return driver::RgbaImage(actual.width, actual.height, 220, 30, 30, 255);
  }
  // Steps one pixel at a time, 4 bytes each. All 4 are compared, so a pixel that differs only in
  // alpha is marked too.
  for (size_t i = 0; i < out.pixels.size(); i += 4) {
    const uint8_t* a = &actual.pixels[i];
    uint8_t* d = &out.pixels[i];
    if (std::memcmp(a, &baseline.pixels[i], 4) == 0) {
      // Squeezes each channel into 128..213 (0 gives 128, 255 gives 128 + 85), which fits a byte
      // and leaves a pale picture on which the red marks stand out.
      d[0] = static_cast<uint8_t>(128 + a[0] / 3);
      d[1] = static_cast<uint8_t>(128 + a[1] / 3);
      d[2] = static_cast<uint8_t>(128 + a[2] / 3);
      d[3] = 255;
    } else {
      d[0] = 220;
      d[1] = 30;
      d[2] = 30;
      d[3] = 255;
    }
  }
  return out;
}

uint64_t count_differing(const driver::RgbaImage& a, const driver::RgbaImage& b) {
  // Only the length both buffers share is compared, so neither is read past its end.
  const size_t n = std::min(a.pixels.size(), b.pixels.size());
  uint64_t count = 0;
  for (size_t i = 0; i + 4 <= n; i += 4) count += std::memcmp(&a.pixels[i], &b.pixels[i], 4) != 0;
  // Pixels present in one picture only differ.
  const size_t longer = std::max(a.pixels.size(), b.pixels.size());
  // With 10 pixels against 8, the lengths are 40 and 32 bytes, and (40 - 32) / 4 adds 2.
  count += (longer - n) / 4;
  return count;
}

std::string VisualStop::text() const {
  if (const auto* t = std::get_if<std::string>(&why)) return *t;
  return std::get<driver::DriverError>(why).text();
}

// Stops at the first mask or rule that fails, so a caller gets either the complete list of
// rectangles or none. The masks come first, then the redaction rules.
Result<std::vector<driver::Rect>, VisualStop> resolve_masks(driver::AppDriver& driver,
                                                            const std::vector<std::string>& masks,
                                                            const std::vector<RedactionRule>& rules,
                                                            double css_scale) {
  std::vector<driver::Rect> rects;
  for (const std::string& mask : masks) {
    std::optional<driver::Rect> rect = VS_TRY(driver.element_rect(mask_selector(mask)).map_err(visual_stop));
    // A mask without an element stops the step instead of being skipped; otherwise the region it
    // should cover would be saved or compared uncovered.
    if (!rect) return err(VisualStop{fmt("assert_screenshot mask '{}' does not resolve to an element", {mask})});
    // The same factor goes to resolve_rects below, so the rectangles of masks and rules are on one
    // scale.
    rects.push_back(scale_rect(*rect, css_scale));
  }
  const std::vector<driver::Rect> redacted = VS_TRY(resolve_rects(driver, rules, css_scale).map_err(visual_stop));
  rects.insert(rects.end(), redacted.begin(), redacted.end());
  return rects;
}

Result<Path, VisualStop> mint_baseline(driver::AppDriver& driver, const Path& folder, std::string_view name,
                                       const std::vector<std::string>& masks,
                                       const std::vector<RedactionRule>& rules, double css_scale) {
  // A name that cannot be a file name stops before the driver is asked.
  VS_TRY_VOID(check_baseline_name(name).map_err(visual_stop));
  std::optional<driver::RgbaImage> shot = VS_TRY(driver.capture().map_err(visual_stop));
  if (!shot) return err(VisualStop{std::string(kNeedsCapture)});
  driver::RgbaImage picture = std::move(*shot);
  // The only picture handed on to be saved is the painted one.
  apply_masks(picture, VS_TRY(resolve_masks(driver, masks, rules, css_scale)));
  return save_baseline(folder, name, picture).map_err(visual_stop);
}

// Has three outcomes: a driver error, a present text when the check fails, and an empty verdict
// when it passes. A driver that captures nothing, a mask without an element and a missing baseline
// are failed checks, not driver errors.
Result<std::optional<std::string>, driver::DriverError> check_visual(
    driver::AppDriver& driver, std::string_view baseline, std::optional<double> threshold,
    const std::vector<std::string>& masks, const std::vector<RedactionRule>& rules, const VisualPaths& paths,
    double css_scale) {
  using Verdict = std::optional<std::string>;
  std::optional<driver::RgbaImage> shot = VS_TRY(driver.capture());
  if (!shot) return Verdict(std::string(kNeedsCapture));
  driver::RgbaImage actual = std::move(*shot);

  auto rects = resolve_masks(driver, masks, rules, css_scale);
  if (!rects) {
    VisualStop stop = std::move(rects.error());
    // A driver error leaves as the error of the result, while a plain text becomes the verdict.
    if (auto* e = std::get_if<driver::DriverError>(&stop.why)) return err(std::move(*e));
    return Verdict(std::get<std::string>(std::move(stop.why)));
  }
  apply_masks(actual, *rects);

  const std::string name = baseline_name(baseline);
  auto expected = load_baseline(paths.baselines, name);
  if (!expected) return Verdict(std::move(expected.error()));

  // Different sizes fail whatever the threshold is, and before any pixel is compared.
  if (actual.width != expected->width || actual.height != expected->height) {
    return Verdict(fmt("screenshot is {}x{} but baseline '{}' is {}x{} — viewport changed? re-record to refresh the "
                       "baseline",
                       {std::to_string(actual.width), std::to_string(actual.height), name,
                        std::to_string(expected->width), std::to_string(expected->height)}));
  }

  const uint64_t differing = count_differing(*expected, actual);
  // The cast comes before the multiplication so that the product is computed in 64 bits.
  const uint64_t total = static_cast<uint64_t>(actual.width) * actual.height;
  // A 100x50 picture has 5000 pixels, so 25 differing ones give 0.005. A picture without pixels
  // counts as unchanged, which also avoids dividing by zero.
  const double fraction = total == 0 ? 0.0 : static_cast<double>(differing) / static_cast<double>(total);
  const double allowed = threshold.value_or(0.0);
  // The threshold is a fraction, not a percentage, and the limit itself still passes. Without one
  // the limit is 0, so a single differing pixel fails.
  if (fraction <= allowed) return Verdict();

  // Pictures are written only once the limit is exceeded. The results of both writes are dropped
  // on purpose, so a full disk, say, does not replace the verdict about the pixels.
  const Path visual = paths.run_dir.join(Path("visual"));
  (void)save_png(visual.join(Path(name + ".actual.png")), actual);
  driver::RgbaImage diff = diff_image(*expected, actual);
  // The diff shows unchanged pixels faintly; the masked regions stay black
  // so that nothing hidden in the capture shows through it.
  apply_masks(diff, *rects);
  (void)save_png(visual.join(Path(name + ".diff.png")), diff);
  // Both fractions are shown as percentages with three decimals, 0.005 as 0.500. A very small
  // excess can therefore print the same number twice.
  return Verdict(fmt("visual diff {}% exceeds allowed {}% for baseline '{}' (see visual/{}.diff.png)",
                     {format_fixed(fraction * 100.0, 3), format_fixed(allowed * 100.0, 3), name, name}));
}

}  // namespace vs::evidence
