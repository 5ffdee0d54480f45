// The workbook the spreadsheet reader tests read in every format, and the
// texts each of its cells must read as.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/sheet_writer.h"

namespace vs::test {

// Sheets "Data" (used range C3:E9: a header row, numbers, booleans,
// shared and inline strings, an error, a date, formulas, and a formatted
// blank cell at Z99 that holds no value), "Other" (A1:B7: tiny and large
// numbers, a date and time, a time, non-ASCII text) and "Empty".
WorkbookSpec orders_book();

// The expected texts of a sheet of `orders_book()`, as (reference, text)
// pairs of every cell of its used range, row by row.
std::vector<std::pair<std::string, std::string>> orders_expected(const std::string& sheet);

}  // namespace vs::test
