// The JSON cursor against the parser: on every text it reads the same value
// the parser reads, and it refuses every text the parser refuses.
#include <gtest/gtest.h>

#include <string>

#include "codec/json.h"
#include "codec/json_cursor.h"
#include "json_text_cases.h"

namespace vs {
namespace {

std::vector<json_cases::TextCase> texts() {
  auto cases = json_cases::browser_texts();
  // Refusals of structure, which the browser texts above do not reach.
  for (const char* text : {"", "{", "[1,]", R"({"a":1,})", R"({"a" 1})", "[1 2]", "{1:2}", R"({"a":1}x)", "01",
                           "-", "1.", "1e", "trux", "nul", "\xEF\xBB\xBF{}", "[\"\\x\"]"})
    cases.push_back({text, text, "", "refused"});
  return cases;
}

TEST(JsonCursor, ReadsWhatTheParserReads) {
  for (const auto& c : texts()) {
    const bool parses = c.error.empty();

    json::Cursor as_value(c.text);
    json::Value v;
    const bool value_ok = as_value.value(v) && as_value.at_end();
    EXPECT_EQ(value_ok, parses) << c.name;
    if (parses && value_ok) {
      EXPECT_EQ(json::write(v), c.read) << c.name;
    }

    json::Cursor as_content(c.text);
    codec::Content content;
    const bool content_ok = as_content.content(content) && as_content.at_end();
    EXPECT_EQ(content_ok, parses) << c.name;
    if (parses && content_ok) {
      EXPECT_EQ(json::write(json::from_content(content)), c.read) << c.name;
    }

    json::Cursor skipped(c.text);
    EXPECT_EQ(skipped.skip() && skipped.at_end(), parses) << c.name;
  }
}

}  // namespace
}  // namespace vs
