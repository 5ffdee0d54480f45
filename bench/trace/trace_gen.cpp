/*
 * Builds a synthetic trace as JSON text, one object per line. make_trace writes a fixed header,
 * then appends lines from step until the requested size is reached. One Sequence is passed by
 * reference through step and its helpers, and each random choice advances it, so adding, dropping
 * or moving a draw changes the text that follows. The selectors, sync and artifacts helpers return
 * finished JSON, which step joins by plain concatenation.
 */
#include "trace_gen.h"

#include <array>
#include <string_view>

namespace vs::bench {

namespace {

// A small linear congruential sequence: fixed, fast, the same on every
// machine.
struct Sequence {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // The recurrence relies on unsigned arithmetic wrapping modulo 2^64. The shift keeps the top 31
  // bits, because the low bits of such a generator repeat with short periods.
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  size_t below(size_t n) { return next() % n; }
  template <class T, size_t N>
  const T& pick(const std::array<T, N>& a) {
    return a[below(N)];
  }
};

constexpr std::array<std::string_view, 12> kFields = {
    "Username", "Password", "Order number", "Customer", "Quantity", "Delivery date",
    "Street",   "City",     "Postal code",  "Comment",  "Search",   "Größe des Pakets"};
constexpr std::array<std::string_view, 10> kButtons = {
    "Save", "Sign in", "Continue", "Add to cart", "Checkout", "Delete", "Confirm order",
    "Next page", "Apply filter", "Übernehmen"};
constexpr std::array<std::string_view, 8> kRoles = {"textbox", "button",  "link",  "checkbox",
                                                   "combobox", "menuitem", "tab", "row"};
// The quotes and the tab in the last entry are what quoted has to escape; the ${...} entries are
// plain characters here and are written out unexpanded.
constexpr std::array<std::string_view, 8> kTexts = {
    "alice",         "${SHOP_USER}",        "4711",          "Müller & Söhne — Lager 3",
    "2026-01-15",    "${SHOP_PASSWORD}",    "hello world",   "a \"quoted\" value\twith a tab"};
constexpr std::array<std::string_view, 5> kKeys = {"Enter", "Tab", "Escape", "ArrowDown", "a"};

std::string num(uint64_t n) { return std::to_string(n); }

// Turns a label into an id selector: ASCII letters become lower case, digits stay, a space becomes
// a hyphen and other bytes are dropped. "Order number" gives "#order-number", and "Übernehmen"
// gives "#bernehmen", because neither UTF-8 byte of its first letter passes a test.
std::string css_id(std::string_view label) {
  std::string out = "#";
  for (char c : label) {
    if ((c >= 'A' && c <= 'Z')) out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    else if (c == ' ') out.push_back('-');
  }
  return out;
}

// A JSON string literal for texts that hold only '"', tab and printable
// characters (all the generator uses).
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += "\\\"";
    else if (c == '\t') out += "\\t";
    else out.push_back(c);
  }
  out += "\"";
  return out;
}

// The selector ladder for one element: an accessibility rung, an id rung
// and a text rung, with a confidence each.
std::string selectors(Sequence& seq, std::string_view label, std::string_view role) {
  std::string out = "[";
  out += R"({"tier":"a11y","provenance":"web","confidence":1.0,"payload":{"name":)" + quoted(label) +
         R"(,"role":")" + std::string(role) + "\"}}";
  out += R"(,{"tier":"native_id","provenance":"web","confidence":0.95,"payload":{"css":)" +
         quoted(css_id(label)) + "}}";
  // The two rungs above are written on every call; the text rung joins them in about half the
  // calls and the structural rung in about a fifth.
  if (seq.below(2) != 0)
    out += R"(,{"tier":"text_anchor","provenance":"web","confidence":0.8,"payload":{"text":)" +
           quoted(label) + "}}";
  if (seq.below(5) == 0)
    out += R"(,{"tier":"structural","provenance":"web","confidence":0.6,"payload":{"kind":"cell","column":"Total","anchor":"Order )" +
           num(seq.below(900) + 100) + "\"}}";
  out += "]";
  return out;
}

// About half the steps get a precondition. The four-way draw gives a quarter of them an
// element_state postcondition and a quarter a window_title one; default leaves the rest empty.
std::string sync(Sequence& seq) {
  std::string pre = "[]";
  std::string post = "[]";
  if (seq.below(2) == 0) pre = R"([{"kind":"element_exists","timeout_ms":5000,"selector_ref":0}])";
  switch (seq.below(4)) {
    case 0:
      post = R"([{"kind":"element_state","timeout_ms":3000,"expect":{"enabled":true},"selector_ref":1}])";
      break;
    case 1: post = R"([{"kind":"window_title","timeout_ms":2000,"equals":"Shop — Orders"}])"; break;
    default: break;
  }
  return R"({"pre":)" + pre + R"(,"post":)" + post + "}";
}

std::string artifacts(Sequence& seq, uint64_t n) {
  if (seq.below(2) == 0) return "{}";
  std::string id = num(n);
  // Starts are 850 ms a step plus up to 199 ms: step 2 starts between 1700 and 1899. The end lies
  // 400 to 1299 ms later, so neighbouring spans can overlap.
  uint64_t start = n * 850 + seq.below(200);
  return R"({"pre_screenshot":"frames/pre-)" + id + R"(.png","post_screenshot":"frames/post-)" + id +
         R"(.png","recording":{"start_ms":)" + num(start) + R"(,"end_ms":)" + num(start + 400 + seq.below(900)) +
         "}}";
}

std::string step(Sequence& seq, uint64_t n) {
  std::string id = num(n);
  // Pads to four digits, so 7 gives "s0007"; a longer number is left whole, and 12345 gives
  // "s12345".
  if (id.size() < 4) id.insert(0, 4 - id.size(), '0');
  id.insert(0, "s");
  std::string intent;
  std::string action;
  std::string sel;
  // Drawn for every step although only clicks and hovers use it; drawing it inside those cases
  // would shift the sequence and change the text.
  std::string_view role = seq.pick(kRoles);
  // Of the eight values, typing and clicking take two each; key press, assertion, wait and hover
  // take one each.
  switch (seq.below(8)) {
    case 0:
    case 1: {
      std::string_view field = seq.pick(kFields);
      std::string_view text = seq.pick(kTexts);
      // The intent stays raw text here, quotes and tab included, because it is escaped once, when
      // the line is put together.
      intent = "Type " + std::string(text) + " into " + std::string(field);
      action = R"({"type":"type_text","params":{"text":)" + quoted(text) +
               (seq.below(4) == 0 ? R"(,"submit":true)" : "") + "}}";
      sel = selectors(seq, field, "textbox");
      break;
    }
    case 2:
    case 3: {
      std::string_view button = seq.pick(kButtons);
      intent = "Click " + std::string(button);
      action = seq.below(6) == 0
                   ? R"({"type":"click","params":{"dialog":{"disposition":"accept","message":"Delete order )" +
                         num(n) + R"(?","match":"contains"}}})"
                   : std::string(R"({"type":"click","params":{}})");
      sel = selectors(seq, button, role);
      break;
    }
    case 4: {
      std::string_view key = seq.pick(kKeys);
      intent = "Press " + std::string(key);
      action = R"({"type":"press_key","params":{"key":")" + std::string(key) + "\"" +
               (seq.below(2) == 0 ? R"(,"modifiers":["ctrl","shift"])" : "") + "}}";
      sel = "[]";
      break;
    }
    case 5: {
      std::string_view field = seq.pick(kFields);
      intent = "Check that " + std::string(field) + " shows the saved value";
      action = R"({"type":"assert","params":{"kind":"element_state","expect":{"value_contains":"Saved )" +
               num(n) + R"(","timeout_ms":5000},"selector_ref":0}})";
      sel = selectors(seq, field, "textbox");
      break;
    }
    case 6: {
      intent = "Wait for the order list to settle";
      // Gives 250 to 2000 ms in steps of 250.
      action = R"({"type":"wait","params":{"ms":)" + num(250 * (1 + seq.below(8))) + "}}";
      sel = "[]";
      break;
    }
    default: {
      std::string_view label = seq.pick(kButtons);
      intent = "Hover over " + std::string(label);
      action = R"({"type":"hover","params":{"x_pct":)" + num(seq.below(100)) + R"(,"y_pct":)" +
               num(seq.below(100)) + "}}";
      sel = selectors(seq, label, role);
      break;
    }
  }
  std::string out = R"({"id":")" + id + R"(","intent":)" + quoted(intent) + R"(,"action":)" + action +
                    R"(,"selectors":)" + sel + R"(,"sync":)" + sync(seq) + R"(,"artifacts":)" +
                    artifacts(seq, n);
  // The three optional members below are drawn separately, so a line can carry none or several.
  // The guard id wraps at 97: step 100 gets "g3".
  if (seq.below(10) == 0)
    out += R"(,"guards":[{"id":"g)" + num(n % 97) +
           R"(","condition":"cookie banner shown","expect":{"visible":true},"selectors":[{"tier":"native_id","provenance":"web","payload":{"css":"#cookie-banner"}}]}])";
  if (seq.below(12) == 0)
    out += R"(,"repeat":{"id":"r1","pass":)" + num(seq.below(5)) +
           R"(,"max":5,"condition":"more pages","expect":{"has_next":true}})";
  if (seq.below(8) == 0)
    out += R"(,"observed":{"fingerprint":{"kind":"input","name":"order","label":"Order number","title":"Orders","app":"shop"}})";
  out += "}\n";
  return out;
}

}  // namespace

std::string make_trace(size_t min_bytes) {
  std::string out;
  // The last step overshoots min_bytes by less than one line; the spare room lets the string take
  // it without being reallocated.
  out.reserve(min_bytes + 4096);
  out +=
      R"({"format":"vornstead-trace","version":1,"trace_id":"7d0f5c8e-2b1a-4c3d-9e8f-0a1b2c3d4e5f","recorded_at":"2026-01-15T09:00:00Z","spec":{"name":"shop orders"},"app":{"name":"web","adapter":"web","url":"https://${SHOP_HOST}/orders"},"env":{"os":"linux","resolution":[1280,720]},"redaction":[{"target":"#password","mode":"mask"}],"session":{"cookies":[{"name":"sid","value":"${SID}"}]},"mock":[{"url_contains":"/api/me","status":200,"body":{"name":"Ann"}}],"browser":{"viewport":{"width":1280,"height":720}},"control":{"id":"shop.orders"}})"
      "\n";
  Sequence seq;
  // The size is tested before each step, so a min_bytes no larger than the header gives the header
  // alone.
  for (uint64_t n = 1; out.size() < min_bytes; ++n) out += step(seq, n);
  return out;
}

}  // namespace vs::bench
