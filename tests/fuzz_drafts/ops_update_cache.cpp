// Fuzz target (libFuzzer) for the update check's readers: the cache file
// `update_check.json` and the version triple.
//
// A draft: not built yet. Once tests/fuzz builds its targets with clang and
// -fsanitize=fuzzer, this one links vs_ops and the libraries below it
// (src/layers.txt):
//   ops_update_cache
//
// Input: the bytes of a cache file; the same bytes are also read as a
// version text.
//
// Beyond "no crash", each input checks:
// - a cache that reads is written back compactly and reads again to the
//   same record;
// - a version that reads as a triple is written back as "a.b.c" and reads
//   again to the same triple.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ops/update_check.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cache = vs::ops::parse_cache(text)) {
    auto again = vs::ops::parse_cache(vs::ops::cache_text(*cache));
    require(again.has_value() && *again == *cache);
  }
  if (auto triple = vs::ops::parse_version_triple(text)) {
    const std::string written =
        std::to_string((*triple)[0]) + "." + std::to_string((*triple)[1]) + "." + std::to_string((*triple)[2]);
    require(vs::ops::parse_version_triple(written) == triple);
  }
  return 0;
}
