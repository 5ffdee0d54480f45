// Fuzz target (draft, not built yet): the checkpoint journal reader. Any
// bytes read as a journal either give a Saved record or a refusal text;
// a record read back is written and read again to the same record, and its
// state's checksum can always be taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "suite/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto saved = vs::suite::read_saved(text);
  if (!saved.ok()) return 0;
  (void)vs::suite::checksum(saved->state);
  auto again = vs::suite::read_saved(vs::suite::saved_json(*saved));
  if (!again.ok() || !(*again == *saved)) std::abort();
  return 0;
}
