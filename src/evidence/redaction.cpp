/*
 * Turns redaction rules into trace header entries and back, finds the rectangles they cover on the
 * current screen, and paints those black. Entries become rules first, resolve_rects then asks the
 * driver where the elements lie, and paint_masks takes the result. Reading and resolving both stop
 * at the first error, so a caller gets a complete list or none.
 */
#include "evidence/redaction.h"

#include "evidence/describe_redaction.h"
#include "evidence/image.h"

VS_EVIDENCE_REDACTION_RECORDS(VS_CODEC_DEFINE)

namespace vs::evidence {

Result<std::vector<RedactionRule>, std::string> rules_from_header(const std::vector<json::Value>& entries) {
  std::vector<RedactionRule> rules;
  rules.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // The index counts from 0, so a bad third entry is reported as `redaction[2]: `.
    rules.push_back(VS_TRY(codec::from_value<RedactionRule>(entries[i])
                               .map_err(codec::DeError::rendered(codec::Road::json_value()))
                               .map_err(prefixed("redaction[" + std::to_string(i) + "]: "))));
  }
  return rules;
}

std::vector<json::Value> rules_to_header(const std::vector<RedactionRule>& rules) {
  std::vector<json::Value> out;
  out.reserve(rules.size());
  for (const RedactionRule& rule : rules) out.push_back(codec::to_value(rule));
  return out;
}

Result<std::vector<driver::Rect>, driver::DriverError> resolve_rects(driver::AppDriver& driver,
                                                                     const std::vector<RedactionRule>& rules,
                                                                     double css_scale) {
  const std::vector<driver::Rect> passwords = VS_TRY(driver.password_rects());
  std::vector<driver::Rect> rects;
  rects.reserve(passwords.size() + rules.size());
  for (const driver::Rect& r : passwords) rects.push_back(scale_rect(r, css_scale));
  for (const RedactionRule& rule : rules) {
    const RedactTarget& t = rule.target;
    if (t.kind == RedactTarget::Kind::Rect) {
      rects.push_back(t.rect);
      continue;
    }
    // Rect was handled above, so whatever is not Css here is an automation id.
    const driver::UiaSelector sel = t.kind == RedactTarget::Kind::Css ? driver::UiaSelector::by_css(t.text)
                                                                      : driver::UiaSelector::by_id(t.text);
    // A driver error returns from the function, while an empty optional skips just this rule.
    if (std::optional<driver::Rect> rect = VS_TRY(driver.element_rect(sel)))
      rects.push_back(scale_rect(*rect, css_scale));
  }
  return rects;
}

void paint_masks(driver::RgbaImage& image, const std::vector<driver::Rect>& rects) {
  for (const driver::Rect& r : rects) fill_rect(image, r, Rgba{0, 0, 0, 255});
}

}  // namespace vs::evidence
