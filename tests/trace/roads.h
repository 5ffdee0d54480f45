// Reading trace records on each road and writing them back, for tables of
// "input → canonical compact text, or the reader's error".
#pragma once

#include <string>
#include <string_view>

#include "support/record_roads.h"

namespace vs::trace_test {

using vs::test::as_value;
using vs::test::on_line;
using vs::test::on_text;
using vs::test::on_value;

struct Case {
  std::string input;
  std::string expected;
};

// "{...}" with `inner` in place of the placeholder `@`.
inline std::string fill(std::string_view pattern, std::string_view inner) {
  std::string out(pattern);
  auto at = out.find('@');
  if (at != std::string::npos) out.replace(at, 1, inner);
  return out;
}

}  // namespace vs::trace_test
