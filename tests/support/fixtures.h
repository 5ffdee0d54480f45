// Where the test fixtures live (tests/fixtures of the source tree).
//
// The folder is compiled into one small library, not into every test
// source, so that a clone in another folder builds the same test objects and
// hits the compiler cache. Thread-safe; the text lives for the whole run.
#pragma once

#include <string>

namespace vs::test {

// The absolute path of tests/fixtures, without a trailing slash.
const std::string& fixtures_dir();

}  // namespace vs::test

// Kept as a macro so that `std::string(VS_FIXTURES) + "/…"` reads as before.
#define VS_FIXTURES (::vs::test::fixtures_dir())
