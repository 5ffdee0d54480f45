// The YAML composer and the generic YAML reading. Whatever composes is
// written back as block YAML, which must compose again, give the same
// generic value (or the same refusal of a repeated key) and be written the
// same: writing is a fixed point after one round.
#include "codec/yaml.h"

#include "fuzz_target.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto content = yaml::compose(text);
  auto parsed = yaml::parse_value(text);
  if (!content) {
    FUZZ_CHECK(!parsed.ok(), std::string(text));
    return 0;
  }
  auto value = yaml::from_content(*content);
  FUZZ_CHECK(value.ok() == parsed.ok(), std::string(text));
  if (value) FUZZ_CHECK(*value == *parsed, yaml::debug(*value) + "\n" + yaml::debug(*parsed));

  const std::string written = yaml::write(*content);
  auto again = yaml::compose(written);
  FUZZ_CHECK(again.ok(), written + "\n" + again.error());
  FUZZ_CHECK(yaml::write(*again) == written, written + "\n---\n" + yaml::write(*again));
  auto value_again = yaml::from_content(*again);
  FUZZ_CHECK(value_again.ok() == value.ok(), written);
  if (value) {
    FUZZ_CHECK(*value_again == *value, yaml::debug(*value) + "\n" + yaml::debug(*value_again));
    // The generic value's own writer reads back as the same value.
    const std::string from_value = yaml::write_value(*value);
    auto reread = yaml::parse_value(from_value);
    FUZZ_CHECK(reread.ok() && *reread == *value, from_value);
  }
  return 0;
}
