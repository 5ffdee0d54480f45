// The xlsx workbook reader, given the package's parts (workbook_check.h):
// every sheet must read as a well-formed range, the same twice, and its
// cells written back as a xlsx workbook must read back the same.
#include "workbook_check.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile book("book.xlsx");
  static fuzz::ScratchFile copy("copy.xlsx");
  if (!fuzz::write_package(fuzz::as_text(data, size), book)) return 0;
  fuzz::check_workbook(book.path(), test::write_xlsx, copy.path());
  return 0;
}
