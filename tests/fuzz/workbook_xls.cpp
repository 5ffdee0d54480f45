// The xls workbook reader (FreeXL and our own record scan), given the file
// as it is: every sheet must read as a well-formed range and the same
// twice. There is no xls writer to read a copy back from.
#include "workbook_check.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile book("book.xls");
  book.write(fuzz::as_text(data, size));
  fuzz::check_workbook(book.path());
  return 0;
}
