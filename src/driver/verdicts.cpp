/*
 * Judges observed page texts, URLs, styles, cookies, dialogs and frames by string work on the
 * arguments alone. The text rules share one path: both sides lose their soft hyphens, are compared
 * as written, and are lowercased only when that finds nothing. capture_matches adds numbers to
 * this path through numeric_value, and style_matches relies on parse_css_color, which hands the
 * inside of rgb() forms to parse_rgb_components. Nothing is kept between calls but a constant
 * colour table, so the functions can be called in any order.
 */
#include "driver/verdicts.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "trace/app_kind.h"

namespace vs::driver {
namespace {

// The UTF-8 form of U+00AD. Searching for both bytes together cannot hit the middle of another
// character, because 0xC2 occurs only as a first byte in valid UTF-8.
constexpr std::string_view kSoftHyphen = "\xC2\xAD";

// An empty part is found at position 0, so it counts as contained even in an empty text; a
// non-exact url_matches with an empty expected text therefore holds.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Moves past each hit by the whole length of the part, so "aa" in "aaaa" counts 2 (at 0 and 2),
// not 3. The part must not be empty: the position would then stop advancing and the loop would not
// end. text_occurrences answers that case before it calls this.
uint64_t count_non_overlapping(std::string_view text, std::string_view part) {
  uint64_t n = 0;
  size_t pos = 0;
  while ((pos = text.find(part, pos)) != std::string_view::npos) {
    ++n;
    pos += part.size();
  }
  return n;
}

// A value on the 0..255 scale, rounded half away from zero and clamped; NaN
// gives 0.
uint8_t channel_byte(double v) { return saturate_u8(std::round(v)); }

// The 148 named colours of CSS Color Module Level 4.
const std::unordered_map<std::string_view, uint32_t>& named_colors() {
  // Built on the first call and shared afterwards. The keys are views of string literals, which
  // live as long as the program, and are all lowercase, so a name must be lowercased before the
  // lookup. The values are 0xRRGGBB.
  static const std::unordered_map<std::string_view, uint32_t> table = {
      {"aliceblue", 0xf0f8ff},
      {"antiquewhite", 0xfaebd7},
      {"aqua", 0x00ffff},
      {"aquamarine", 0x7fffd4},
      {"azure", 0xf0ffff},
      {"beige", 0xf5f5dc},
      {"bisque", 0xffe4c4},
      {"black", 0x000000},
      {"blanchedalmond", 0xffebcd},
      {"blue", 0x0000ff},
      {"blueviolet", 0x8a2be2},
      {"brown", 0xa52a2a},
      {"burlywood", 0xdeb887},
      {"cadetblue", 0x5f9ea0},
      {"chartreuse", 0x7fff00},
      {"chocolate", 0xd2691e},
      {"coral", 0xff7f50},
      {"cornflowerblue", 0x6495ed},
      {"cornsilk", 0xfff8dc},
      {"crimson", 0xdc143c},
      {"cyan", 0x00ffff},
      {"darkblue", 0x00008b},
      {"darkcyan", 0x008b8b},
      {"darkgoldenrod", 0xb8860b},
      {"darkgray", 0xa9a9a9},
      {"darkgreen", 0x006400},
      {"darkgrey", 0xa9a9a9},
      {"darkkhaki", 0xbdb76b},
      {"darkmagenta", 0x8b008b},
      {"darkolivegreen", 0x556b2f},
      {"darkorange", 0xff8c00},
      {"darkorchid", 0x9932cc},
      {"darkred", 0x8b0000},
      {"darksalmon", 0xe9967a},
      {"darkseagreen", 0x8fbc8f},
      {"darkslateblue", 0x483d8b},
      {"darkslategray", 0x2f4f4f},
      {"darkslategrey", 0x2f4f4f},
      {"darkturquoise", 0x00ced1},
      {"darkviolet", 0x9400d3},
      {"deeppink", 0xff1493},
      {"deepskyblue", 0x00bfff},
      {"dimgray", 0x696969},
      {"dimgrey", 0x696969},
      {"dodgerblue", 0x1e90ff},
      {"firebrick", 0xb22222},
      {"floralwhite", 0xfffaf0},
      {"forestgreen", 0x228b22},
      {"fuchsia", 0xff00ff},
      {"gainsboro", 0xdcdcdc},
      {"ghostwhite", 0xf8f8ff},
      {"gold", 0xffd700},
      {"goldenrod", 0xdaa520},
      {"gray", 0x808080},
      {"green", 0x008000},
      {"greenyellow", 0xadff2f},
      {"grey", 0x808080},
      {"honeydew", 0xf0fff0},
      {"hotpink", 0xff69b4},
      {"indianred", 0xcd5c5c},
      {"indigo", 0x4b0082},
      {"ivory", 0xfffff0},
      {"khaki", 0xf0e68c},
      {"lavender", 0xe6e6fa},
      {"lavenderblush", 0xfff0f5},
      {"lawngreen", 0x7cfc00},
      {"lemonchiffon", 0xfffacd},
      {"lightblue", 0xadd8e6},
      {"lightcoral", 0xf08080},
      {"lightcyan", 0xe0ffff},
      {"lightgoldenrodyellow", 0xfafad2},
      {"lightgray", 0xd3d3d3},
      {"lightgreen", 0x90ee90},
      {"lightgrey", 0xd3d3d3},
      {"lightpink", 0xffb6c1},
      {"lightsalmon", 0xffa07a},
      {"lightseagreen", 0x20b2aa},
      {"lightskyblue", 0x87cefa},
      {"lightslategray", 0x778899},
      {"lightslategrey", 0x778899},
      {"lightsteelblue", 0xb0c4de},
      {"lightyellow", 0xffffe0},
      {"lime", 0x00ff00},
      {"limegreen", 0x32cd32},
      {"linen", 0xfaf0e6},
      {"magenta", 0xff00ff},
      {"maroon", 0x800000},
      {"mediumaquamarine", 0x66cdaa},
      {"mediumblue", 0x0000cd},
      {"mediumorchid", 0xba55d3},
      {"mediumpurple", 0x9370db},
      {"mediumseagreen", 0x3cb371},
      {"mediumslateblue", 0x7b68ee},
      {"mediumspringgreen", 0x00fa9a},
      {"mediumturquoise", 0x48d1cc},
      {"mediumvioletred", 0xc71585},
      {"midnightblue", 0x191970},
      {"mintcream", 0xf5fffa},
      {"mistyrose", 0xffe4e1},
      {"moccasin", 0xffe4b5},
      {"navajowhite", 0xffdead},
      {"navy", 0x000080},
      {"oldlace", 0xfdf5e6},
      {"olive", 0x808000},
      {"olivedrab", 0x6b8e23},
      {"orange", 0xffa500},
      {"orangered", 0xff4500},
      {"orchid", 0xda70d6},
      {"palegoldenrod", 0xeee8aa},
      {"palegreen", 0x98fb98},
      {"paleturquoise", 0xafeeee},
      {"palevioletred", 0xdb7093},
      {"papayawhip", 0xffefd5},
      {"peachpuff", 0xffdab9},
      {"peru", 0xcd853f},
      {"pink", 0xffc0cb},
      {"plum", 0xdda0dd},
      {"powderblue", 0xb0e0e6},
      {"purple", 0x800080},
      {"rebeccapurple", 0x663399},
      {"red", 0xff0000},
      {"rosybrown", 0xbc8f8f},
      {"royalblue", 0x4169e1},
      {"saddlebrown", 0x8b4513},
      {"salmon", 0xfa8072},
      {"sandybrown", 0xf4a460},
      {"seagreen", 0x2e8b57},
      {"seashell", 0xfff5ee},
      {"sienna", 0xa0522d},
      {"silver", 0xc0c0c0},
      {"skyblue", 0x87ceeb},
      {"slateblue", 0x6a5acd},
      {"slategray", 0x708090},
      {"slategrey", 0x708090},
      {"snow", 0xfffafa},
      {"springgreen", 0x00ff7f},
      {"steelblue", 0x4682b4},
      {"tan", 0xd2b48c},
      {"teal", 0x008080},
      {"thistle", 0xd8bfd8},
      {"tomato", 0xff6347},
      {"turquoise", 0x40e0d0},
      {"violet", 0xee82ee},
      {"wheat", 0xf5deb3},
      {"white", 0xffffff},
      {"whitesmoke", 0xf5f5f5},
      {"yellow", 0xffff00},
      {"yellowgreen", 0x9acd32},
  };
  return table;
}

// Splits at ',', '/' and every White_Space character, dropping empty
// pieces.
std::vector<std::string_view> split_rgb(std::string_view inner) {
  // The pieces are views into the argument and must not outlive its text. Separators mix freely:
  // "255, 0 0/50%" gives "255", "0", "0" and "50%", the empty piece between the comma and the
  // space being dropped.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  size_t pos = 0;
  while (pos < inner.size()) {
    // Remembers where the character begins, since decode_utf8 moves the position past it. A piece
    // ends at this byte and the next one starts after the separator, which may be several bytes
    // long.
    size_t at = pos;
    char32_t cp = 0;
    decode_utf8(inner, pos, cp);
    if (cp == U',' || cp == U'/' || is_white_space(cp)) {
      if (at > start) pieces.push_back(inner.substr(start, at - start));
      start = pos;
    }
  }
  // The last piece has no separator behind it, so the loop does not add it.
  if (inner.size() > start) pieces.push_back(inner.substr(start));
  return pieces;
}

// A number, or a number followed by "%" (n% stands for n / 100 × scale).
std::optional<double> component(std::string_view piece, double scale) {
  // The scale matters only for percentages: "50%" gives 127.5 on the scale 255 and 0.5 on the
  // scale 1, while "50" stays 50 on either.
  if (!piece.empty() && piece.back() == '%') {
    auto n = parse_f64(piece.substr(0, piece.size() - 1));
    if (!n) return std::nullopt;
    return *n / 100.0 * scale;
  }
  return parse_f64(piece);
}

}  // namespace

std::string normalize_visible_text(std::string_view text) {
  std::string out;
  // The result is never longer than the input, so one reservation is enough.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t hit = text.find(kSoftHyphen, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, hit - pos));
    pos = hit + kSoftHyphen.size();
  }
  return out;
}

bool text_contains(std::string_view text, std::string_view expected) {
  const std::string t = normalize_visible_text(text);
  const std::string e = normalize_visible_text(expected);
  if (contains(t, e)) return true;
  return contains(to_lower(t), to_lower(e));
}

uint64_t text_occurrences(std::string_view expected, std::string_view text) {
  const std::string t = normalize_visible_text(text);
  const std::string e = normalize_visible_text(expected);
  // Has to come before the counting, which cannot take an empty part. "abc" gives 3 + 1 = 4:
  // before each character and at the end; an empty text gives 1.
  if (e.empty()) return sat_add(char_count(t), 1);
  const uint64_t n = count_non_overlapping(t, e);
  // One hit as written rules out the count that ignores case: in "Ok ok ok", "ok" gives 2, while
  // "OK" has no hit as written and gives 3.
  if (n > 0) return n;
  return count_non_overlapping(to_lower(t), to_lower(e));
}

// Parses the text that numeric_piece has already accepted, so the number and its written form come
// from the same piece.
std::optional<double> numeric_value(std::string_view text) {
  auto piece = numeric_piece(text);
  if (!piece) return std::nullopt;
  return parse_f64(*piece);
}

// Tries the pieces from the last to the first and returns the first that parses, so "3 of 12"
// gives "12". The result keeps the number as written, including zeros at the end: "$1,234.50"
// gives "1234.50".
std::optional<std::string> numeric_piece(std::string_view text) {
  static constexpr std::string_view kDropped[] = {"$", ",", "\xC2\xA3", "\xC2\xA5",
                                                  "\xE2\x82\xAC", "\xC2\xA0"};
  const auto pieces = split_whitespace(text);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string piece;
    std::string_view rest = *it;
    while (!rest.empty()) {
      bool dropped = false;
      for (std::string_view d : kDropped) {
        // substr stops at the end of the text, so a remainder shorter than the sign just compares
        // unequal.
        if (rest.substr(0, d.size()) == d) {
          rest.remove_prefix(d.size());
          dropped = true;
          break;
        }
      }
      if (!dropped) {
        // Copies a single byte. A longer character is carried over whole in several rounds,
        // because its later bytes cannot begin any of the listed signs.
        piece += rest.front();
        rest.remove_prefix(1);
      }
    }
    if (parse_f64(piece)) return piece;
  }
  return std::nullopt;
}

Result<bool, std::string> capture_matches(std::string_view captured, std::optional<double> offset,
                                          std::string_view live) {
  // An offset of 0 is still an offset and leads to the numeric comparison; only an absent one
  // compares texts.
  if (!offset) return text_contains(live, captured);
  // The captured side is read first, so when neither side is numeric the failure names the
  // captured value.
  auto base = numeric_value(captured);
  if (!base) {
    return err(fmt("the captured value '{}' is not numeric, so it cannot be offset", {captured}));
  }
  auto now = numeric_value(live);
  if (!now) return err(fmt("the live text '{}' is not numeric", {live}));
  const double expected = *base + *offset;
  // The tolerance grows with the expected number but never drops below 1e-6, so an expected 0
  // still has some room. Captured "0.1" with offset 0.2 gives 0.30000000000000004 in binary
  // arithmetic and still matches a live "0.3"; an expected 5000 allows 0.005.
  return std::fabs(*now - expected) <= std::max(std::fabs(expected), 1.0) * 1e-6;
}

std::optional<std::string> url_origin(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const size_t slash = url.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, slash));
}

std::string absolute_url(std::string_view link, std::string_view base) {
  if (contains(link, "://")) return std::string(link);
  auto origin = url_origin(base);
  if (!origin) return std::string(link);
  // The empty test guards front(), which is undefined on an empty view. An empty link falls
  // through to the last line and gives the origin followed by "/".
  if (!link.empty() && link.front() == '/') return *origin + std::string(link);
  return *origin + "/" + std::string(link);
}

bool url_matches(std::string_view expected, bool exact, std::string_view actual) {
  if (!exact) return contains(actual, expected);
  // Only a text that starts with "/" and holds no "://" is treated as a path. The empty test must
  // come before front(), which needs at least one character.
  if (expected.empty() || contains(expected, "://") || expected.front() != '/') {
    return expected == actual;
  }
  std::string_view rest = actual;
  // Drops the scheme first, so that the next slash found is the one that starts the path.
  if (size_t s = rest.find("://"); s != std::string_view::npos) rest.remove_prefix(s + 3);
  std::string_view path = "/";
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) path = rest.substr(slash);
  std::string_view fragment;
  // The fragment is cut off before the query because a "?" may also stand inside a fragment:
  // "/a#b?c" has the fragment "#b?c" and no query. Both parts keep their leading sign, so they can
  // be appended again as they are.
  if (size_t hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash);
    path = path.substr(0, hash);
  }
  std::string_view query;
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q);
    path = path.substr(0, q);
  }
  std::string candidate(path);
  if (contains(expected, "?")) candidate += query;
  if (contains(expected, "#")) candidate += fragment;
  return candidate == expected;
}

// A colour that cannot be read is an error even when the check is negated, so a negated check
// cannot hold merely because a value was unreadable. The computed value is read first and is the
// one reported when both are bad.
Result<bool, std::string> style_matches(std::string_view property, std::string_view expected,
                                        bool negated, std::string_view computed) {
  const std::string prop = ascii_lower(property);
  bool match = false;
  if (prop == "color" || prop == "background-color") {
    auto actual = parse_css_color(computed);
    if (!actual) {
      return err(fmt("the computed {} is '{}', which is not a color value", {property, computed}));
    }
    auto wanted = parse_css_color(expected);
    if (!wanted) return err(fmt("'{}' is not a color value", {expected}));
    // "red", "#f00" and "rgb(255, 0, 0)" are equal here, but "rgba(255, 0, 0, 0.5)" differs from
    // them by its alpha.
    match = *actual == *wanted;
  } else {
    match = ascii_lower(trim(expected)) == ascii_lower(trim(computed));
  }
  // Acts as an exclusive or: a match passes a plain check and fails a negated one.
  return match != negated;
}

std::optional<CssColor> parse_rgb_components(std::string_view inner) {
  const auto pieces = split_rgb(inner);
  if (pieces.size() != 3 && pieces.size() != 4) return std::nullopt;
  CssColor c;
  // Pointers into the result, in the order of the pieces, so that one loop can fill the three
  // channels. Values out of range are clamped: 300 gives 255 and -5 gives 0.
  uint8_t* channels[] = {&c.r, &c.g, &c.b};
  for (size_t i = 0; i < 3; ++i) {
    auto v = component(pieces[i], 255.0);
    if (!v) return std::nullopt;
    *channels[i] = channel_byte(*v);
  }
  // With three pieces the alpha keeps its default of 255, fully opaque.
  if (pieces.size() == 4) {
    auto a = component(pieces[3], 1.0);
    if (!a) return std::nullopt;
    // "0.5" and "50%" both arrive as 0.5, become 127.5 and round to 128.
    c.a = channel_byte(*a * 255.0);
  }
  return c;
}

// Tries the hex form, then rgb()/rgba(), then the names. The first two are recognised by how they
// begin, and a malformed one gives nothing at once instead of going on to the next form.
std::optional<CssColor> parse_css_color(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  if (t.front() == '#') {
    const std::string_view digits = t.substr(1);
    if (digits.size() != 3 && digits.size() != 6) return std::nullopt;
    int v[6] = {};
    for (size_t i = 0; i < digits.size(); ++i) {
      v[i] = hex_digit(digits[i]);
      if (v[i] < 0) return std::nullopt;
    }
    // Multiplying by 17 doubles a hex digit, as the short form requires: in "#0af", a is 10 × 17 =
    // 170 (0xaa) and f is 15 × 17 = 255.
    if (digits.size() == 3) {
      return CssColor{static_cast<uint8_t>(v[0] * 17), static_cast<uint8_t>(v[1] * 17),
                      static_cast<uint8_t>(v[2] * 17), 255};
    }
    // Each pair is high digit × 16 + low digit: "#1e90ff" gives 1 × 16 + 14 = 30, 9 × 16 + 0 = 144
    // and 255.
    return CssColor{static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
                    static_cast<uint8_t>(v[4] * 16 + v[5]), 255};
  }
  // Holds the lowercased text that the view below and the rest of the function read, so it must
  // stay alive until the return.
  const std::string lower = ascii_lower(t);
  const std::string_view l = lower;
  if (l.substr(0, 3) == "rgb") {
    // The longer name is tested first, or the "a" would be left in front of the bracket. Either
    // name takes 3 or 4 components.
    const size_t prefix = l.substr(0, 4) == "rgba" ? 4 : 3;
    const std::string_view rest = trim_start(l.substr(prefix));
    // The length test comes first: it guards front() and back() and keeps size() - 2 from wrapping
    // around.
    if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return std::nullopt;
    return parse_rgb_components(trim(rest.substr(1, rest.size() - 2)));
  }
  // Handled apart from the table, whose values hold no alpha.
  if (l == "transparent") return CssColor{0, 0, 0, 0};
  const auto& names = named_colors();
  auto it = names.find(l);
  if (it == names.end()) return std::nullopt;
  // Each cast keeps the low 8 bits: 0x1e90ff shifted by 16 is 0x1e, and shifted by 8 it is 0x1e90,
  // of which 0x90 remains.
  return CssColor{static_cast<uint8_t>(it->second >> 16), static_cast<uint8_t>(it->second >> 8),
                  static_cast<uint8_t>(it->second), 255};
}

// Reports the first failure only, in the order opened, message, answer. The message is searched as
// written, with case and soft hyphens counting, and an arm without a message accepts any.
std::optional<std::string> verify_dialog(const DialogArm& arm,
                                         const std::optional<FiredDialog>& fired) {
  if (!fired) return "the declared dialog did not open";
  if (arm.message && !contains(fired->message, *arm.message)) {
    return fmt("the dialog said '{}', which does not contain the declared '{}'",
               {fired->message, *arm.message});
  }
  const bool want_accept = arm.disposition == trace::DialogDisposition::Accept;
  if (fired->accepted != want_accept) {
    return fmt("the dialog was {} but the step declared {}",
               {fired->accepted ? "accepted" : "dismissed", want_accept ? "accept" : "dismiss"});
  }
  return std::nullopt;
}

// Absence is judged before the fact, so a cookie that is not there gives the "never set" text
// whichever fact was asked.
std::optional<std::string> cookie_verdict(std::string_view name, std::string_view fact,
                                          const CookieProbe& probe) {
  if (const auto* missing = std::get_if<CookieProbe::Missing>(&probe.form)) {
    const std::string list = missing->present.empty()
                                 ? std::string("no cookies are set on this page")
                                 : "cookies present: " + join(missing->present, ", ");
    return fmt("cookie '{}' was never set ({})", {name, list});
  }
  // From here on the probe must hold Found; std::get throws for any other form.
  const auto& found = std::get<CookieProbe::Found>(probe.form);
  if (fact == "exists") return std::nullopt;
  bool holds = false;
  std::string_view word;
  if (fact == "secure") {
    holds = found.secure;
    word = "secure";
  } else if (fact == "http_only") {
    holds = found.http_only;
    word = "httpOnly";
  } else if (fact == "persistent") {
    holds = found.persistent;
    word = "persistent";
  } else {
    // A fact that is not known gives a failure text, so a misspelt one cannot pass.
    return fmt("unknown cookie fact '{}'", {fact});
  }
  if (holds) return std::nullopt;
  return fmt("cookie '{}' is set, but not {}", {name, word});
}

std::optional<std::string> secure_over_http_warning(std::string_view fact, std::string_view url) {
  if (fact != "secure" || url.substr(0, 8) == "https://") return std::nullopt;
  // The origin: the first three "/"-separated pieces, joined again.
  size_t cut = std::string_view::npos;
  size_t pos = 0;
  for (int slashes = 0; slashes < 3; ++slashes) {
    size_t s = url.find('/', pos);
    if (s == std::string_view::npos) break;
    if (slashes == 2) cut = s;
    pos = s + 1;
  }
  const std::string_view origin = url.substr(0, cut);
  return fmt(
      "warning: `is secure` passed over {}, not https - browsers exempt localhost from the secure "
      "requirement, so this run does not certify production behaviour",
      {origin});
}

std::string frame_miss(std::string_view name, const FrameProbe& probe) {
  if (std::holds_alternative<FrameProbe::Reached>(probe.form)) {
    return fmt("the target was not found inside iframe '{}'", {name});
  }
  if (const auto* none = std::get_if<FrameProbe::NoFrame>(&probe.form)) {
    const std::string list = none->frames.empty() ? std::string("no iframes are on the page")
                                                  : "iframes present: " + join(none->frames, ", ");
    return fmt("iframe '{}' was never found ({})", {name, list});
  }
  // Reached by elimination: a form that is neither Reached nor NoFrame gets the cross-origin text,
  // so a newly added form would need its own branch above.
  return fmt(
      "iframe '{}' is cross-origin: vornstead reads same-origin frames only, so this step cannot "
      "be checked (it was not silently passed)",
      {name});
}

std::optional<AppTarget> resolve_app(std::string_view name) {
  const trace::AppKind& kind = trace::app_kind(name);
  if (kind.launch != trace::AppKind::Launch::Program) return std::nullopt;
  // Copies both texts, so the result owns its strings.
  return AppTarget{std::string(kind.program), std::string(kind.title)};
}

}  // namespace vs::driver
