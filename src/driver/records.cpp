// Display forms and constructors of the driver records.
#include "driver/records.h"

#include "driver/field.h"
#include "trace/refs.h"

namespace vs::driver {
namespace {

// Only the bytes a to z change, whatever the locale, so digits, punctuation and the bytes of
// multi-byte characters pass through untouched.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string UiaSelector::display() const {
  std::string out;
  // The comma goes in front of a part, and only once something has been written, so absent fields
  // leave no stray separators.
  auto part = [&](std::string_view label, std::string_view value) {
    if (!out.empty()) out += ',';
    out += label;
    out += '=';
    out += value;
  };
  if (automation_id) part("automation_id", *automation_id);
  if (name) part("name", *name);
  if (control_type) part("control_type", *control_type);
  if (css) part("css", *css);
  if (nth) part("nth", std::to_string(*nth));
  if (scope) {
    std::string inner;
    // One inner form is shown even if several are set: the CSS selector wins over the id, and the
    // id over the text. With none set the quotes stay empty.
    if (scope->inner_css) {
      inner = *scope->inner_css;
    } else if (scope->inner_id) {
      inner = "#" + *scope->inner_id;
    } else if (scope->inner_text) {
      inner = *scope->inner_text;
    }
    if (!out.empty()) out += ',';
    // With `inner_id` "save", container "item" and anchor "Bob" this gives: "#save" in the item
    // containing "Bob", with the quotes included.
    out += '"' + inner + "\" in the " + scope->container + " containing \"" + scope->anchor + '"';
  }
  return out;
}

std::string UiaSelector::web_display() const {
  // An absent `control_type` compares unequal to the marker, so a selector with a name alone keeps
  // the plain form.
  if (!name || control_type != std::optional<std::string>(kFieldControl)) return display();
  UiaSelector rest = *this;
  // Both fields are cleared in the copy because "field=" already stands for them. Name "Title"
  // with the marker and `nth` 2 reads "field=Title,nth=2".
  rest.name.reset();
  rest.control_type.reset();
  const std::string more = rest.display();
  return "field=" + *name + (more.empty() ? "" : "," + more);
}

WebMock WebMock::from_rule_parts(std::string url_contains, std::optional<std::string> method,
                                 uint16_t status, std::optional<std::string> content_type,
                                 const std::optional<json::Value>& body) {
  WebMock m;
  m.url_contains = std::move(url_contains);
  if (method) m.method = ascii_upper(*method);
  m.status = status;
  bool json_body = false;
  if (body) {
    // A text body skips `json::write`, which would put it in quotes and escape it. A body that
    // holds JSON null is still a body: it is written as "null" and counts as JSON below.
    if (body->is_string()) {
      m.body = body->as_string();
    } else {
      m.body = json::write(*body);
      json_body = true;
    }
  }
  if (content_type) {
    // A given type wins even when it is empty; the default applies only when none was given.
    m.content_type = std::move(*content_type);
  } else {
    m.content_type = json_body ? "application/json" : "text/plain";
  }
  return m;
}

WebMock WebMock::from_rule(const trace::MockRule& rule) {
  return from_rule_parts(rule.url_contains, rule.method, rule.status, rule.content_type, rule.body);
}

WebBrowserConfig WebBrowserConfig::from_setup_parts(
    const std::optional<trace::ViewportSetup>& viewport, std::optional<std::string> user_agent,
    std::vector<std::string> args, std::optional<WebClock> clock,
    std::optional<uint32_t> random_seed, std::optional<std::string> downloads_dir) {
  WebBrowserConfig c;
  if (viewport) {
    WebViewport v;
    v.width = viewport->width;
    v.height = viewport->height;
    v.device_scale_factor = viewport->device_scale_factor.value_or(1.0);
    v.mobile = viewport->mobile.value_or(false);
    v.touch = viewport->touch.value_or(false);
    c.viewport = v;
  }
  c.user_agent = std::move(user_agent);
  c.args = std::move(args);
  c.clock = std::move(clock);
  c.random_seed = random_seed;
  c.downloads_dir = std::move(downloads_dir);
  return c;
}

WebClock web_clock(const trace::ClockSetup& clock) { return WebClock{clock.at, clock.timezone}; }

WebSession WebSession::from_resolved(const trace::ResolvedSession& resolved) {
  WebSession s;
  for (const auto& c : resolved.cookies) s.cookies.push_back(WebCookie{c.name, c.value, c.domain});
  s.local_storage = resolved.local_storage;
  return s;
}

KeyMod key_mod(trace::KeyModifier m) {
  switch (m) {
    case trace::KeyModifier::Ctrl: return KeyMod::Ctrl;
    case trace::KeyModifier::Alt: return KeyMod::Alt;
    case trace::KeyModifier::Shift: return KeyMod::Shift;
    case trace::KeyModifier::Win: return KeyMod::Meta;
    // The platform shortcut key is Ctrl on this platform.
    case trace::KeyModifier::Mod: return KeyMod::Ctrl;
  }
  return KeyMod::Ctrl;
}

// Order and duplicates are kept, so Ctrl together with Mod yields Ctrl twice.
std::vector<KeyMod> key_mods(const std::vector<trace::KeyModifier>& ms) {
  std::vector<KeyMod> out;
  out.reserve(ms.size());
  for (auto m : ms) out.push_back(key_mod(m));
  return out;
}

// Combine these bits with OR, not addition: Ctrl and Shift make 10, but a repeated Ctrl would add
// up to 4, which is Meta.
uint32_t key_mod_bit(KeyMod m) {
  switch (m) {
    case KeyMod::Alt: return 1;
    case KeyMod::Ctrl: return 2;
    case KeyMod::Meta: return 4;
    case KeyMod::Shift: return 8;
  }
  // Reached only by a value outside the enumerators; it adds no modifier.
  return 0;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view key_mod_name(KeyMod m) {
  switch (m) {
    case KeyMod::Ctrl: return "Ctrl";
    case KeyMod::Alt: return "Alt";
    case KeyMod::Shift: return "Shift";
    case KeyMod::Meta: return "Meta";
  }
  return "";
}

}  // namespace vs::driver
