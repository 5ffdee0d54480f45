/*
 * Builds a whole AppDriver out of one table of operations and a set of hand-written behaviours,
 * all working on the shared Script. The table is expanded twice: first into log and default
 * methods in Defaults, then into the ScriptedDriver methods themselves, which pick between a
 * queued fault, the default and the method in Behaviours. Behaviours must derive from Defaults,
 * because it overrides by hiding names and not by virtual calls. Selectors become text keys, and
 * nearly every element operation finds its element through live_element, so a missing one gives
 * the same refusal. State changed by one call, such as typed text or revealed elements, is what
 * later calls read.
 */
#include "support/scripted_driver.h"

#include "base/format.h"
#include "base/fs.h"
#include "base/number.h"
#include "base/time.h"
#include "evidence/image.h"

namespace vs::test_support {

namespace {

std::string flag(bool b) { return b ? "true" : "false"; }

// Keeps the order given, so Ctrl then Shift reads "Ctrl+Shift". An empty list gives an empty text,
// which press_key tests for.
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
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers that warn about unhandled enumerators can point out a new Kind.
  return "";
}

// Takes the front of a queue; the last entry stays once it is the only one.
template <class T>
std::optional<T> take_sticky(std::deque<T>& q) {
  // For queues whose entries are themselves optional, the outer none means an empty queue, while
  // an inner none is a scripted answer.
  if (q.empty()) return std::nullopt;
  // Copied, not moved, because the entry may have to stay for the next call. A queue of a, b
  // answers a, b, b and so on.
  T v = q.front();
  if (q.size() > 1) q.pop_front();
  return v;
}

}  // namespace

// The fields are added in a fixed order, so equal selectors give equal keys however they were
// built: name "Save" with css "#s" gives "name=Save,css=#s". Tests write such keys by hand in
// `reveal` and `remove`, so a change of order or spelling here breaks them.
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
    // Column "Price" at row anchor "Apple" with the further anchor "Red" gives
    // "cell=Price@Apple+Red".
    std::string cell = "cell=" + sel.cell->column_text + "@" + sel.cell->row_anchor;
    for (const auto& a : sel.cell->row_anchor_also) cell += "+" + a;
    parts.push_back(cell);
  }
  if (sel.scope) {
    // The scope is rendered through a selector that holds nothing else, so the other fields do not
    // appear twice in the key. The key thus follows the wording of display().
    UiaSelector scope_only;
    scope_only.scope = sel.scope;
    parts.push_back("scope=" + scope_only.display());
  }
  if (sel.frame) {
    // Frame "pay" with css "#card" gives "frame=pay/css=#card"; absent parts leave no trace.
    std::string frame = "frame=" + sel.frame->frame;
    if (sel.frame->css) frame += "/css=" + *sel.frame->css;
    if (sel.frame->id) frame += "/id=" + *sel.frame->id;
    if (sel.frame->text) frame += "/text=" + *sel.frame->text;
    parts.push_back(frame);
  }
  return join(parts, ",");
}

// The reference points into the vector for this key, so a later add under the same key may
// invalidate it. Adds under other keys do not, since map nodes stay where they are.
ScriptedElement& Script::add(const UiaSelector& sel, ScriptedElement e) {
  auto& matches = elements[key_of(sel)];
  matches.push_back(std::move(e));
  return matches.back();
}

// Elements that are not present keep their place in the count: after the first match is removed,
// nth 2 still picks the same element.
ScriptedElement* Script::find(const UiaSelector& sel) {
  auto it = elements.find(key_of(sel));
  if (it == elements.end()) return nullptr;
  const uint32_t nth = sel.nth.value_or(1);
  // nth counts from 1, so 0 must be turned away before the subtraction below, where it would wrap.
  // An entry with no matches also ends here, because the default nth of 1 is past its size.
  if (nth == 0 || nth > it->second.size()) return nullptr;
  return &it->second[nth - 1];
}

// `op` has to be spelled as in the operations table, since take_fault looks it up by that name.
// Several errors for one operation come back in the order they were queued.
void Script::fail_next(std::string_view op, DriverError e) {
  faults[std::string(op)].push_back(std::move(e));
}

// One arm answers one dialog; a second dialog before the next arm_dialog counts as unexpected.
// `fired` and `unexpected` each hold a single dialog, so a newer one replaces an older one that
// was not taken.
void Script::open_dialog(const ScriptedDialog& d) {
  if (arm) {
    FiredDialog f;
    f.dialog_type = d.type;
    f.message = d.message;
    f.accepted = arm->disposition == trace::DialogDisposition::Accept;
    if (f.accepted && d.type == "prompt") f.reply = arm->reply;
    fired = std::move(f);
    // Must come after the disposition and reply have been read from the arm.
    arm.reset();
  } else {
    unexpected = FiredDialog{d.type, d.message, std::nullopt, false};
  }
}

// Failures to read and to decode both come back as the error text; capture puts the path in front
// of it.
Result<RgbaImage, std::string> read_png_rgba(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return err(std::move(bytes.error()));
  return evidence::decode_image(*bytes);
}

// Encodes first, so a picture that cannot be encoded leaves the file at `path` untouched.
Result<void, std::string> write_png_rgba(const std::string& path, const RgbaImage& image) {
  auto png = evidence::encode_png(image);
  if (!png) return err(std::move(png.error()));
  return atomic_write(path, *png);
}

namespace {

// The pointer leads into the script's own vector, so changes through it persist, but it must not
// be kept past a change to that key's matches. `hidden_probes` is not consulted: an element that
// element_exists still denies can already be read or clicked.
DriverResult<ScriptedElement*> live_element(Script& s, const UiaSelector& sel) {
  ScriptedElement* e = s.find(sel);
  if (e == nullptr || !e->present) {
    return driver::refusal(fmt("no element matches [{}]", {sel.display()}));
  }
  return e;
}

// Reveal runs before remove, so a key in both lists ends up not present. The dialog comes last,
// when url, title and elements already have their new state. A url changed here is not added to
// `navigations`.
void activate(Script& s, const ScriptedElement& e) {
  const ScriptedEffects effects = e.on_click;  // the element may move below
  // A key without matches gets an empty entry from operator[], which find treats like a missing
  // one.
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

// 1280 by 720 at position 10, 20 gives "1280x720+10+20", and without a position "1280x720". The
// log entry and `Script::geometry` share this form.
std::string geometry_text(uint32_t width, uint32_t height, std::optional<WindowPosition> position) {
  std::string geometry = std::to_string(width) + "x" + std::to_string(height);
  if (position) geometry += "+" + std::to_string(position->x) + "+" + std::to_string(position->y);
  return geometry;
}

// How an argument reads in the log; capture maps are run state, not part of
// what the driver was asked, and are left out.
std::optional<std::string> log_form(const UiaSelector& sel) { return sel.display(); }
// A null pointer stands for the page itself. Without this overload the pointer would convert to
// bool and be logged as "true".
std::optional<std::string> log_form(const UiaSelector* sel) {
  return sel ? sel->display() : std::string("page");
}
std::optional<std::string> log_form(std::string_view text) { return std::string(text); }
std::optional<std::string> log_form(bool b) { return flag(b); }
std::optional<std::string> log_form(double v) { return format_f64_display(v); }
std::optional<std::string> log_form(std::chrono::milliseconds d) { return format_duration_debug(d); }
// Instants differ from run to run: the log leaves them out.
std::optional<std::string> log_form(std::chrono::steady_clock::time_point) { return std::nullopt; }
// Joined with "|" so that the values stay apart from the ", " between arguments.
std::optional<std::string> log_form(const std::vector<std::string>& values) {
  return join(values, "|");
}
// An option with value "1" and text "One" reads "1=One".
std::optional<std::string> log_form(const std::vector<trace::ChosenOption>& options) {
  std::vector<std::string> parts;
  for (const trace::ChosenOption& o : options) parts.push_back(o.value + "=" + o.text);
  return join(parts, "|");
}
std::optional<std::string> log_form(const std::vector<KeyMod>& mods) { return mods_text(mods); }
std::optional<std::string> log_form(ScrollTarget to) { return scroll_text(to); }
// Leaves out the target inside the frame, so probes of two targets in one frame are logged alike.
std::optional<std::string> log_form(const FrameQuery& query) { return query.frame; }
std::optional<std::string> log_form(const json::Value& steps) { return json::write(steps); }
// Tells only whether a cassette was passed, not what it holds.
std::optional<std::string> log_form(const std::optional<json::Value>& cassette) {
  return std::string(cassette ? "cassette" : "live");
}
std::optional<std::string> log_form(const trace::CaptureMap&) { return std::nullopt; }
// Only the counts are logged, such as "2 cookies, 0 entries"; the session itself can be read from
// `staged_session`.
std::optional<std::string> log_form(const WebSession& session) {
  return std::to_string(session.cookies.size()) + " cookies, " +
         std::to_string(session.local_storage.size()) + " entries";
}
// The log names only the user; the full record is kept in `staged_credentials`.
std::optional<std::string> log_form(const LoginCredentials& credentials) {
  return credentials.user;
}
std::optional<std::string> log_form(const std::vector<WebMock>& mocks) {
  return std::to_string(mocks.size()) + " mocks";
}
// The reply is not logged; it can be read from `arm` until the arm is spent.
std::optional<std::string> log_form(const DialogArm& arm) {
  return std::string(arm.disposition == trace::DialogDisposition::Accept ? "accept" : "dismiss");
}
// A config with a clock reads "clock" whatever else it sets.
std::optional<std::string> log_form(const WebBrowserConfig& config) {
  return std::string(config.clock ? "clock" : "emulation");
}

// The fold over the comma operator runs left to right, so the parts keep the order of the
// arguments. An argument type without a fitting log_form overload fails to compile once its
// operation is logged.
template <class... A>
std::string log_args(const A&... args) {
  std::vector<std::string> parts;
  (
      [&] {
        // Only an absent form is skipped, separator included, so the two instants of settle_after
        // leave "settle_after()". An empty text still counts as a part.
        if (auto form = log_form(args)) parts.push_back(std::move(*form));
      }(),
      ...);
  return join(parts, ", ");
}

// The front of the operation's fault queue, as the operation's answer; none
// for the dialog takers, which cannot fail.
template <class R>
std::optional<R> take_fault(Script& s, std::string_view op) {
  // The test is made at compile time because a result type that cannot hold an error could not be
  // built from err(...). A fault queued for such an operation stays in its queue.
  if constexpr (driver::FallibleResult<R>) {
    auto it = s.faults.find(std::string(op));
    // The map entry outlives its last error, so an empty queue has to be checked as well as a
    // missing one.
    if (it == s.faults.end() || it->second.empty()) return std::nullopt;
    DriverError e = std::move(it->second.front());
    it->second.pop_front();
    return R(err(std::move(e)));
  } else {
    return std::nullopt;
  }
}

// Generated from the table: every operation's log entry lists its arguments
// (`log_<op>`), and every operation with a default answers it (`<op>`).
// Behaviours below hides these by name where the scripted driver does more.
struct Defaults {
  // Both members are references and are filled by position, driver first and script second. The
  // object is built anew for a call and must not outlive it.
  ScriptedDriver& driver;
  Script& s;

// Expands to nothing, so a required operation without a scripted behaviour fails to compile where
// the driver method calls it.
#define VS_SCRIPTED_DEFAULT_REQUIRED(name, result, params, args)
// The qualified AppDriver:: call bypasses virtual dispatch. A plain call would land in the
// ScriptedDriver method again and could recurse without end.
#define VS_SCRIPTED_DEFAULT_ANSWER(name, result, params, args) \
  result name params { return driver.AppDriver::name args; }
// The table's kind is pasted onto the prefix, so each kind needs a macro of its own, even where
// the expansion is the same.
#define VS_SCRIPTED_DEFAULT_NEUTRAL VS_SCRIPTED_DEFAULT_ANSWER
#define VS_SCRIPTED_DEFAULT_REFUSE VS_SCRIPTED_DEFAULT_ANSWER
#define VS_SCRIPTED_DEFAULT_CUSTOM VS_SCRIPTED_DEFAULT_ANSWER
// The log methods are templates, so one that is never called is never instantiated and its
// argument types need no log_form.
#define VS_DRIVER_OP(name, result, params, args, kind, ...)                  \
  template <class... A>                                                    \
  std::string log_##name(const A&... a) const {                            \
    return log_args(a...);                                                 \
  }                                                                        \
  VS_SCRIPTED_DEFAULT_##kind(name, result, params, args)
#include "driver/operations.def"
#undef VS_DRIVER_OP
};

// What the scripted driver does, operation by operation, past the fault
// queue, the log and `unsupported`. An operation missing here answers its
// AppDriver default; a required one must be here.
struct Behaviours : Defaults {
  // Hides the generated version, which could not compile here: a uint32_t converts equally well to
  // the bool and double forms, and a window position has no form.
  std::string log_set_window_geometry(uint32_t width, uint32_t height,
                                      std::optional<WindowPosition> position) const {
    return geometry_text(width, height, position);
  }

  DriverResult<std::optional<CellHints>> cell_hints(const UiaSelector& sel) {
    // VS_TRY returns live_element's error from the method at once, so past this line `e` is never
    // null. The other element operations rely on the same pattern.
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    return e->cell_hints;
  }

  DriverResult<std::optional<ScopeHints>> scope_hints(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    return e->scope_hints;
  }

  DriverResult<std::optional<A11yHints>> a11y_hint(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    return e->a11y;
  }

  DriverResult<std::optional<trace::Fingerprint>> fingerprint(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    return e->fingerprint;
  }

  DriverResult<FrameProbe> probe_frame(const FrameQuery& query) {
    auto it = s.frames.find(query.frame);
    if (it == s.frames.end()) {
      std::vector<std::string> names;
      // Names come from a map, so they are listed in sorted order and not in the order the test
      // added them.
      for (const auto& [name, frame] : s.frames) names.push_back(name);
      return FrameProbe::no_frame(std::move(names));
    }
    // Checked before the targets, so targets scripted for a cross-origin frame are never reported.
    if (it->second.cross_origin) return FrameProbe::cross_origin();
    std::string target;
    // Only one part is used: css wins over id, and id over text.
    if (query.css) {
      target = "css=" + *query.css;
    } else if (query.id) {
      target = "id=" + *query.id;
    } else if (query.text) {
      target = "text=" + *query.text;
    }
    auto t = it->second.targets.find(target);
    if (t == it->second.targets.end()) return FrameProbe::reached(false, "", false);
    // With "css=#card" scripted as "4" this gives found, "4" and true; listing the same key in
    // `hidden` turns only the last value to false.
    return FrameProbe::reached(true, t->second, !it->second.hidden.contains(target));
  }

  DriverResult<json::Value> agent_segment(const json::Value& steps,
                                          const std::optional<json::Value>& cassette,
                                          const trace::CaptureMap& captures) {
    // The qualified name is needed, since an unqualified call would find this method again. A
    // scripted result is copied and not used up, so repeated calls get the same one.
    if (!s.agent_result) return Defaults::agent_segment(steps, cassette, captures);
    return *s.agent_result;
  }

  DriverResult<void> launch(std::string_view target, std::string_view window_title,
                            std::chrono::milliseconds timeout) {
    s.launches.push_back(AppTarget{std::string(target), std::string(window_title)});
    // A url the test set beforehand survives the launch, while `launches` still records the target
    // asked for.
    if (s.url.empty()) s.url = std::string(target);
    return {};
  }

  // Uses find and not live_element, because here a missing element is the answer false and not an
  // error.
  DriverResult<bool> element_exists(const UiaSelector& sel) {
    ScriptedElement* e = s.find(sel);
    if (e == nullptr || !e->present) return false;
    // With 2 hidden probes the answers are false, false, true. An element that is not present
    // returns earlier, so its countdown starts only once it is revealed.
    if (e->hidden_probes > 0) {
      --e->hidden_probes;
      return false;
    }
    return true;
  }

  // `enabled`, `visible` and `gates` are not consulted, so activating a disabled element still has
  // its effects.
  DriverResult<void> invoke(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    activate(s, *e);
    return {};
  }

  DriverResult<std::string> read_text(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    return e->text;
  }

  DriverResult<void> type_text(const UiaSelector& sel, std::string_view text) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    e->text = std::string(text);
    return {};
  }

  // Calls the behaviour directly and not the driver's operation, so nothing is logged as type_text
  // and no fault queued for type_text is used up.
  DriverResult<void> choose_text(const UiaSelector& sel, std::string_view text) { return type_text(sel, text); }

  DriverResult<void> clear_text(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    e->text.clear();
    return {};
  }

  // No element is looked up, and no element's `text` changes.
  DriverResult<void> type_focused(std::string_view text) {
    s.typed_focused.emplace_back(text);
    return {};
  }

  DriverResult<void> press_key(std::string_view key, const std::vector<KeyMod>& modifiers) {
    std::string chord = mods_text(modifiers);
    // Modifiers go first here: Enter with Ctrl and Shift is kept as "Ctrl+Shift+Enter". The check
    // for an empty chord avoids a leading "+".
    s.keys.push_back(chord.empty() ? std::string(key) : chord + "+" + std::string(key));
    return {};
  }

  DriverResult<bool> element_enabled(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    return e->enabled;
  }

  // The point has no influence on what happens; any coordinates trigger the element's effects.
  DriverResult<void> click_at(const UiaSelector& sel, double x, double y) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    activate(s, *e);
    return {};
  }

  DriverResult<void> select_options(const UiaSelector& sel,
                                    const std::vector<std::string>& values) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    e->selected = values;
    return {};
  }

  // Drops the earlier selection and keeps only texts, so value "1" with text "One" leaves "One" in
  // `selected`.
  DriverResult<void> choose_options(const UiaSelector& sel, const std::vector<trace::ChosenOption>& options) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    e->selected.clear();
    for (const trace::ChosenOption& o : options) e->selected.push_back(o.text);
    return {};
  }

  DriverResult<void> drag(const UiaSelector& source, const UiaSelector& target) {
    // The source is checked first, so when both are missing the error names the source.
    VS_TRY(live_element(s, source));
    VS_TRY(live_element(s, target));
    return {};
  }

  DriverResult<std::optional<bool>> element_visible(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    return e->visible;
  }

  DriverResult<std::string> surface_text() {
    // A scripted text wins even when it is empty. Otherwise the text is gathered on each call, so
    // typed text shows up, and so do elements whose `visible` is false.
    if (s.surface_text) return *s.surface_text;
    std::vector<std::string> texts;
    for (const auto& [key, matches] : s.elements) {
      for (const auto& m : matches) {
        if (m.present && !m.text.empty()) texts.push_back(m.text);
      }
    }
    return join(texts, "\n");
  }

  DriverResult<void> set_window_geometry(uint32_t width, uint32_t height,
                                         std::optional<WindowPosition> position) {
    s.geometry = geometry_text(width, height, position);
    return {};
  }

  DriverResult<bool> element_checked(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    return e->checked;
  }

  // Sets the state directly; the element's `on_click` effects do not run.
  DriverResult<void> set_checked(const UiaSelector& sel, bool checked) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    e->checked = checked;
    return {};
  }

  DriverResult<std::optional<std::string>> element_attribute(const UiaSelector& sel,
                                                             std::string_view name) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    auto it = e->attributes.find(std::string(name));
    // A missing attribute is a successful none, which differs both from an attribute with an empty
    // value and from the error for a missing element.
    if (it == e->attributes.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }

  DriverResult<std::string> element_computed_style(const UiaSelector& sel,
                                                   std::string_view property) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    auto it = e->styles.find(std::string(property));
    // A property that is not scripted cannot be told from one scripted as empty.
    return it == e->styles.end() ? std::string() : it->second;
  }

  DriverResult<void> scroll(const UiaSelector* target, ScrollTarget to) {
    // Nothing moves; the target only has to exist, and a null target has nothing to check.
    if (target) VS_TRY(live_element(s, *target));
    return {};
  }

  DriverResult<std::string> current_url() { return s.url; }

  DriverResult<CookieProbe> probe_cookie(std::string_view name) {
    auto it = s.cookies.find(std::string(name));
    if (it != s.cookies.end()) return CookieProbe{it->second};
    std::vector<std::string> present;
    for (const auto& [n, c] : s.cookies) present.push_back(n);
    return CookieProbe::missing(std::move(present));
  }

  DriverResult<std::string> page_title() { return s.title; }

  DriverResult<void> stage_session(WebSession session) {
    s.staged_session = std::move(session);
    return {};
  }

  DriverResult<void> stage_credentials(LoginCredentials credentials) {
    s.staged_credentials = std::move(credentials);
    return {};
  }

  // Elements, title and cookies stay as they are, so a test that needs a different page must
  // change the script itself.
  DriverResult<void> navigate(std::string_view url) {
    s.url = std::string(url);
    s.navigations.emplace_back(url);
    return {};
  }

  // Leaves the script's page state alone: typed text, checks and selections survive a reload.
  DriverResult<void> reload() { return {}; }

  // Answers at once, without waiting for either instant.
  Settling settle_after(std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point) {
    return s.settling;
  }

  DriverResult<ScreenSize> screen_size() { return s.screen; }

  DriverResult<std::optional<RgbaImage>> capture() {
    // Because the last file stays in its queue, `screenshots` is reached only when no file was
    // scripted.
    if (auto file = take_sticky(s.screenshot_files)) {
      // The file is read anew on each call, so new content under the same path shows in the next
      // capture.
      auto image = read_png_rgba(*file);
      if (!image) return err(DriverError::capture(*file + ": " + image.error()));
      return std::optional<RgbaImage>(std::move(image).value());
    }
    return take_sticky(s.screenshots);
  }

  DriverResult<std::optional<Rect>> element_rect(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    auto r = take_sticky(e->rects);
    // An empty queue and a scripted none both come out as none.
    return r ? *r : std::optional<Rect>{};
  }

  DriverResult<std::vector<Rect>> password_rects() { return s.password_rects; }

  DriverResult<std::optional<std::string>> scene() { return s.scene; }

  DriverResult<std::optional<DebugBundle>> debug_bundle() { return s.debug; }

  DriverResult<std::optional<bool>> element_receives_events(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    return e->receives_events;
  }

  DriverResult<std::optional<std::string>> today() { return s.today; }

  DriverResult<std::optional<std::string>> occluding_element(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    return e->occluder;
  }

  DriverResult<std::optional<GateReason>> actionability_gate(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    // A queue of a reason followed by none holds the element back once and then lets it through
    // for good.
    auto g = take_sticky(e->gates);
    return g ? *g : std::optional<GateReason>{};
  }

  // Typing is gated by the same queue.
  DriverResult<std::optional<GateReason>> typing_gate(const UiaSelector& sel) { return actionability_gate(sel); }

  DriverResult<void> stage_mocks(std::vector<WebMock> mocks) {
    s.staged_mocks = std::move(mocks);
    return {};
  }

  DriverResult<void> set_files(const UiaSelector& sel, const std::vector<std::string>& paths) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    e->files = paths;
    return {};
  }

  // Does not wait: an empty queue fails at once, and the timeout only appears in the message.
  // Unlike the sticky queues, this one does run out.
  DriverResult<std::string> wait_for_download(std::chrono::milliseconds timeout) {
    if (s.downloads.empty()) {
      return err(DriverError::browser(fmt("wait for download: no download landed within {}",
                                          {format_duration_debug(timeout)})));
    }
    std::string path = s.downloads.front();
    s.downloads.pop_front();
    return path;
  }

  DriverResult<void> context_click(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    activate(s, *e);
    return {};
  }

  // The effects run once and not twice, the same as for a single activation.
  DriverResult<void> double_click(const UiaSelector& sel) {
    ScriptedElement* e = VS_TRY(live_element(s, sel));
    activate(s, *e);
    return {};
  }

  // Only checks that the element is there; `on_click` does not run.
  DriverResult<void> hover(const UiaSelector& sel) {
    VS_TRY(live_element(s, sel));
    return {};
  }

  DriverResult<void> arm_dialog(DialogArm arm) {
    s.arm = std::move(arm);
    // Drops a dialog left from an earlier arm, so the next take_fired_dialog cannot report it as
    // this one's. `unexpected` is left alone.
    s.fired.reset();
    return {};
  }

  std::optional<FiredDialog> take_fired_dialog() {
    // Disarms even when no dialog came, so a later dialog counts as unexpected instead of being
    // answered by a stale arm.
    s.arm.reset();
    return std::exchange(s.fired, std::nullopt);
  }

  std::optional<FiredDialog> take_unexpected_dialog() {
    // The exchange empties the slot, so a dialog is reported once; the arm stays in place.
    return std::exchange(s.unexpected, std::nullopt);
  }

  DriverResult<void> stage_browser(WebBrowserConfig config) {
    s.staged_browser = std::move(config);
    return {};
  }
};

}  // namespace

// Each operation: the front of its fault queue if any, then the log entry,
// then the default when the script lists it as unsupported (required
// operations ignore that), then the scripted behaviour.
#define VS_SCRIPTED_UNSUPPORTED_REQUIRED(name, args)
// Calls Defaults itself and not Behaviours, which passes by the scripted method of the same name.
// The call has already been logged by then.
#define VS_SCRIPTED_UNSUPPORTED_ANSWER(name, args) \
  if (s_->unsupported.count(#name)) return Defaults{*this, *s_}.name args;
#define VS_SCRIPTED_UNSUPPORTED_NEUTRAL VS_SCRIPTED_UNSUPPORTED_ANSWER
#define VS_SCRIPTED_UNSUPPORTED_REFUSE VS_SCRIPTED_UNSUPPORTED_ANSWER
#define VS_SCRIPTED_UNSUPPORTED_CUSTOM VS_SCRIPTED_UNSUPPORTED_ANSWER
// `args` carries its own parentheses, so it can follow the log, default and behaviour calls alike.
// The log methods take the arguments by const reference, which leaves them whole for the behaviour
// that runs afterwards.
#define VS_DRIVER_OP(name, result, params, args, kind, ...)                            \
  result ScriptedDriver::name params {                                                 \
    if (auto fault = take_fault<result>(*s_, #name)) return std::move(*fault);         \
    Behaviours behaviours{{*this, *s_}};                                               \
    s_->log.push_back(#name "(" + behaviours.log_##name args + ")");                  \
    VS_SCRIPTED_UNSUPPORTED_##kind(name, args)                                         \
    return behaviours.name args;                                                       \
  }
#include "driver/operations.def"
#undef VS_DRIVER_OP

}  // namespace vs::test_support
