// Fuzz target (libFuzzer) for the per-user configuration file reader.
//
// A draft: not built yet. Once tests/fuzz builds its targets with clang and
// -fsanitize=fuzzer, this one links vs_ops and the libraries below it
// (src/layers.txt):
//   ops_config
//
// Input: the bytes of a `config.yaml`.
//
// Beyond "no crash", each input checks:
// - a text that reads is written back by the file writer, and that text
//   reads again to the same record (every quoted or plain scalar survives);
// - masking a record that reads keeps its shape: the same profiles and the
//   same present fields, with every present secret exactly "********", and
//   the masked text reads back too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ops/config.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void same_presence(const std::optional<T>& a, const std::optional<T>& b) {
  require(a.has_value() == b.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vs::ops;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = parse(text);
  if (!config) return 0;
  const std::string written = render(*config);
  auto again = parse(written);
  require(again.ok());
  require(*again == *config);

  const Config masked = config->masked();
  same_presence(masked.sap, config->sap);
  same_presence(masked.fiori, config->fiori);
  same_presence(masked.ai, config->ai);
  if (masked.sap) {
    same_presence(masked.sap->password, config->sap->password);
    require(!masked.sap->password || *masked.sap->password == "********");
    require(masked.sap->user == config->sap->user);
  }
  if (masked.fiori) {
    same_presence(masked.fiori->password, config->fiori->password);
    require(!masked.fiori->password || *masked.fiori->password == "********");
  }
  if (masked.ai) {
    same_presence(masked.ai->api_key, config->ai->api_key);
    require(!masked.ai->api_key || *masked.ai->api_key == "********");
    require(masked.ai->provider == config->ai->provider);
  }
  auto masked_again = parse(render(masked));
  require(masked_again.ok() && *masked_again == masked);
  return 0;
}
