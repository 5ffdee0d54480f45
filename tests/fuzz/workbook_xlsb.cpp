// The xlsb workbook reader, given the package's parts (workbook_check.h):
// every sheet must read as a well-formed range, the same twice, and its
// cells written back as a xlsb workbook must read back the same.
#include "workbook_check.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile book("book.xlsb");
  static fuzz::ScratchFile copy("copy.xlsb");
  if (!fuzz::write_package(fuzz::as_text(data, size), book)) return 0;
  fuzz::check_workbook(book.path(), test::write_xlsb, copy.path());
  return 0;
}
