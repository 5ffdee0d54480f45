// The rules by which observed values are judged against what a trace or spec
// declares, shared by replay, recording and the web driver so that they all
// judge alike. Every function is pure: no driver, no state, no I/O.
//
// Verdict texts: an absent result means the declaration holds; a present one
// is the failure text, shown as the step's detail word for word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "driver/records.h"

namespace vs::driver {

// ---- Visible text ---------------------------------------------------------

// Removes every soft hyphen (U+00AD); changes nothing else.
std::string normalize_visible_text(std::string_view text);

// Whether `expected` occurs in `text` after normalising both; failing that,
// after lowercasing both (full Unicode lowercase). An empty expected text is
// in every text.
bool text_contains(std::string_view text, std::string_view expected);

// Non-overlapping occurrences of `expected` in `text` (normalised); only
// when there are none are both lowercased and counted again. An empty
// expected text occurs at every character boundary.
uint64_t text_occurrences(std::string_view expected, std::string_view text);

// The last whitespace-separated piece that reads as a number once "$", ",",
// "£", "¥", "€" and U+00A0 are removed from it ("5,00" gives 500).
std::optional<double> numeric_value(std::string_view text);
// The piece numeric_value reads, with those signs removed ("5,00" gives
// "500"), for callers that judge the number as written.
std::optional<std::string> numeric_piece(std::string_view text);

// A live text against a captured one: without an offset, `text_contains`;
// with one, the live number must equal the captured number plus the offset
// within max(|expected|, 1) × 1e-6. Fails with a text when a side is not
// numeric.
Result<bool, std::string> capture_matches(std::string_view captured, std::optional<double> offset,
                                          std::string_view live);

// ---- Addresses ------------------------------------------------------------

// The scheme, "://" and authority of a URL; absent without "://".
std::optional<std::string> url_origin(std::string_view url);

// A link joined to the root of the base URL's site ("reports/7" against
// "https://h/app/home" gives "https://h/reports/7"); a link with "://", or a
// base without an origin, comes back unchanged.
std::string absolute_url(std::string_view link, std::string_view base);

// Not exact: the actual URL contains the expected text. Exact: an expected
// path ("/orders", maybe with "?query" and "#fragment") is compared with the
// actual URL's path plus the parts the expected text names; any other
// expected text must equal the actual URL byte for byte.
bool url_matches(std::string_view expected, bool exact, std::string_view actual);

// ---- Computed styles ------------------------------------------------------

struct CssColor {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 255;
  bool operator==(const CssColor&) const = default;
};

// "color" and "background-color" compare as colours (all four channels);
// other properties as trimmed texts ignoring ASCII case. Negated inverts the
// match. Fails with a text when a colour value is not a colour.
Result<bool, std::string> style_matches(std::string_view property, std::string_view expected,
                                        bool negated, std::string_view computed);

// "#rgb", "#rrggbb", rgb()/rgba() with 3 or 4 components, the 148 CSS named
// colours and "transparent"; nothing else.
std::optional<CssColor> parse_css_color(std::string_view text);

// The inside of rgb(...)/rgba(...): pieces split at commas, slashes and white
// space, 3 or 4 of them; channels as numbers or percentages, the alpha on
// the scale 0..1 or as a percentage.
std::optional<CssColor> parse_rgb_components(std::string_view inner);

// ---- Browser facts --------------------------------------------------------

// Checks the dialog an armed action opened against the arm: it must have
// opened, say the declared text, and have been answered as declared.
std::optional<std::string> verify_dialog(const DialogArm& arm,
                                         const std::optional<FiredDialog>& fired);

// Checks a cookie fact: "exists", "secure", "http_only" or "persistent".
std::optional<std::string> cookie_verdict(std::string_view name, std::string_view fact,
                                          const CookieProbe& probe);

// The warning printed after a `secure` cookie check held on a page that was
// not served over https.
std::optional<std::string> secure_over_http_warning(std::string_view fact, std::string_view url);

// Why a target inside the iframe `name` was not found.
std::string frame_miss(std::string_view name, const FrameProbe& probe);

// ---- Application names ----------------------------------------------------

// The name of a kind that launches a program of its own ("notepad",
// "calc"; trace/app_kinds.def) to its executable and window title
// (case-sensitive); any other name gives nothing.
std::optional<AppTarget> resolve_app(std::string_view name);

}  // namespace vs::driver
