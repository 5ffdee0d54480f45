/*
 * Converts between text and numbers, and does the small bounded arithmetic that goes with it,
 * without consulting the locale or sharing any state. The integer parsers all end in one digit
 * loop and differ only in sign handling and range check, while parse_f64 checks the grammar itself
 * before handing the text to from_chars. Three of the double formatters deal with non-finite
 * values first, then take digits and exponent from shortest_digits and choose between the plain
 * and exponent layouts. format_fixed bypasses that path because its digit count is given by the
 * caller.
 */
#include "base/number.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/unicode.h"

namespace vs {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, no sign; nullopt on an empty text, another byte or overflow.
std::optional<uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests v * 10 + d against the maximum before computing it, since the sum would wrap silently.
    // With v = 1844674407370955161, d = 5 passes and gives exactly the maximum, while d = 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // Only one '+' is taken off: in "++5" the second reaches parse_digits and is refused, and a lone
  // "+" leaves an empty text, which is refused too.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto v = parse_digits(s);
  // The range is checked at 64 bits before narrowing, so "256" read as uint8_t gives nullopt
  // instead of wrapping to 0.
  if (!v || *v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*v);
}

// "d" or "d.ddd" followed by "e<exp>" where exp = exponent - 1: the shared
// exponent layout of the JSON and debug forms.
void append_exponent_form(std::string& out, const ShortestDigits& sd) {
  // Needs at least one digit, which shortest_digits provides even for zero.
  out += sd.digits[0];
  if (sd.digits.size() > 1) {
    out += '.';
    out.append(sd.digits, 1);
  }
  out += 'e';
  // The stored exponent belongs to 0.d1d2..., so moving the point one digit right costs one:
  // digits "15" with exponent -6 become 1.5e-7.
  out += std::to_string(sd.exponent - 1);
}

// The digits laid out without an exponent; `point_zero` adds ".0" to a value
// with no fraction.
void append_plain_form(std::string& out, const ShortestDigits& sd, bool point_zero) {
  const int n = static_cast<int>(sd.digits.size());
  const int kk = sd.exponent;
  if (kk <= 0) {
    // The point stands at or before the first digit: "5" with exponent -4 gets four zeros and
    // becomes 0.00005.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += sd.digits;
  } else if (kk >= n) {
    // The point stands at or after the last digit: "15" with exponent 4 gets two zeros and becomes
    // 1500.
    out += sd.digits;
    out.append(static_cast<size_t>(kk - n), '0');
    if (point_zero) out += ".0";
  } else {
    // The point falls inside the digits: "1234" with exponent 2 splits into 12.34.
    out.append(sd.digits, 0, static_cast<size_t>(kk));
    out += '.';
    out.append(sd.digits, static_cast<size_t>(kk));
  }
}

// Returns true when it has written the whole text, so the caller must stop there. The sign of a
// NaN is not shown.
bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view s) { return parse_unsigned<uint64_t>(s); }
std::optional<uint32_t> parse_u32(std::string_view s) { return parse_unsigned<uint32_t>(s); }
std::optional<uint16_t> parse_u16(std::string_view s) { return parse_unsigned<uint16_t>(s); }
std::optional<uint8_t> parse_u8(std::string_view s) { return parse_unsigned<uint8_t>(s); }

std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto v = parse_digits(s);
  if (!v) return std::nullopt;
  constexpr uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // only after a '-'.
    if (*v > max_pos + 1) return std::nullopt;
    // 0 - v in unsigned arithmetic, then reinterpreted: exact for -2^63.
    return static_cast<int64_t>(uint64_t{0} - *v);
  }
  if (*v > max_pos) return std::nullopt;
  return static_cast<int64_t>(*v);
}

std::optional<double> parse_f64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // from_chars takes no leading '+', so the sign is removed here and applied to the result. A
    // second sign, as in "+-1", then fails the digit check below.
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const double sign = negative ? -1.0 : 1.0;
  if (ascii_iequal(s, "inf") || ascii_iequal(s, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // copysign sets the sign bit directly; multiplying a NaN by -1.0 does not reliably do so.
  if (ascii_iequal(s, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  // Check the grammar ourselves so that from_chars only ever sees the plain
  // decimal form, and note where the first significant digit stands so an
  // out-of-range result can be told apart as overflow or underflow.
  size_t i = 0;
  const size_t int_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const size_t int_len = i - int_start;
  size_t frac_start = i, frac_len = 0;
  if (i < s.size() && s[i] == '.') {
    frac_start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_len = i - frac_start;
  }
  if (int_len + frac_len == 0) return std::nullopt;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    if (i == s.size() || !is_digit(s[i])) return std::nullopt;
    while (i < s.size() && is_digit(s[i])) {
      // The exponent stops growing once it reaches 10^9, so it cannot overflow however many digits
      // follow. The remaining digits are still consumed, or the end-of-text check would refuse
      // them.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (exp_negative) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ptr != s.data() + s.size()) return std::nullopt;
  // In this case from_chars has consumed the text but left `value` unset, so the result must be
  // rebuilt from the digits.
  if (ec == std::errc::result_out_of_range) {
    // The magnitude is 10^m with m the position of the first non-zero digit
    // relative to the decimal point, shifted by the exponent.
    int64_t magnitude = 0;
    bool found = false;
    for (size_t k = 0; k < int_len && !found; ++k) {
      if (s[int_start + k] != '0') {
        // For "1e400" the first digit gives magnitude 1, and 1 + 400 is positive, so the result is
        // infinity. For "0.001e-400" the fraction loop gives -2, and -402 means zero.
        magnitude = static_cast<int64_t>(int_len - k);
        found = true;
      }
    }
    for (size_t k = 0; k < frac_len && !found; ++k) {
      if (s[frac_start + k] != '0') {
        magnitude = -static_cast<int64_t>(k);
        found = true;
      }
    }
    if (!found) return sign * 0.0;
    // Comparing with 0 is enough, because results that are out of range lie hundreds of powers of
    // ten away from 1 on either side.
    return magnitude + exp > 0 ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
  }
  if (ec != std::errc{}) return std::nullopt;
  return negative ? -value : value;
}

// Without a precision, to_chars writes the fewest digits that read back exactly, and this splits
// that text: 12.34 gives "1.234e+01", hence digits "1234" and exponent 2. The value must be
// finite, which the formatters ensure before calling.
ShortestDigits shortest_digits(double v) {
  ShortestDigits out;
  // signbit also catches -0.0, which a comparison with zero would miss.
  out.negative = std::signbit(v);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  int exp10 = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars reads a '-' but not a '+'.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // Scientific form has one digit before the point and ShortestDigits has none, hence the extra
  // one: "1.5e-07" gives -6.
  out.exponent = exp10 + 1;
  return out;
}

std::string format_f64_json(double v) {
  if (!std::isfinite(v)) return "null";
  const ShortestDigits sd = shortest_digits(v);
  const int kk = sd.exponent;
  std::string out;
  if (sd.negative) out += '-';
  // Integral values up to 16 digits keep ".0"; other values whose point
  // falls within 16 digits left or 4 zeros right stay plain.
  if (kk > -5 && kk <= 16) {
    // At the edges, 0.00001 has exponent -4 and stays plain while 0.000001 has -5 and becomes
    // 1e-6; 1e15 has 16 and stays plain while 1e16 has 17.
    append_plain_form(out, sd, true);
  } else {
    append_exponent_form(out, sd);
  }
  return out;
}

std::string format_f64_debug(double v) {
  std::string out;
  if (append_non_finite(out, v)) return out;
  const ShortestDigits sd = shortest_digits(v);
  if (sd.negative) out += '-';
  const double a = std::fabs(v);
  // The lower bound differs from the JSON form: 0.00001 prints as 1e-5 here. Zero lies below that
  // bound and needs its own test.
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    append_plain_form(out, sd, true);
  } else {
    append_exponent_form(out, sd);
  }
  return out;
}

std::string format_f64_display(double v) {
  std::string out;
  if (append_non_finite(out, v)) return out;
  const ShortestDigits sd = shortest_digits(v);
  if (sd.negative) out += '-';
  // The length follows the magnitude: 1e300 yields 301 characters.
  append_plain_form(out, sd, false);
  return out;
}

std::string format_fixed(double v, int decimals) {
  std::string out;
  if (append_non_finite(out, v)) return out;
  if (decimals < 0) decimals = 0;
  // to_chars never consults the locale and rounds the exact binary value,
  // ties to even, as printf does.
  out.resize(32 + 310 + static_cast<size_t>(decimals));
  // The largest double has 309 digits before the point, so the buffer also has room for sign,
  // point and fraction, and only needs trimming afterwards.
  auto res = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
  out.resize(static_cast<size_t>(res.ptr - out.data()));
  return out;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  // On overflow r holds the wrapped sum, which is discarded.
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint8_t saturate_u8(double v) {
  // Both limits are handled before the cast, because converting a double outside the byte's range
  // is undefined. NaN fails every ordered comparison and needs its own test.
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(v);
}

std::string zero_pad(uint64_t v, int width) {
  std::string digits = std::to_string(v);
  if (width > 0 && digits.size() < static_cast<size_t>(width)) {
    // The size check above keeps this unsigned subtraction from wrapping.
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  }
  return digits;
}

std::string hex_lower(uint64_t v, int width) {
  // Sixteen digits hold any 64-bit value, and to_chars writes no terminator.
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string digits(buf, res.ptr);
  if (width > 0 && digits.size() < static_cast<size_t>(width)) {
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  }
  return digits;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vs
