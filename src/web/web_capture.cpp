// Page reads and capture: the page title, URL, visible text, current date,
// one cookie's flags, the rectangles of password fields, a screenshot, and
// the fingerprint of an element that the recorder keeps with each step.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/unicode.h"
#include "codec/json.h"
#include "evidence/image.h"
#include "web/web_driver.h"
#include "web/web_internal.h"
#include "web/web_locate.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;

// The page's visible text, then the aria-label of every element with a
// box, one per line (icon buttons have no text of their own). One function
// serves the read of the whole text and the check made inside the page, so
// both judge the same text.
constexpr std::string_view kSurfaceTextFunction = R"JS(() => {
  const text = document.body ? document.body.innerText : '';
  const names = [];
  for (const el of document.querySelectorAll('[aria-label]')) {
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) names.push(el.getAttribute('aria-label'));
  }
  return names.length ? text + '\n' + names.join('\n') : text;
})JS";

// Judges the page text against a needle inside the page and answers only
// the verdict: true or false, or null where the page's judgement could
// differ from the engine's own. Soft hyphens are removed from the text (the
// needle comes without them). An exact occurrence decides at once. Without
// one, the exact form answers false, unless the needle holds U+FFFD (the
// engine reads an unpaired surrogate of the page as U+FFFD). The other form
// compares lowercased texts, which answers as the engine only for a needle
// of ASCII characters: every character whose lowercase holds ASCII (A-Z,
// U+0130, U+212A) lowercases alike everywhere, so an ASCII match is found
// alike; any other needle is left to the engine.
constexpr std::string_view kSurfaceContainsFunction = R"JS((surface, needle, exact) => {
  const text = surface().split('\u00AD').join('');
  if (text.includes(needle)) return true;
  if (exact) return needle.includes('\uFFFD') ? null : false;
  if (!/^[\x00-\x7F]*$/.test(needle)) return null;
  return text.toLowerCase().includes(needle.toLowerCase());
})JS";

const std::string& page_text_script() {
  static const std::string script = "(" + std::string(kSurfaceTextFunction) + ")()";
  return script;
}

// The page's own date: a pinned clock and time zone apply.
constexpr std::string_view kTodayScript = R"JS((() => {
  const d = new Date();
  const pad = (n, w) => String(n).padStart(w, '0');
  return pad(d.getFullYear(), 4) + '-' + pad(d.getMonth() + 1, 2) + '-' + pad(d.getDate(), 2);
})())JS";

constexpr std::string_view kHasLayoutScript =
    "function() { return this.getClientRects().length > 0; }";

constexpr std::string_view kFingerprintScript = R"JS(function() {
  const tag = String(this.tagName || '').toLowerCase();
  const role = this.getAttribute('role') || '';
  let kind;
  if (tag === 'input') {
    kind = 'input[' + ((this.getAttribute('type') || '').toLowerCase() || 'text') + ']';
  } else if (role) {
    kind = tag + '[role=' + role + ']';
  } else {
    kind = tag;
  }
  const ownText = ['button', 'a', 'option', 'summary', 'label'].includes(tag) ||
      ['button', 'link', 'tab', 'menuitem', 'option', 'checkbox', 'radio'].includes(role);
  const candidates = [
    this.labels && this.labels.length ? this.labels[0].innerText : '',
    this.getAttribute('aria-label'),
    this.getAttribute('placeholder'),
    ownText ? this.innerText : '',
  ];
  const found = candidates.find(c => typeof c === 'string' && c.trim() !== '') || '';
  const label = found.trim().replace(/\s+/g, ' ');
  return JSON.stringify({ kind: kind, name: this.getAttribute('name') || '', label: label,
                          title: document.title, app: location.origin });
})JS";

// Evaluates an expression that answers a text; other answers are none.
DriverResult<std::optional<std::string>> eval_text(const WebAppDriver& d, std::string_view expr,
                                                   std::string_view context) {
  auto tab = d.tab();
  if (!tab) return no_page();
  auto r = read_across_navigation(*tab, [&] { return tab->evaluate(expr); });
  if (!r) return err(web_err(context, r.error()));
  if (r->value && r->value->is_string()) return std::optional<std::string>(r->value->as_string());
  return std::optional<std::string>();
}

int32_t clamp_i32(double v) {
  if (!(v == v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

cdp::Command device_scale_command() {
  json::Object p;
  p["expression"] = json::Value("window.devicePixelRatio");
  p["returnByValue"] = json::Value(true);
  p["awaitPromise"] = json::Value(false);
  return cdp::Command{"Runtime.evaluate", json::Value(std::move(p))};
}

double device_scale_from(const cdp::CdpResult<json::Value>& answer) {
  if (!answer) return 1.0;
  const json::Value* result = answer->get("result");
  const json::Value* value = result && !answer->get("exceptionDetails") ? result->get("value")
                                                                        : nullptr;
  if (value && value->is_number()) {
    double s = value->to_f64();
    if (s > 0 && std::isfinite(s)) return s;
  }
  return 1.0;
}

double device_scale_factor(const cdp::Tab& tab) {
  cdp::Command read = device_scale_command();
  return device_scale_from(tab.call(read.method, std::move(read.params)));
}

std::optional<driver::Rect> quad_rect(const json::Value& quad, double scale) {
  if (!quad.is_array() || quad.as_array().size() < 8) return std::nullopt;
  double c[8];
  for (size_t i = 0; i < 8; ++i) {
    const json::Value& v = quad.as_array()[i];
    if (!v.is_number()) return std::nullopt;
    c[i] = v.to_f64() * scale;
  }
  // Corners clockwise from the top-left: (0,1) (2,3) (4,5) (6,7).
  const double min_x = std::min({c[0], c[2], c[4], c[6]});
  const double min_y = std::min({c[1], c[3], c[5], c[7]});
  driver::Rect r;
  r.x = clamp_i32(std::floor(min_x));
  r.y = clamp_i32(std::floor(min_y));
  r.width = clamp_u32(std::ceil(c[2] - c[0]));
  r.height = clamp_u32(std::ceil(c[5] - c[1]));
  return r;
}

DriverResult<std::string> WebAppDriver::page_title() {
  // Reads only: goes ahead of a screenshot still being rendered.
  cdp::ReadingScope reading;
  auto r = eval_text(*this, "document.title", "reading page title");
  if (!r) return err(std::move(r).error());
  return r->value_or("");
}

DriverResult<std::string> WebAppDriver::current_url() {
  // Reads only: goes ahead of a screenshot still being rendered.
  cdp::ReadingScope reading;
  auto r = eval_text(*this, "window.location.href", "reading page url");
  if (!r) return err(std::move(r).error());
  return r->value_or("");
}

DriverResult<std::string> WebAppDriver::surface_text() {
  // Reads only: goes ahead of a screenshot still being rendered.
  cdp::ReadingScope reading;
  auto r = eval_text(*this, page_text_script(), "reading page text");
  if (!r) return err(std::move(r).error());
  return r->value_or("");
}

DriverResult<std::optional<bool>> WebAppDriver::surface_contains(std::string_view needle, bool exact) {
  // A needle that is not valid UTF-8 would not reach the page as it is.
  if (lossy_utf8(needle) != needle) return std::optional<bool>();
  // Reads only: goes ahead of a screenshot still being rendered.
  cdp::ReadingScope reading;
  auto tab = this->tab();
  if (!tab) return no_page();
  const std::string expr = "(" + std::string(kSurfaceContainsFunction) + ")(" + std::string(kSurfaceTextFunction) +
                           ", " + json::write(json::Value(std::string(needle))) + ", " +
                           (exact ? "true" : "false") + ")";
  auto r = read_across_navigation(*tab, [&] { return tab->evaluate(expr); });
  if (!r) return err(web_err("reading page text", r.error()));
  if (r->value && r->value->is_bool()) return std::optional<bool>(r->value->as_bool());
  return std::optional<bool>();
}

DriverResult<std::optional<std::string>> WebAppDriver::today() {
  return eval_text(*this, kTodayScript, "reading the page's current date");
}

DriverResult<driver::CookieProbe> WebAppDriver::probe_cookie(std::string_view name) {
  auto tab = this->tab();
  if (!tab) return no_page();
  auto r = tab->call("Network.getCookies");
  if (!r) return err(web_err("reading cookies", r.error()));
  std::vector<std::string> names;
  const json::Value* cookies = r->get("cookies");
  if (cookies && cookies->is_array()) {
    for (const json::Value& c : cookies->as_array()) {
      const json::Value* n = c.get("name");
      if (!n || !n->is_string()) continue;
      auto flag = [&](std::string_view key) {
        const json::Value* f = c.get(key);
        return f && f->is_bool() && f->as_bool();
      };
      if (n->as_string() == name)
        return driver::CookieProbe::found(flag("httpOnly"), flag("secure"), !flag("session"));
      names.push_back(n->as_string());
    }
  }
  return driver::CookieProbe::missing(std::move(names));
}

DriverResult<std::vector<driver::Rect>> WebAppDriver::password_rects() {
  // Reads only: goes ahead of a screenshot still being rendered.
  cdp::ReadingScope reading;
  auto tab = this->tab();
  if (!tab) return no_page();
  auto doc = tab->call("DOM.getDocument");
  if (!doc) return err(web_err("finding password fields", doc.error()));
  const json::Value* root = doc->get("root");
  const json::Value* root_id = root ? root->get("nodeId") : nullptr;
  if (!root_id || !root_id->is_integer())
    return err(web_err("finding password fields", "the document has no root node"));
  json::Object q;
  q["nodeId"] = *root_id;
  q["selector"] = json::Value("input[type=password]");
  auto found = tab->call("DOM.querySelectorAll", json::Value(std::move(q)));
  if (!found) return err(web_err("finding password fields", found.error()));
  std::vector<driver::Rect> rects;
  const json::Value* ids = found->get("nodeIds");
  if (!ids || !ids->is_array() || ids->as_array().empty()) return rects;

  // Every field's object and box model, and the scale, need nothing but
  // the node ids: one round trip for all of them. The layout tests need
  // the objects: a second round trip for all of them. The answers are then
  // read field by field in document order, as if each field were handled
  // in turn; a box model is read only for a field that has layout.
  const auto& field_ids = ids->as_array();
  const size_t n = field_ids.size();
  std::vector<cdp::Command> reads;
  reads.reserve(2 * n + 1);
  for (const json::Value& id : field_ids) {
    json::Object rn;
    rn["nodeId"] = id;
    reads.push_back(cdp::Command{"DOM.resolveNode", json::Value(std::move(rn))});
  }
  for (const json::Value& id : field_ids) {
    json::Object bm;
    bm["nodeId"] = id;
    reads.push_back(cdp::Command{"DOM.getBoxModel", json::Value(std::move(bm))});
  }
  // Rectangles answer in screenshot pixels: the same scale as `capture`.
  reads.push_back(device_scale_command());
  auto read = tab->call_each(std::move(reads));
  const double scale = device_scale_from(read[2 * n]);

  std::vector<ElementHandle> fields(n);
  std::vector<cdp::Command> tests;
  for (size_t i = 0; i < n; ++i) {
    auto& resolved = read[i];
    if (!resolved) break;
    const json::Value* obj = resolved->get("object");
    const json::Value* oid = obj ? obj->get("objectId") : nullptr;
    if (!oid || !oid->is_string()) break;
    fields[i].object_id = oid->as_string();
    fields[i].node_id = field_ids[i].is_integer() ? static_cast<int64_t>(field_ids[i].to_f64()) : 0;
    tests.push_back(call_on_element_command(fields[i], kHasLayoutScript));
  }
  auto tested =
      tests.empty() ? std::vector<cdp::CdpResult<json::Value>>() : tab->call_each(std::move(tests));

  for (size_t i = 0; i < n; ++i) {
    auto& resolved = read[i];
    if (!resolved) return err(web_err("checking password field layout", resolved.error()));
    if (fields[i].object_id.empty())
      return err(web_err("checking password field layout", "the field has no object id"));
    auto laid = remote_object_from(std::move(tested[i]));
    if (!laid) return err(web_err("checking password field layout", laid.error()));
    if (!laid->value || !laid->value->is_bool())
      return err(DriverError::browser("password field layout unavailable"));
    if (!laid->value->as_bool()) continue;
    auto& box = read[n + i];
    if (!box) return err(web_err("box model of password field", box.error()));
    const json::Value* model = box->get("model");
    // The whole field as painted: its border box.
    const json::Value* border = model ? model->get("border") : nullptr;
    auto rect = border ? quad_rect(*border, scale) : std::nullopt;
    if (!rect) return err(web_err("box model of password field", "the box model has no border quad"));
    rects.push_back(*rect);
  }
  return rects;
}

DriverResult<std::optional<driver::RgbaImage>> WebAppDriver::capture() {
  auto bytes = capture_png();
  if (!bytes) return err(std::move(bytes).error());
  auto image = evidence::decode_image(**bytes);
  if (!image) return err(web_err("decoding screenshot", image.error()));
  return std::optional<driver::RgbaImage>(std::move(image).value());
}

DriverResult<std::optional<std::string>> WebAppDriver::capture_png() {
  auto pending = start_capture();
  if (!pending) return err(std::move(pending).error());
  return (*pending)->take();
}

DriverResult<std::optional<driver::PendingCapture>> WebAppDriver::start_capture() {
  auto tab = this->tab();
  if (!tab) return no_page();
  // From the surface, in the browser's device pixels.
  // The browser's fast encoding: a frame is taken at every step, and its
  // PNG is stored as it comes or decoded once.
  json::Object p;
  p["format"] = json::Value("png");
  p["optimizeForSpeed"] = json::Value(true);
  // The browser renders the picture for tens of milliseconds; the command
  // goes out now and its answer is read when the bytes are wanted. Until
  // it has come, the driver's reads go ahead and anything else waits for
  // it (the fence), so the picture shows the page as it was now. Should
  // the page commit another document meanwhile (a click that followed a
  // link), the picture fails at once: the browser may never answer it, and
  // a picture of the new page would not be the one asked for.
  const uint64_t documents_left = tab->documents_left();
  auto call = std::make_shared<cdp::PendingCall>(tab->send_fenced(
      "Page.captureScreenshot", json::Value(std::move(p)), std::nullopt, cdp::AnswerBound::Document));
  return std::optional<driver::PendingCapture>(driver::PendingCapture(
      [call]() -> DriverResult<std::optional<std::string>> {
        auto shot = call->wait();
        if (!shot) return err(web_err("capturing screenshot", shot.error()));
        const json::Value* data = shot->get("data");
        if (!data || !data->is_string())
          return err(web_err("decoding screenshot", "the browser sent no picture data"));
        auto bytes = cdp::base64_decode(data->as_string());
        if (!bytes) return err(web_err("decoding screenshot", "the picture data is not base64"));
        return std::optional<std::string>(std::move(*bytes));
      },
      // The reads made since were answered from the document the picture
      // was asked of while the page has left no document since.
      [tab = *tab, documents_left] { return tab.documents_left() == documents_left; }));
}

DriverResult<std::optional<trace::Fingerprint>> WebAppDriver::fingerprint(
    const driver::UiaSelector& sel) {
  using Out = std::optional<trace::Fingerprint>;
  // An element inside a scoped container has one too: heal finds its
  // container again by it when the container's anchor text was renamed.
  if (sel.cell || sel.frame) return Out();
  auto loc = locator_of(sel);
  if (!loc) return Out();
  auto el = try_find(*this, *loc);
  if (!el) return err(std::move(el).error());
  if (!*el) return Out();
  auto tab = this->tab();
  if (!tab) return Out();
  auto answer = call_on_element(*tab, **el, kFingerprintScript);
  if (!answer || !answer->value || !answer->value->is_string()) return Out();
  auto parsed = json::parse(answer->value->as_string());
  json::Value v = parsed ? std::move(parsed).value() : json::Value();
  auto field = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* f = v.get(key);
    if (f && f->is_string() && !f->as_string().empty()) return f->as_string();
    return std::nullopt;
  };
  trace::Fingerprint fp;
  fp.kind = field("kind");
  fp.name = field("name");
  fp.label = field("label");
  fp.title = field("title");
  fp.app = field("app");
  return Out(std::move(fp));
}

}  // namespace vs::web
