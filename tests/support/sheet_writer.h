// Writes small workbooks (xlsx, ods, xlsb) for the spreadsheet reader
// tests: the same cells in each format, so every reader can be checked
// against one table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vs::test {

struct SheetCellSpec {
  enum Kind {
    SharedText,   // a string from the shared string table (xlsx, xlsb)
    InlineText,   // a string stored in the cell
    Number,       // a floating-point number
    Bool,
    Error,        // an error value; `text` is its Excel text, `code` its number
    Date,         // a number shown by a date format; `text` is the ISO form (ods)
    DateTime,     // likewise with a time of day
    Time,         // a time of day; `text` is the ISO duration (ods)
    FormulaNumber,  // a formula with its cached number
    FormulaText,    // a formula with its cached text
    Blank,        // a formatted cell without a value
  };
  Kind kind = SharedText;
  uint32_t row = 0, col = 0;  // from 0
  std::string text;
  double number = 0;
  bool flag = false;
  uint8_t code = 0;
};

struct SheetSpec {
  std::string name;
  std::vector<SheetCellSpec> cells;  // in row-major order
};

struct WorkbookSpec {
  std::vector<SheetSpec> sheets;
  bool date1904 = false;
  // xlsb only: a cell right after another cell of its row uses the short
  // record form that leaves out the column.
  bool short_records = false;
};

// Cell builders taking an A1-style reference.
SheetCellSpec text_cell(const std::string& ref, std::string text);
SheetCellSpec inline_cell(const std::string& ref, std::string text);
SheetCellSpec number_cell(const std::string& ref, double value);
SheetCellSpec bool_cell(const std::string& ref, bool value);
SheetCellSpec error_cell(const std::string& ref, uint8_t code, std::string text);
SheetCellSpec date_cell(const std::string& ref, double serial, std::string iso);
SheetCellSpec datetime_cell(const std::string& ref, double serial, std::string iso);
SheetCellSpec time_cell(const std::string& ref, double fraction, std::string iso_duration);
SheetCellSpec formula_number_cell(const std::string& ref, double cached);
SheetCellSpec formula_text_cell(const std::string& ref, std::string cached);
SheetCellSpec blank_cell(const std::string& ref);

// A zip package of the given parts, for hand-written workbook files;
// `stored` keeps them uncompressed, which is quicker to write.
Result<void, std::string> write_zip(const std::string& path,
                                    const std::vector<std::pair<std::string, std::string>>& parts,
                                    bool stored = false);

Result<void, std::string> write_xlsx(const std::string& path, const WorkbookSpec& book);
Result<void, std::string> write_ods(const std::string& path, const WorkbookSpec& book);
Result<void, std::string> write_xlsb(const std::string& path, const WorkbookSpec& book);

}  // namespace vs::test
