/*
 * Pins down how numbers become text and are read back: three float layouts, shortest digits, fixed
 * decimals, integer and float parsing, saturating arithmetic and padding. Tables hold most of the
 * cases, chosen at the edges where a layout changes or a type runs out of range. Formatting and
 * parsing meet in one test, which formats random doubles and expects parse_f64 to return the same
 * bits.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace vs {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct FloatLayouts {
  double value;
  const char* json;
  const char* debug;
  // Null where the text is too long for the table; the next test checks that value's display text.
  const char* display;
};

TEST(FloatFormat, ThreeLayouts) {
  // The layouts differ in where they turn to exponents. Both json and debug do so from 1e16
  // upwards; downwards, debug starts below 1e-4 and json only below 1e-5, so 0.00001 is "1e-5" in
  // one and written out in the other. Display never uses an exponent. JSON has no NaN or infinity,
  // hence null.
  const FloatLayouts cases[] = {
      {2.0, "2.0", "2.0", "2"},
      {50.0, "50.0", "50.0", "50"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      {12.34, "12.34", "12.34", "12.34"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {0.5, "0.5", "0.5", "0.5"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-5", "0.00001"},
      {0.000015, "0.000015", "1.5e-5", "0.000015"},
      {0.00005, "0.00005", "5e-5", "0.00005"},
      {1e-6, "1e-6", "1e-6", "0.000001"},
      {1e-7, "1e-7", "1e-7", "0.0000001"},
      {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0", "9999999999999998"},
      {1e16, "1e16", "1e16", "10000000000000000"},
      {1e21, "1e21", "1e21", "1000000000000000000000"},
      {1e23, "1e23", "1e23", "100000000000000000000000"},
      {18446744073709551616.0, "1.8446744073709552e19", "1.8446744073709552e19", "18446744073709552000"},
      {-1.2345678901234568e17, "-1.2345678901234568e17", "-1.2345678901234568e17", "-123456789012345680"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e308", nullptr},
      {0.0, "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {kNaN, "null", "NaN", "NaN"},
      {kInf, "null", "inf", "inf"},
      {-kInf, "null", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(format_f64_json(c.value), c.json);
    EXPECT_EQ(format_f64_debug(c.value), c.debug);
    if (c.display != nullptr) {
      EXPECT_EQ(format_f64_display(c.value), c.display);
    }
  }
}

TEST(FloatFormat, SmallestSubnormalDisplayIsPaddedNotExponent) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(format_f64_json(tiny), "5e-324");
  EXPECT_EQ(format_f64_debug(tiny), "5e-324");
  // 5e-324 has its 5 at decimal place 324, after 323 zeros. The largest double has 309 digits: the
  // 17 shortest ones, then 292 zeros.
  EXPECT_EQ(format_f64_display(tiny), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(format_f64_display(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));
}

TEST(FloatFormat, EveryLayoutReadsBackToTheSameValue) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, not random values in a range, reach very large, very small and negative numbers
    // alike.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaN are left out because their JSON text is null, which is not a number to
    // read back.
    if (!std::isfinite(v)) continue;
    for (const std::string& text : {format_f64_json(v), format_f64_debug(v), format_f64_display(v)}) {
      auto back = parse_f64(text);
      ASSERT_TRUE(back.has_value()) << text;
      // Compares bits, since == would take -0.0 and 0.0 for the same.
      ASSERT_EQ(std::memcmp(&*back, &v, sizeof v), 0) << text;
    }
  }
}

TEST(ShortestDigits, DigitsAndExponent) {
  // The digits stand behind a decimal point and the exponent scales them: 12.34 is 0.1234 × 10^2,
  // 1e-7 is 0.1 × 10^-6, and 100 is 0.1 × 10^3 with its zeros dropped. Zero is digit "0" with
  // exponent 1, and keeps its sign.
  struct Case {
    double value;
    bool negative;
    const char* digits;
    int exponent;
  } cases[] = {
      {18446744073709551616.0, false, "18446744073709552", 20},
      {12.34, false, "1234", 2},
      {1e-7, false, "1", -6},
      {100.0, false, "1", 3},
      {-0.5, true, "5", 0},
      {0.0, false, "0", 1},
      {-0.0, true, "0", 1},
  };
  for (const auto& c : cases) {
    const ShortestDigits sd = shortest_digits(c.value);
    EXPECT_EQ(sd.negative, c.negative) << c.value;
    EXPECT_EQ(sd.digits, c.digits) << c.value;
    EXPECT_EQ(sd.exponent, c.exponent) << c.value;
  }
}

TEST(FormatFixed, ExactValueTiesToEven) {
  // Rounds the exact binary value, not its shortest text: 1e23 prints as 99999999999999991611392,
  // where the display layout gives a 1 and 23 zeros. A negative value that rounds to zero keeps
  // its minus.
  struct Case {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {1.5, 3, "1.500"},
      {0.005, 3, "0.005"},
      {12.3456, 2, "12.35"},
      {0.125, 2, "0.12"},   // exact tie: to even
      {0.375, 2, "0.38"},   // exact tie: to even
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {1.005, 2, "1.00"},   // the binary value is below the tie
      {-0.0001, 3, "-0.000"},
      {1e23, 0, "99999999999999991611392"},
      {kNaN, 3, "NaN"},
      {-kInf, 2, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value;
}

TEST(IntegerParse, UnsignedForms) {
  // One plus sign and leading zeros are accepted, a minus is not, even before 0. The limit falls
  // between 2^64 - 1, which fits, and 2^64, which does not. Only ASCII digits count, and the whole
  // text has to be the number.
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"250", 250},
      {"+250", 250},
      {"0007", 7},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"1_000", std::nullopt},
      {"0x50", std::nullopt},
      {"1.0", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.value) << '"' << c.text << '"';
}

TEST(IntegerParse, NarrowTypesCheckTheirRange) {
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_u16("+80"), 80);
  EXPECT_EQ(parse_u16("65535"), 65535);
  EXPECT_EQ(parse_u16("65536"), std::nullopt);
  EXPECT_EQ(parse_u16("0x50"), std::nullopt);
  EXPECT_EQ(parse_u8("255"), 255);
  EXPECT_EQ(parse_u8("256"), std::nullopt);
  EXPECT_EQ(parse_u8("-1"), std::nullopt);
}

TEST(IntegerParse, SignedForms) {
  // The lowest value's magnitude is one more than the highest value, so it cannot be read as a
  // positive int64_t and then negated. Unlike in parse_u64, "-0" is accepted.
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"-5", -5},
      {"+5", 5},
      {"-0", 0},
      {"-007", -7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"- 5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_i64(c.text), c.value) << '"' << c.text << '"';
}

TEST(FloatParse, AcceptedForms) {
  // Too large a value becomes infinity and too small a one zero, neither being refused. Exponents
  // may be longer than any integer type holds. The exponent alone does not decide: in
  // "0.0000000000000000000001e330" the 1 is at decimal place 22, so the value is 10^(330 - 22) =
  // 1e308 and still finite.
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-1.5", -1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"007", 7.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"25e-1", 2.5},
      {"0.30000000000000004", 0.30000000000000004},
      {"inf", kInf},
      {"INF", kInf},
      {"+Infinity", kInf},
      {"-inFINity", -kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e99999999999999999999", kInf},
      {"0.0000000000000000000001e330", 1e308},
      {"1e-400", 0.0},
      {"0e999999999999", 0.0},
      {"123456789e-330", 1.23456789e-322},
  };
  for (const auto& c : cases) {
    auto v = parse_f64(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  const std::string huge = "1" + std::string(400, '0');
  EXPECT_EQ(parse_f64(huge), kInf);
  EXPECT_EQ(parse_f64("0." + std::string(400, '0') + "1"), 0.0);
  // 402 zeros after the 1 and an exponent of -400 leave 10^2 = 100, so the digits must not
  // overflow before the exponent is applied.
  EXPECT_EQ(parse_f64("100" + std::string(400, '0') + "e-400"), 100.0);
}

TEST(FloatParse, SignOfZeroAndNaN) {
  struct Case {
    const char* text;
    bool negative;
  } zeros[] = {{"0", false}, {"-0", true}, {"-0.0e5", true}, {"1e-400", false}, {"-1e-400", true}};
  for (const auto& c : zeros) {
    auto v = parse_f64(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, 0.0) << c.text;
    // -0.0 equals 0.0, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(*v), c.negative) << c.text;
  }
  for (const char* text : {"nan", "NaN", "NAN", "-nan", "+nan"}) {
    auto v = parse_f64(text);
    ASSERT_TRUE(v.has_value()) << text;
    // NaN is unequal even to itself, so it cannot be compared with an expected value.
    EXPECT_TRUE(std::isnan(*v)) << text;
  }
}

TEST(FloatParse, RefusedForms) {
  // Several of these, such as " 5", "0x1p3" and "nan(1)", are accepted by the C library's strtod,
  // and "infin" would pass there as "inf" with a rest.
  const char* refused[] = {"",     " 5",    "5 ",     "+",      "-",      ".",     "e5",
                           "1e",   "1e+",   "1.5.",   "1_000",  "0x10",   "0x1p3", "nan(1)",
                           "+-1",  "--1",   "inf ",   "infin",  "infinit", "1,5",  "\xD9\xA1",
                           "1e5.", "1 e5",  "\t1",    "++1"};
  for (const char* text : refused) EXPECT_EQ(parse_f64(text), std::nullopt) << '"' << text << '"';
}

TEST(Saturation, U64Arithmetic) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(sat_add(1, 2), 3u);
  EXPECT_EQ(sat_add(max, 1), max);
  // Reaches the maximum exactly, without overflow; the line before goes one past it.
  EXPECT_EQ(sat_add(max - 1, 1), max);
  EXPECT_EQ(sat_sub(5, 3), 2u);
  EXPECT_EQ(sat_sub(1, 2), 0u);
  EXPECT_EQ(sat_mul(3, 4), 12u);
  // 2^32 × 2^32 is 2^64, which would wrap to 0 without saturation.
  EXPECT_EQ(sat_mul(uint64_t{1} << 32, uint64_t{1} << 32), max);
  // Zero as the first factor: an overflow check that divides by it has to leave this case out.
  EXPECT_EQ(sat_mul(0, max), 0u);
}

TEST(Saturation, FloatToByte) {
  // Fractions are cut, not rounded: 254.99 gives 254 and 2.9 gives 2. Values outside 0 to 255 go
  // to the nearer end and NaN to 0; a plain cast would be undefined for those out of range.
  struct Case {
    double value;
    uint8_t byte;
  } cases[] = {{kNaN, 0},   {-3.0, 0},   {-0.5, 0},   {300.0, 255}, {kInf, 255}, {-kInf, 0},
               {255.0, 255}, {254.99, 254}, {2.9, 2},  {0.0, 0},     {128.5, 128}};
  for (const auto& c : cases) EXPECT_EQ(saturate_u8(c.value), c.byte) << c.value;
}

TEST(Padding, DecimalAndHex) {
  // The width is a minimum: 10000 at width 4 keeps its five digits, and 0 at width 0 still prints
  // one.
  EXPECT_EQ(zero_pad(1, 4), "0001");
  EXPECT_EQ(zero_pad(10000, 4), "10000");
  EXPECT_EQ(zero_pad(1, 3), "001");
  EXPECT_EQ(zero_pad(0, 0), "0");
  EXPECT_EQ(zero_pad(12, 8), "00000012");
  EXPECT_EQ(hex_lower(0xa3f, 4), "0a3f");
  EXPECT_EQ(hex_lower(0x12345, 4), "12345");
  EXPECT_EQ(hex_lower(0xDEADBEEF, 16), "00000000deadbeef");
  EXPECT_EQ(hex_lower(std::numeric_limits<uint64_t>::max(), 16), "ffffffffffffffff");
  EXPECT_EQ(hex_lower(0, 0), "0");
}

}  // namespace
}  // namespace vs
