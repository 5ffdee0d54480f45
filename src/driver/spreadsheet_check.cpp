// The spreadsheet cell check: choosing the reader, the sheet and the cell,
// and judging the cell's text.
#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "driver/spreadsheet.h"

namespace vs::driver {

// Runs one spreadsheet assertion from a file path to a verdict. `check_spreadsheet_cell` gets a
// reader from `open_workbook`, reads one sheet into a `UsedRange`, and finds the cell either by
// reference or by header and row text. References count from the sheet's origin, while the two
// finders return offsets inside the range, so only the reference path subtracts the range's first
// row and column. No state is kept between calls.
Workbook::~Workbook() = default;

namespace {

// The extension of the last path component, without the dot; a name that
// starts with its only dot (".xlsx") has none.
std::string file_extension(const std::string& path) {
  // Cutting at the last slash first keeps a dot in a folder name out of the result:
  // "dir.v2/report" has no extension.
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                     : std::string_view(path).substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

}  // namespace

Result<std::unique_ptr<Workbook>, std::string> open_workbook(const std::string& path) {
  const std::string ext = ascii_lower(file_extension(path));
  if (ext == "xls" || ext == "xla") return sheet_io::open_xls(path);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return sheet_io::open_xlsx(path);
  if (ext == "xlsb") return sheet_io::open_xlsb(path);
  if (ext == "ods") return sheet_io::open_ods(path);
  if (ext.empty()) {
    return err(std::string(
        "the file name has no extension; expected one of xls, xla, xlsx, xlsm, xlam, xlsb, ods"));
  }
  // The extension is taken from the path again so that the message shows it in its original letter
  // case.
  return err(fmt("unsupported workbook extension '.{}'; expected one of xls, xla, xlsx, xlsm, xlam, xlsb, ods",
                 {lossy_utf8(file_extension(path))}));
}

// Letters are read as a base-26 number with digits 1 to 26, and both parts are then made 0-based.
// "AB12" gives column 1 * 26 + 2 = 28 and row 12, so the result is row 11, column 27.
std::optional<CellRef> parse_cell_ref(std::string_view text) {
  size_t i = 0;
  uint64_t col = 0;
  while (i < text.size()) {
    char c = text[i];
    int digit;
    if (c >= 'A' && c <= 'Z') {
      digit = c - 'A' + 1;
    } else if (c >= 'a' && c <= 'z') {
      digit = c - 'a' + 1;
    } else {
      break;
    }
    // Tested before the multiplication, because unsigned arithmetic would wrap silently and name a
    // different column.
    if (col > (UINT64_MAX - digit) / 26) return std::nullopt;  // too many letters
    col = col * 26 + digit;
    ++i;
  }
  // Rejects text with no leading letters, and text that ends before a digit. Past this point `col`
  // is at least 1, so `col - 1` cannot wrap.
  if (i == 0 || i == text.size()) return std::nullopt;
  uint64_t row = 0;
  for (size_t j = i; j < text.size(); ++j) {
    char c = text[j];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (row > (UINT64_MAX - digit) / 10) return std::nullopt;
    row = row * 10 + digit;
  }
  // "B0" has no 0-based row; `row - 1` would wrap to the largest value.
  if (row == 0) return std::nullopt;
  return CellRef{row - 1, col - 1};
}

Result<size_t, std::string> find_spreadsheet_column(const UsedRange& range, std::string_view column) {
  if (range.empty()) return err(std::string("sheet has no header row"));
  const std::string_view wanted = trim(column);
  const auto& header = range.cells.front();
  size_t exact_count = 0, exact_at = 0;
  size_t partial_count = 0, partial_at = 0;
  for (size_t i = 0; i < header.size(); ++i) {
    const std::string_view text = trim(header[i]);
    // Exact and partial matches are counted apart, so with headers "Total" and "Total net" the
    // column "Total" picks the first, while "Tot" matches both and is refused. The comparison is
    // case-sensitive.
    if (text == wanted) {
      if (exact_count++ == 0) exact_at = i;
    } else if (text.find(wanted) != std::string_view::npos) {
      if (partial_count++ == 0) partial_at = i;
    }
  }
  if (exact_count == 1) return exact_at;
  if (exact_count > 1) {
    return err(fmt("column header '{}' is not unique ({} exact matches)",
                   {column, std::to_string(exact_count)}));
  }
  if (partial_count == 1) return partial_at;
  if (partial_count == 0) return err(fmt("no column header matches '{}'", {column}));
  return err(fmt("column header '{}' matches {} headers - use a more specific header text",
                 {column, std::to_string(partial_count)}));
}

Result<size_t, std::string> find_spreadsheet_row(const UsedRange& range, std::string_view row_contains) {
  size_t count = 0, found = 0;
  for (size_t r = 1; r < range.cells.size(); ++r) {
    for (const std::string& cell : range.cells[r]) {
      if (cell.find(row_contains) != std::string::npos) {
        if (count++ == 0) found = r;
        // Counts a row once even when several of its cells contain the text; otherwise a single
        // row could look ambiguous.
        break;
      }
    }
  }
  if (count == 1) return found;
  if (count == 0) return err(fmt("no row contains '{}'", {row_contains}));
  return err(fmt("row anchor '{}' matches {} rows - use a more specific anchor",
                 {row_contains, std::to_string(count)}));
}

namespace {

SheetOutcome fail(std::string message) { return {SheetOutcome::Fail, std::move(message)}; }
SheetOutcome error(std::string message) { return {SheetOutcome::Error, std::move(message)}; }

}  // namespace

// `Error` is returned for a workbook without sheets, an invalid reference or missing selectors;
// failures to open, read, locate or match give `Fail`. When `at` is given, `column` and
// `row_contains` are ignored.
SheetOutcome check_spreadsheet_cell(const std::string& path, const std::optional<std::string>& sheet,
                                    const std::optional<std::string>& at,
                                    const std::optional<std::string>& column,
                                    const std::optional<std::string>& row_contains,
                                    const std::optional<std::string>& equals,
                                    const std::optional<std::string>& contains) {
  auto opened = open_workbook(path);
  if (!opened) return fail(fmt("opening '{}': {}", {path, opened.error()}));
  Workbook& book = **opened;

  std::string sheet_name;
  if (sheet) {
    sheet_name = *sheet;
  } else if (!book.sheet_names().empty()) {
    sheet_name = book.sheet_names().front();
  } else {
    return error(fmt("'{}' has no sheets", {path}));
  }

  auto read = book.read_sheet(sheet_name);
  if (!read) return fail(fmt("reading sheet '{}': {}", {sheet_name, read.error()}));
  const UsedRange& range = *read;

  std::string cell;
  if (at) {
    auto ref = parse_cell_ref(trim(*at));
    if (!ref) return error(fmt("'{}' is not a valid cell reference (e.g. 'B2')", {*at}));
    if (!range.empty()) {
      // This must come before the subtractions below, which are unsigned. In a range starting at
      // C3, "D5" reads `cells[2][1]`, while "A1" fails here.
      if (ref->row < range.first_row || ref->col < range.first_col) {
        return fail(fmt("'{}' is outside sheet '{}''s used range", {*at, sheet_name}));
      }
      // A reference past the last row or column, or into an empty range, leaves `cell` empty and
      // is still compared as empty text.
      if (ref->row <= range.last_row && ref->col <= range.last_col) {
        cell = range.cells[ref->row - range.first_row][ref->col - range.first_col];
      }
    }
  } else {
    if (!column || !row_contains) {
      return error("assert_spreadsheet needs either `at` or both `column` and `row_contains`");
    }
    auto col = find_spreadsheet_column(range, *column);
    if (!col) return fail(std::move(col).error());
    auto row = find_spreadsheet_row(range, *row_contains);
    if (!row) return fail(std::move(row).error());
    // Both offsets are already relative to the range. The column found in the header is valid in
    // this row because all rows have the same width.
    cell = range.cells[*row][*col];
  }

  // `equals` takes precedence over `contains`. With neither given, locating the cell is enough to
  // pass.
  if (equals) {
    if (cell != *equals) return fail(fmt("expected cell '{}', got '{}'", {*equals, cell}));
  } else if (contains) {
    if (cell.find(*contains) == std::string::npos) {
      return fail(fmt("expected cell to contain '{}', got '{}'", {*contains, cell}));
    }
  }
  return {SheetOutcome::Pass, {}};
}

}  // namespace vs::driver
