#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vs {
namespace {

// The standard's vectors and every byte value survive a round trip, with
// the padding written.
TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {"\x89PNG", "iVBORw=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

// What the decoder takes besides its own output: the padding may be left
// out (a picture's digest is the same either way), bits past the last
// byte are ignored; white space, stray characters, "=" inside and a lone
// last character are refused.
TEST(Base64, DecodingTakesMissingPaddingAndRefusesAnythingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: refused
  };
  const std::vector<Case> cases = {
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"iVBORw", "\x89PNG"},
      {"Zg====", "f"},
      {"Zh==", "f"},
      {"====", ""},
      {"Z", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zm9v!", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {" Zm9v", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm-_", std::nullopt},
      {"**", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace vs
