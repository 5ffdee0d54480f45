// The update check's readers: the cache file `update_check.json` and the
// version triple.
//
// Input: the bytes of a cache file; the same bytes are also read as a
// version text.
//
// Checked for each input:
// - a cache that reads is written back compactly and reads again to the
//   same record, written the same;
// - a version that reads as a triple is written back as "a.b.c" and reads
//   again to the same triple.
#include <string>

#include "fuzz_target.h"
#include "ops/update_check.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto cache = ops::parse_cache(text)) {
    const std::string written = ops::cache_text(*cache);
    auto again = ops::parse_cache(written);
    FUZZ_CHECK(again && *again == *cache, written);
    FUZZ_CHECK(ops::cache_text(*again) == written, written);
  }
  if (auto triple = ops::parse_version_triple(text)) {
    const std::string written =
        std::to_string((*triple)[0]) + "." + std::to_string((*triple)[1]) + "." + std::to_string((*triple)[2]);
    FUZZ_CHECK(ops::parse_version_triple(written) == triple, written);
  }
  return 0;
}
