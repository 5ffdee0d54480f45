// The per-user configuration file reader.
//
// Input: the bytes of a `config.yaml`.
//
// Checked for each input:
// - a text that reads is written back by the file writer, and that text
//   reads again to the same record, written the same;
// - masking keeps the record's shape: the same profiles and present fields,
//   every present secret exactly "********", the rest unchanged, and the
//   masked text reads back too.
#include <optional>
#include <string>

#include "fuzz_target.h"
#include "ops/config.h"

using namespace vs;
using namespace vs::ops;

namespace {

constexpr std::string_view kMask = "********";

// The record with its secrets masked by hand, for comparison.
Config masked_by_hand(Config c) {
  auto mask = [](std::optional<std::string>& secret) {
    if (secret) secret = std::string(kMask);
  };
  if (c.sap) mask(c.sap->password);
  if (c.fiori) mask(c.fiori->password);
  if (c.ai) mask(c.ai->api_key);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = parse(fuzz::as_text(data, size));
  if (!config) return 0;
  const std::string written = render(*config);
  auto again = parse(written);
  FUZZ_CHECK(again.ok(), written + "\n" + again.error());
  FUZZ_CHECK(*again == *config, written);
  FUZZ_CHECK(render(*again) == written, written + "\n---\n" + render(*again));

  const Config masked = config->masked();
  FUZZ_CHECK(masked == masked_by_hand(*config), render(masked));
  const std::string masked_text = render(masked);
  auto masked_again = parse(masked_text);
  FUZZ_CHECK(masked_again.ok() && *masked_again == masked, masked_text);
  return 0;
}
