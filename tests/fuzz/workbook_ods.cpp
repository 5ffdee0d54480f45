// The ods workbook reader, given the package's parts (workbook_check.h):
// every sheet must read as a well-formed range, the same twice, and its
// cells written back as a ods workbook must read back the same.
#include "workbook_check.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile book("book.ods");
  static fuzz::ScratchFile copy("copy.ods");
  if (!fuzz::write_package(fuzz::as_text(data, size), book)) return 0;
  fuzz::check_workbook(book.path(), test::write_ods, copy.path());
  return 0;
}
