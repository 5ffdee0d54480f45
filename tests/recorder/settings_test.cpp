/*
 * Checks that a step timeout text is taken when it is wholly a decimal number, with an optional
 * plus sign, that fits 64 bits, and that otherwise 5000 ms applies.
 */
#include "recorder/settings.h"

#include <gtest/gtest.h>

namespace vs::recorder {
namespace {

TEST(RecordSettings, StepTimeoutValues) {
  struct Case {
    std::optional<std::string_view> value;
    uint64_t ms;
  };
  // The last two rows sit on the limit: 2^64 - 1 is still taken, while 2^64 overflows and falls
  // back.
  const Case cases[] = {{std::nullopt, 5000}, {"", 5000},     {"0", 0},     {"+1500", 1500},
                        {"-1", 5000},         {" 1500", 5000}, {"1e3", 5000}, {"15s", 5000},
                        {"+", 5000},          {"-", 5000},     {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", 5000}};
  for (const Case& c : cases)
    EXPECT_EQ(parse_step_timeout_ms(c.value), c.ms) << (c.value ? *c.value : "<unset>");
}

}  // namespace
}  // namespace vs::recorder
