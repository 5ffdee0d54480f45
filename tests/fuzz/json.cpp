// The JSON text parser and the cursor. Whatever the parser accepts is
// written back (compact and pretty), and that text must parse again and be
// written the same: writing is a fixed point after one round. The generic value (keys sorted, the last
// of repeated keys kept) must survive its own round unchanged.
#include "codec/json.h"
#include "codec/json_cursor.h"

#include "fuzz_target.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  // The cursor reads the browser's DevTools replies into the generic value,
  // with the parser only for what it refuses: what it reads, the parser
  // reads too, as the same value.
  json::Value by_cursor;
  json::Cursor cursor(text);
  if (cursor.value(by_cursor) && cursor.at_end()) {
    auto parsed = json::parse(text);
    FUZZ_CHECK(parsed.ok(), std::string(text));
    FUZZ_CHECK(json::write(*parsed) == json::write(by_cursor), std::string(text));
  }

  auto content = json::parse_content(text);
  if (!content) return 0;

  const std::string compact = json::write(*content);
  auto again = json::parse_content(compact);
  FUZZ_CHECK(again.ok(), compact + "\n" + again.error());
  FUZZ_CHECK(json::write(*again) == compact, compact + "\n" + json::write(*again));

  const std::string pretty = json::write(*content, json::Style::Pretty);
  auto from_pretty = json::parse_content(pretty);
  FUZZ_CHECK(from_pretty.ok(), pretty + "\n" + from_pretty.error());
  FUZZ_CHECK(json::write(*from_pretty) == compact, pretty + "\n" + compact);

  // A prefix parse of the text followed by anything reads the same value.
  size_t used = 0;
  auto prefix = json::parse_content_prefix(compact + " ]", &used);
  FUZZ_CHECK(prefix.ok() && json::write(*prefix) == compact, compact);
  FUZZ_CHECK(json::trailing_error(compact + " ]", used).has_value(), compact);

  const json::Value value = json::from_content(*content);
  const std::string value_text = json::write(value);
  auto value_again = json::parse(value_text);
  FUZZ_CHECK(value_again.ok(), value_text + "\n" + value_again.error());
  FUZZ_CHECK(json::write(*value_again) == value_text, value_text + "\n" + json::write(*value_again));
  return 0;
}
