/*
 * Checks that the JSON parser accepts the empty object `{}`.
 */
#include <gtest/gtest.h>
#include "codec/json.h"
TEST(Smoke, Parses) { EXPECT_TRUE(vs::json::parse("{}").ok()); }
