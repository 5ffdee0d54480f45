// Number parsing and formatting with fixed, locale-independent rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vs {

// Integers: an optional single '+' (the signed parser also takes '-'), then
// one or more ASCII digits. Leading zeros are fine; blanks, '_', an empty
// text and values outside the type's range give nullopt.
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<uint16_t> parse_u16(std::string_view text);
std::optional<uint8_t> parse_u8(std::string_view text);
std::optional<int64_t> parse_i64(std::string_view text);

// Floats: [+-]? then digits with an optional '.' and fraction (at least one
// digit in all: "1.", ".5"), then an optional exponent e|E[+-]?digits; or
// "inf", "infinity", "nan" in any case with an optional sign. No blanks,
// '_', hex or "nan(...)". Too large gives ±inf, too small ±0.
std::optional<double> parse_f64(std::string_view text);

// The shortest digits that read back as the same double:
// |value| = 0.d1d2...dn × 10^exponent, no trailing zeros in `digits`.
// Zero gives digits "0" and exponent 1.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDigits shortest_digits(double finite_value);

// The JSON layout: 2.0, 12.34, 0.00001, 1e16, 1.5e-7, -0.0; a non-finite
// value gives "null".
std::string format_f64_json(double value);

// The debug layout: fixed with at least one fraction digit when
// 1e-4 <= |x| < 1e16 or x is zero, else the exponent form (5e-5, 1e16);
// NaN, inf, -inf.
std::string format_f64_debug(double value);

// The display layout: never an exponent; the shortest digits padded with
// zeros (2, 0.00005, 18446744073709552000, -0); NaN, inf, -inf.
std::string format_f64_display(double value);

// `decimals` fraction digits from the exact binary value, ties to even (the
// C library's "%.Nf" in the C locale). Non-finite values give NaN, inf, -inf.
std::string format_fixed(double value, int decimals);

// Arithmetic on budgets, counts and offsets stops at the type's bounds
// instead of wrapping.
uint64_t sat_add(uint64_t a, uint64_t b);
uint64_t sat_sub(uint64_t a, uint64_t b);
uint64_t sat_mul(uint64_t a, uint64_t b);

// Float to byte: NaN gives 0, values are clamped to 0..255 and the fraction
// is then dropped (2.9 gives 2), as a saturating cast does.
uint8_t saturate_u8(double value);

// Decimal, left-padded with zeros to `width` digits ("0001"; wider values
// are kept whole: "10000").
std::string zero_pad(uint64_t value, int width);

// Lower-case hexadecimal, left-padded with zeros to `width` digits.
std::string hex_lower(uint64_t value, int width);

// The value of an ASCII hexadecimal digit of either case, or -1.
int hex_digit(char c);

}  // namespace vs
