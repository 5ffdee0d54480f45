#include "support/scripted_driver.h"

#include "base/format.h"
#include "base/fs.h"
#include "base/number.h"
#include "base/time.h"
#include "evidence/image.h"

namespace vs::test_support {

using driver::FrameProbe;
using driver::FrameQuery;
using driver::KeyMod;
using driver::ScrollTarget;

namespace {

std::string flag(bool b) { return b ? "true" : "false"; }

std::string mods_text(const std::vector<KeyMod>& mods) {
  std::vector<std::string> names;
  for (auto m : mods) names.emplace_back(driver::key_mod_name(m));
  return join(names, "+");
}

std::string scroll_text(ScrollTarget t) {
  switch (t.kind) {
    case ScrollTarget::Kind::Top: return "top";
    case ScrollTarget::Kind::Bottom: return "bottom";
    case ScrollTarget::Kind::IntoView: return "into_view";
    case ScrollTarget::Kind::ToPx: return std::to_string(t.px) + "px";
  }
  return "";
}

// Takes the front of a queue; the last entry stays once it is the only one.
template <class T>
std::optional<T> take_sticky(std::deque<T>& q) {
  if (q.empty()) return std::nullopt;
  T v = q.front();
  if (q.size() > 1) q.pop_front();
  return v;
}

}  // namespace

std::string key_of(const UiaSelector& sel) {
  std::vector<std::string> parts;
  auto add = [&](std::string_view field, const std::optional<std::string>& v) {
    if (v) parts.push_back(std::string(field) + "=" + *v);
  };
  add("automation_id", sel.automation_id);
  add("name", sel.name);
  add("control_type", sel.control_type);
  add("css", sel.css);
  add("relation", sel.relation);
  add("role", sel.role);
  add("ancestor_role", sel.ancestor_role);
  add("ancestor_name", sel.ancestor_name);
  if (sel.cell) {
    std::string cell = "cell=" + sel.cell->column_text + "@" + sel.cell->row_anchor;
    for (const auto& a : sel.cell->row_anchor_also) cell += "+" + a;
    parts.push_back(cell);
  }
  if (sel.scope) {
    UiaSelector scope_only;
    scope_only.scope = sel.scope;
    parts.push_back("scope=" + scope_only.display());
  }
  if (sel.frame) {
    std::string frame = "frame=" + sel.frame->frame;
    if (sel.frame->css) frame += "/css=" + *sel.frame->css;
    if (sel.frame->id) frame += "/id=" + *sel.frame->id;
    if (sel.frame->text) frame += "/text=" + *sel.frame->text;
    parts.push_back(frame);
  }
  return join(parts, ",");
}

ScriptedElement& Script::add(const UiaSelector& sel, ScriptedElement e) {
  auto& matches = elements[key_of(sel)];
  matches.push_back(std::move(e));
  return matches.back();
}

ScriptedElement* Script::find(const UiaSelector& sel) {
  auto it = elements.find(key_of(sel));
  if (it == elements.end()) return nullptr;
  const uint32_t nth = sel.nth.value_or(1);
  if (nth == 0 || nth > it->second.size()) return nullptr;
  return &it->second[nth - 1];
}

void Script::fail_next(std::string_view op, DriverError e) {
  faults[std::string(op)].push_back(std::move(e));
}

void Script::open_dialog(const ScriptedDialog& d) {
  if (arm) {
    FiredDialog f;
    f.dialog_type = d.type;
    f.message = d.message;
    f.accepted = arm->disposition == trace::DialogDisposition::Accept;
    if (f.accepted && d.type == "prompt") f.reply = arm->reply;
    fired = std::move(f);
    arm.reset();
  } else {
    unexpected = FiredDialog{d.type, d.message, std::nullopt, false};
  }
}

Result<RgbaImage, std::string> read_png_rgba(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return err(std::move(bytes.error()));
  return evidence::decode_image(*bytes);
}

Result<void, std::string> write_png_rgba(const std::string& path, const RgbaImage& image) {
  auto png = evidence::encode_png(image);
  if (!png) return err(std::move(png.error()));
  return atomic_write(path, *png);
}

// Each operation first takes a queued fault, then logs the call, then keeps
// the default when the script lists it as unsupported.
#define SCRIPTED_ENTER(op, ...)                                               \
  do {                                                                        \
    auto& q_ = s_->faults[op];                                                \
    if (!q_.empty()) {                                                        \
      DriverError e_ = q_.front();                                            \
      q_.pop_front();                                                         \
      return err(std::move(e_));                                              \
    }                                                                         \
    s_->log.push_back(std::string(op) + "(" + join({__VA_ARGS__}, ", ") + ")"); \
  } while (0)

#define SCRIPTED_DEFAULT(op, call) \
  if (s_->unsupported.count(op)) return AppDriver::call

namespace {

DriverResult<ScriptedElement*> live_element(Script& s, const UiaSelector& sel) {
  ScriptedElement* e = s.find(sel);
  if (e == nullptr || !e->present) {
    return driver::refusal(fmt("no element matches [{}]", {sel.display()}));
  }
  return e;
}

void activate(Script& s, const ScriptedElement& e) {
  const ScriptedEffects effects = e.on_click;  // the element may move below
  for (const auto& k : effects.reveal) {
    for (auto& m : s.elements[k]) m.present = true;
  }
  for (const auto& k : effects.remove) {
    for (auto& m : s.elements[k]) m.present = false;
  }
  if (effects.url) s.url = *effects.url;
  if (effects.title) s.title = *effects.title;
  if (effects.dialog) s.open_dialog(*effects.dialog);
}

}  // namespace

DriverResult<std::optional<CellHints>> ScriptedDriver::cell_hints(const UiaSelector& sel) {
  SCRIPTED_ENTER("cell_hints", sel.display());
  SCRIPTED_DEFAULT("cell_hints", cell_hints(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  return e->cell_hints;
}

DriverResult<std::optional<ScopeHints>> ScriptedDriver::scope_hints(const UiaSelector& sel) {
  SCRIPTED_ENTER("scope_hints", sel.display());
  SCRIPTED_DEFAULT("scope_hints", scope_hints(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  return e->scope_hints;
}

DriverResult<std::optional<A11yHints>> ScriptedDriver::a11y_hint(const UiaSelector& sel) {
  SCRIPTED_ENTER("a11y_hint", sel.display());
  SCRIPTED_DEFAULT("a11y_hint", a11y_hint(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  return e->a11y;
}

DriverResult<std::optional<trace::Fingerprint>> ScriptedDriver::fingerprint(
    const UiaSelector& sel) {
  SCRIPTED_ENTER("fingerprint", sel.display());
  SCRIPTED_DEFAULT("fingerprint", fingerprint(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  return e->fingerprint;
}

DriverResult<FrameProbe> ScriptedDriver::probe_frame(const FrameQuery& query) {
  SCRIPTED_ENTER("probe_frame", query.frame);
  SCRIPTED_DEFAULT("probe_frame", probe_frame(query));
  auto it = s_->frames.find(query.frame);
  if (it == s_->frames.end()) {
    std::vector<std::string> names;
    for (const auto& [name, frame] : s_->frames) names.push_back(name);
    return FrameProbe::no_frame(std::move(names));
  }
  if (it->second.cross_origin) return FrameProbe::cross_origin();
  std::string target;
  if (query.css) {
    target = "css=" + *query.css;
  } else if (query.id) {
    target = "id=" + *query.id;
  } else if (query.text) {
    target = "text=" + *query.text;
  }
  auto t = it->second.targets.find(target);
  if (t == it->second.targets.end()) return FrameProbe::reached(false, "");
  return FrameProbe::reached(true, t->second);
}

DriverResult<json::Value> ScriptedDriver::agent_segment(const json::Value& steps,
                                                        const std::optional<json::Value>& cassette,
                                                        const trace::CaptureMap& captures) {
  SCRIPTED_ENTER("agent_segment", json::write(steps), cassette ? "cassette" : "live");
  if (s_->unsupported.count("agent_segment") || !s_->agent_result) {
    return AppDriver::agent_segment(steps, cassette, captures);
  }
  return *s_->agent_result;
}

DriverResult<void> ScriptedDriver::launch(std::string_view target, std::string_view window_title,
                                          std::chrono::milliseconds timeout) {
  SCRIPTED_ENTER("launch", std::string(target), std::string(window_title),
                 format_duration_debug(timeout));
  s_->launches.push_back(AppTarget{std::string(target), std::string(window_title)});
  if (s_->url.empty()) s_->url = std::string(target);
  return {};
}

DriverResult<bool> ScriptedDriver::element_exists(const UiaSelector& sel) {
  SCRIPTED_ENTER("element_exists", sel.display());
  ScriptedElement* e = s_->find(sel);
  if (e == nullptr || !e->present) return false;
  if (e->hidden_probes > 0) {
    --e->hidden_probes;
    return false;
  }
  return true;
}

DriverResult<void> ScriptedDriver::invoke(const UiaSelector& sel) {
  SCRIPTED_ENTER("invoke", sel.display());
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  activate(*s_, *e);
  return {};
}

DriverResult<std::string> ScriptedDriver::read_text(const UiaSelector& sel) {
  SCRIPTED_ENTER("read_text", sel.display());
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  return e->text;
}

DriverResult<void> ScriptedDriver::type_text(const UiaSelector& sel, std::string_view text) {
  SCRIPTED_ENTER("type_text", sel.display(), std::string(text));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  e->text = std::string(text);
  return {};
}

DriverResult<void> ScriptedDriver::clear_text(const UiaSelector& sel) {
  SCRIPTED_ENTER("clear_text", sel.display());
  SCRIPTED_DEFAULT("clear_text", clear_text(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  e->text.clear();
  return {};
}

DriverResult<void> ScriptedDriver::type_focused(std::string_view text) {
  SCRIPTED_ENTER("type_focused", std::string(text));
  SCRIPTED_DEFAULT("type_focused", type_focused(text));
  s_->typed_focused.emplace_back(text);
  return {};
}

DriverResult<void> ScriptedDriver::press_key(std::string_view key,
                                             const std::vector<KeyMod>& modifiers) {
  SCRIPTED_ENTER("press_key", std::string(key), mods_text(modifiers));
  SCRIPTED_DEFAULT("press_key", press_key(key, modifiers));
  std::string chord = mods_text(modifiers);
  s_->keys.push_back(chord.empty() ? std::string(key) : chord + "+" + std::string(key));
  return {};
}

DriverResult<bool> ScriptedDriver::element_enabled(const UiaSelector& sel) {
  SCRIPTED_ENTER("element_enabled", sel.display());
  SCRIPTED_DEFAULT("element_enabled", element_enabled(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  return e->enabled;
}

DriverResult<void> ScriptedDriver::click_at(const UiaSelector& sel, double x, double y) {
  SCRIPTED_ENTER("click_at", sel.display(), format_f64_display(x), format_f64_display(y));
  SCRIPTED_DEFAULT("click_at", click_at(sel, x, y));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  activate(*s_, *e);
  return {};
}

DriverResult<void> ScriptedDriver::select_options(const UiaSelector& sel,
                                                  const std::vector<std::string>& values) {
  SCRIPTED_ENTER("select_options", sel.display(), join(values, "|"));
  SCRIPTED_DEFAULT("select_options", select_options(sel, values));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  e->selected = values;
  return {};
}

DriverResult<void> ScriptedDriver::drag(const UiaSelector& source, const UiaSelector& target) {
  SCRIPTED_ENTER("drag", source.display(), target.display());
  SCRIPTED_DEFAULT("drag", drag(source, target));
  VS_TRY(live_element(*s_, source));
  VS_TRY(live_element(*s_, target));
  return {};
}

DriverResult<std::optional<bool>> ScriptedDriver::element_visible(const UiaSelector& sel) {
  SCRIPTED_ENTER("element_visible", sel.display());
  SCRIPTED_DEFAULT("element_visible", element_visible(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  return e->visible;
}

DriverResult<std::string> ScriptedDriver::surface_text() {
  SCRIPTED_ENTER("surface_text");
  SCRIPTED_DEFAULT("surface_text", surface_text());
  if (s_->surface_text) return *s_->surface_text;
  std::vector<std::string> texts;
  for (const auto& [key, matches] : s_->elements) {
    for (const auto& m : matches) {
      if (m.present && !m.text.empty()) texts.push_back(m.text);
    }
  }
  return join(texts, "\n");
}

DriverResult<void> ScriptedDriver::set_window_geometry(uint32_t width, uint32_t height,
                                                       std::optional<WindowPosition> position) {
  std::string geometry = std::to_string(width) + "x" + std::to_string(height);
  if (position) geometry += "+" + std::to_string(position->x) + "+" + std::to_string(position->y);
  SCRIPTED_ENTER("set_window_geometry", geometry);
  SCRIPTED_DEFAULT("set_window_geometry", set_window_geometry(width, height, position));
  s_->geometry = geometry;
  return {};
}

DriverResult<bool> ScriptedDriver::element_checked(const UiaSelector& sel) {
  SCRIPTED_ENTER("element_checked", sel.display());
  SCRIPTED_DEFAULT("element_checked", element_checked(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  return e->checked;
}

DriverResult<void> ScriptedDriver::set_checked(const UiaSelector& sel, bool checked) {
  SCRIPTED_ENTER("set_checked", sel.display(), flag(checked));
  SCRIPTED_DEFAULT("set_checked", set_checked(sel, checked));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  e->checked = checked;
  return {};
}

DriverResult<std::optional<std::string>> ScriptedDriver::element_attribute(
    const UiaSelector& sel, std::string_view name) {
  SCRIPTED_ENTER("element_attribute", sel.display(), std::string(name));
  SCRIPTED_DEFAULT("element_attribute", element_attribute(sel, name));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  auto it = e->attributes.find(std::string(name));
  if (it == e->attributes.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

DriverResult<std::string> ScriptedDriver::element_computed_style(const UiaSelector& sel,
                                                                 std::string_view property) {
  SCRIPTED_ENTER("element_computed_style", sel.display(), std::string(property));
  SCRIPTED_DEFAULT("element_computed_style", element_computed_style(sel, property));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  auto it = e->styles.find(std::string(property));
  return it == e->styles.end() ? std::string() : it->second;
}

DriverResult<void> ScriptedDriver::scroll(const UiaSelector* target, ScrollTarget to) {
  SCRIPTED_ENTER("scroll", target ? target->display() : std::string("page"), scroll_text(to));
  SCRIPTED_DEFAULT("scroll", scroll(target, to));
  if (target) VS_TRY(live_element(*s_, *target));
  return {};
}

DriverResult<std::string> ScriptedDriver::current_url() {
  SCRIPTED_ENTER("current_url");
  SCRIPTED_DEFAULT("current_url", current_url());
  return s_->url;
}

DriverResult<CookieProbe> ScriptedDriver::probe_cookie(std::string_view name) {
  SCRIPTED_ENTER("probe_cookie", std::string(name));
  SCRIPTED_DEFAULT("probe_cookie", probe_cookie(name));
  auto it = s_->cookies.find(std::string(name));
  if (it != s_->cookies.end()) return CookieProbe{it->second};
  std::vector<std::string> present;
  for (const auto& [n, c] : s_->cookies) present.push_back(n);
  return CookieProbe::missing(std::move(present));
}

DriverResult<std::string> ScriptedDriver::page_title() {
  SCRIPTED_ENTER("page_title");
  SCRIPTED_DEFAULT("page_title", page_title());
  return s_->title;
}

DriverResult<void> ScriptedDriver::stage_session(WebSession session) {
  SCRIPTED_ENTER("stage_session", std::to_string(session.cookies.size()) + " cookies",
                 std::to_string(session.local_storage.size()) + " entries");
  SCRIPTED_DEFAULT("stage_session", stage_session(std::move(session)));
  s_->staged_session = std::move(session);
  return {};
}

DriverResult<void> ScriptedDriver::stage_credentials(LoginCredentials credentials) {
  SCRIPTED_ENTER("stage_credentials", credentials.user);
  SCRIPTED_DEFAULT("stage_credentials", stage_credentials(std::move(credentials)));
  s_->staged_credentials = std::move(credentials);
  return {};
}

DriverResult<void> ScriptedDriver::navigate(std::string_view url) {
  SCRIPTED_ENTER("navigate", std::string(url));
  SCRIPTED_DEFAULT("navigate", navigate(url));
  s_->url = std::string(url);
  s_->navigations.emplace_back(url);
  return {};
}

DriverResult<void> ScriptedDriver::reload() {
  SCRIPTED_ENTER("reload");
  SCRIPTED_DEFAULT("reload", reload());
  return {};
}

DriverResult<ScreenSize> ScriptedDriver::screen_size() {
  SCRIPTED_ENTER("screen_size");
  return s_->screen;
}

DriverResult<std::optional<RgbaImage>> ScriptedDriver::capture() {
  SCRIPTED_ENTER("capture");
  SCRIPTED_DEFAULT("capture", capture());
  if (auto file = take_sticky(s_->screenshot_files)) {
    auto image = read_png_rgba(*file);
    if (!image) return err(DriverError::capture(*file + ": " + image.error()));
    return std::optional<RgbaImage>(std::move(image).value());
  }
  return take_sticky(s_->screenshots);
}

DriverResult<std::optional<Rect>> ScriptedDriver::element_rect(const UiaSelector& sel) {
  SCRIPTED_ENTER("element_rect", sel.display());
  SCRIPTED_DEFAULT("element_rect", element_rect(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  auto r = take_sticky(e->rects);
  return r ? *r : std::optional<Rect>{};
}

DriverResult<std::vector<Rect>> ScriptedDriver::password_rects() {
  SCRIPTED_ENTER("password_rects");
  SCRIPTED_DEFAULT("password_rects", password_rects());
  return s_->password_rects;
}

DriverResult<std::optional<std::string>> ScriptedDriver::scene() {
  SCRIPTED_ENTER("scene");
  SCRIPTED_DEFAULT("scene", scene());
  return s_->scene;
}

DriverResult<std::optional<DebugBundle>> ScriptedDriver::debug_bundle() {
  SCRIPTED_ENTER("debug_bundle");
  SCRIPTED_DEFAULT("debug_bundle", debug_bundle());
  return s_->debug;
}

DriverResult<std::optional<bool>> ScriptedDriver::element_receives_events(
    const UiaSelector& sel) {
  SCRIPTED_ENTER("element_receives_events", sel.display());
  SCRIPTED_DEFAULT("element_receives_events", element_receives_events(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  return e->receives_events;
}

DriverResult<std::optional<std::string>> ScriptedDriver::today() {
  SCRIPTED_ENTER("today");
  SCRIPTED_DEFAULT("today", today());
  return s_->today;
}

DriverResult<std::optional<std::string>> ScriptedDriver::occluding_element(
    const UiaSelector& sel) {
  SCRIPTED_ENTER("occluding_element", sel.display());
  SCRIPTED_DEFAULT("occluding_element", occluding_element(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  return e->occluder;
}

DriverResult<std::optional<std::string>> ScriptedDriver::actionability_gate(
    const UiaSelector& sel) {
  SCRIPTED_ENTER("actionability_gate", sel.display());
  SCRIPTED_DEFAULT("actionability_gate", actionability_gate(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  auto g = take_sticky(e->gates);
  return g ? *g : std::optional<std::string>{};
}

DriverResult<void> ScriptedDriver::stage_mocks(std::vector<WebMock> mocks) {
  SCRIPTED_ENTER("stage_mocks", std::to_string(mocks.size()) + " mocks");
  SCRIPTED_DEFAULT("stage_mocks", stage_mocks(std::move(mocks)));
  s_->staged_mocks = std::move(mocks);
  return {};
}

DriverResult<void> ScriptedDriver::set_files(const UiaSelector& sel,
                                             const std::vector<std::string>& paths) {
  SCRIPTED_ENTER("set_files", sel.display(), join(paths, "|"));
  SCRIPTED_DEFAULT("set_files", set_files(sel, paths));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  e->files = paths;
  return {};
}

DriverResult<std::string> ScriptedDriver::wait_for_download(std::chrono::milliseconds timeout) {
  SCRIPTED_ENTER("wait_for_download", format_duration_debug(timeout));
  SCRIPTED_DEFAULT("wait_for_download", wait_for_download(timeout));
  if (s_->downloads.empty()) {
    return err(DriverError::browser(
        fmt("wait for download: no download landed within {}", {format_duration_debug(timeout)})));
  }
  std::string path = s_->downloads.front();
  s_->downloads.pop_front();
  return path;
}

DriverResult<void> ScriptedDriver::context_click(const UiaSelector& sel) {
  SCRIPTED_ENTER("context_click", sel.display());
  SCRIPTED_DEFAULT("context_click", context_click(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  activate(*s_, *e);
  return {};
}

DriverResult<void> ScriptedDriver::double_click(const UiaSelector& sel) {
  SCRIPTED_ENTER("double_click", sel.display());
  SCRIPTED_DEFAULT("double_click", double_click(sel));
  ScriptedElement* e = VS_TRY(live_element(*s_, sel));
  activate(*s_, *e);
  return {};
}

DriverResult<void> ScriptedDriver::hover(const UiaSelector& sel) {
  SCRIPTED_ENTER("hover", sel.display());
  SCRIPTED_DEFAULT("hover", hover(sel));
  VS_TRY(live_element(*s_, sel));
  return {};
}

DriverResult<void> ScriptedDriver::arm_dialog(DialogArm arm) {
  SCRIPTED_ENTER("arm_dialog",
                 arm.disposition == trace::DialogDisposition::Accept ? "accept" : "dismiss");
  SCRIPTED_DEFAULT("arm_dialog", arm_dialog(std::move(arm)));
  s_->arm = std::move(arm);
  s_->fired.reset();
  return {};
}

std::optional<FiredDialog> ScriptedDriver::take_fired_dialog() {
  s_->log.push_back("take_fired_dialog()");
  if (s_->unsupported.count("take_fired_dialog")) return AppDriver::take_fired_dialog();
  s_->arm.reset();
  return std::exchange(s_->fired, std::nullopt);
}

std::optional<FiredDialog> ScriptedDriver::take_unexpected_dialog() {
  s_->log.push_back("take_unexpected_dialog()");
  if (s_->unsupported.count("take_unexpected_dialog")) return AppDriver::take_unexpected_dialog();
  return std::exchange(s_->unexpected, std::nullopt);
}

DriverResult<void> ScriptedDriver::stage_browser(WebBrowserConfig config) {
  SCRIPTED_ENTER("stage_browser", config.clock ? "clock" : "emulation");
  SCRIPTED_DEFAULT("stage_browser", stage_browser(std::move(config)));
  s_->staged_browser = std::move(config);
  return {};
}

}  // namespace vs::test_support
