// Workbook readers (xls, xla, xlsx, xlsm, xlam, xlsb, ods) and the
// spreadsheet cell check of the out-of-band assertions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace vs::driver {

// The rectangle of a sheet that holds stored cells, as the reader reports
// it: first and last row and column, counted from 0 on the sheet, and the
// cell texts row by row (every row has last_col - first_col + 1 entries).
// A stored cell is one that holds a value (text, number, boolean, date,
// error); formatting-only cells do not widen the range. A sheet without
// stored cells gives an empty range (no rows, all bounds 0).
struct UsedRange {
  uint64_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
  std::vector<std::vector<std::string>> cells;
  bool empty() const { return cells.empty(); }
};

// An open workbook. Sheet names are in the workbook's own order.
class Workbook {
 public:
  virtual ~Workbook();
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // The used range of the sheet with exactly this name; an error text when
  // there is no such sheet or its data cannot be read.
  virtual Result<UsedRange, std::string> read_sheet(std::string_view name) = 0;
};

// Opens a workbook, choosing the reader by the file name's extension,
// compared without regard to ASCII letter case ("Report.XLSX" is read as
// xlsx): xls and xla by FreeXL, xlsx, xlsm, xlam and ods from their zip
// packages, xlsb by our own BIFF12 record reader. The error text is the
// reader's (an unknown extension, an operating-system error, a damaged
// package).
//
// Cell texts: text as stored; numbers in shortest decimal form without
// exponent or trailing ".0" (2.0 reads "2", 12.5 "12.5"; integer cells in
// decimal); booleans "true"/"false"; errors as Excel writes them
// ("#DIV/0!"); formula cells by their cached result; dates and times as
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS" when the cell's number
// format is a date or time format. Every text is made valid UTF-8.
Result<std::unique_ptr<Workbook>, std::string> open_workbook(const std::string& path);

// The header row is the first row of the range. Returns the column offset
// within the range (an index into each row of `UsedRange::cells`) of the
// header that equals `column` after White_Space trimming of both (one exact
// match wins), else of the one header that contains it; or the message.
Result<size_t, std::string> find_spreadsheet_column(const UsedRange& range, std::string_view column);

// Returns the row offset within the range (an index into
// `UsedRange::cells`, never 0, the header row) of the one row after the
// header row with a cell containing `row_contains` as written; or the
// message.
Result<size_t, std::string> find_spreadsheet_row(const UsedRange& range, std::string_view row_contains);

// A cell reference such as "B2": one or more ASCII letters (either case)
// then one or more ASCII digits, nothing else (the caller trims). Gives the
// 0-based row and column, or nothing when the reference is invalid (row 0,
// a row or column beyond 64 bits).
struct CellRef {
  uint64_t row = 0, col = 0;
};
std::optional<CellRef> parse_cell_ref(std::string_view text);

struct SheetOutcome {
  enum Kind { Pass, Fail, Error } kind = Pass;
  std::string message;
};

// One attempt of the spreadsheet check: opens the workbook, reads the
// sheet (`sheet`, else the first), chooses the cell by `at` or by `column`
// and `row_contains`, and compares its text with `equals` (exact) or
// `contains`. `Error` marks a check that cannot pass as written.
SheetOutcome check_spreadsheet_cell(const std::string& path, const std::optional<std::string>& sheet,
                                    const std::optional<std::string>& at,
                                    const std::optional<std::string>& column,
                                    const std::optional<std::string>& row_contains,
                                    const std::optional<std::string>& equals,
                                    const std::optional<std::string>& contains);

// Building blocks shared by the format readers.
namespace sheet_io {

// Collects the stored cells of one sheet in any order and turns them into
// a used range. A later cell at the same position replaces an earlier one.
class SheetCells {
 public:
  // Fails, keeping nothing of `text`, once the sheet would hold more than
  // `kMaxCells` cells or `kMaxTextBytes` bytes of text: formats that repeat
  // one stored text (repeated cells, shared strings) would otherwise let a
  // file of a few KB ask for gigabytes.
  Result<void, std::string> add(uint64_t row, uint64_t col, std::string text);
  size_t size() const { return entries_.size(); }
  // Fails when the rectangle would hold more than `kMaxCells` cells, or
  // span more rows or columns than the largest sheet of the formats read
  // (`kMaxRows`, `kMaxCols`). The range is dense, one row vector per row:
  // without the span bound, two cells millions of rows apart in a file of a
  // few KB would cost seconds and hundreds of MB to lay out.
  Result<UsedRange, std::string> finish() &&;

  static constexpr uint64_t kMaxCells = 8'000'000;
  static constexpr uint64_t kMaxTextBytes = 256ull << 20;
  static constexpr uint64_t kMaxRows = 1'048'576;
  static constexpr uint64_t kMaxCols = 16'384;

 private:
  struct Entry {
    uint64_t row, col;
    std::string text;
  };
  std::vector<Entry> entries_;
  uint64_t text_bytes_ = 0;
};

// How a number format shows a value.
enum class NumberKind { Number, Date, DateTime, Time };

// Classifies a format code ("yyyy-mm-dd", "h:mm", "0.00", "[$-409]mmm d").
NumberKind classify_format_code(std::string_view code);
// Classifies one of the built-in number formats by its id (14 is a date).
NumberKind classify_builtin_format(uint32_t id);
// The kind of number format `id` in a workbook: its own format code from
// `custom` (classified by code, by format id), else the built-in format.
NumberKind classify_format(const std::map<uint32_t, NumberKind>& custom, uint32_t id);

// The text of a number shown with a format of that kind; serial day
// numbers count from 1900 (with its phantom 29 February) or from 1904.
// Numbers outside the calendar stay numbers.
std::string render_number(double value, NumberKind kind, bool date1904);

// The reader's text for a sheet name the workbook does not have:
// "no such sheet (the workbook has 'Data', 'Totals')".
std::string no_such_sheet(const std::vector<std::string>& names);

// Excel's error codes (0x07 → "#DIV/0!"); unknown codes give "#ERR<n>".
std::string error_code_text(uint8_t code);

// An RK number (BIFF8 and BIFF12): a 30-bit integer or the high bits of a
// double, optionally divided by 100.
double decode_rk(uint32_t rk);

// UTF-16LE code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(const unsigned char* data, size_t units);

// The entries of a zip package, read whole. Entries larger than
// `kMaxEntryBytes` are refused.
class ZipPackage {
 public:
  static Result<std::unique_ptr<ZipPackage>, std::string> open(const std::string& path);
  ~ZipPackage();
  bool has(const std::string& name) const;
  Result<std::string, std::string> read(const std::string& name) const;

  static constexpr uint64_t kMaxEntryBytes = 512ull << 20;

 private:
  ZipPackage() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Resolves a relationship target against the folder of the part that owns
// the relationships ("worksheets/sheet1.xml" from "xl/workbook.xml" →
// "xl/worksheets/sheet1.xml"; "/xl/x.xml" → "xl/x.xml").
std::string resolve_part(std::string_view owner_part, std::string_view target);

// One internal relationship of a package part: its type URI and the part
// it points to, resolved to a package path.
struct PartRelationship {
  std::string type;
  std::string target;
};
// The internal relationships of `owner` ("" for the package itself) by id;
// external targets are left out, a missing relationships part gives none.
Result<std::map<std::string, PartRelationship>, std::string> read_relationships(const ZipPackage& pkg,
                                                                               const std::string& owner);
// The package's main document (its officeDocument relationship), else
// `fallback`; an error when neither exists.
Result<std::string, std::string> main_part(const ZipPackage& pkg, const std::string& fallback);
// Whether a relationship type URI ends with "/" + `kind` ("styles").
bool relationship_is(const PartRelationship& rel, std::string_view kind);

// A workbook that lists its sheets by name, in the workbook's order, and
// reads a sheet by its position in that list. The first sheet with the
// asked name is read; an unknown name gives `no_such_sheet`.
class ListedWorkbook : public Workbook {
 public:
  const std::vector<std::string>& sheet_names() const override { return names_; }
  Result<UsedRange, std::string> read_sheet(std::string_view name) override;

 protected:
  virtual Result<UsedRange, std::string> read_index(size_t index) = 0;

  std::vector<std::string> names_;
};

// A zip-package workbook (xlsx, xlsb) whose sheets, shared strings and
// styles are parts named by the workbook part's relationships. The format
// decodes the parts; this class finds and reads them.
class PackageWorkbook : public ListedWorkbook {
 protected:
  using Relationships = std::map<std::string, PartRelationship>;

  // Opens the package at `path` and gives its workbook part (the main
  // document, else `fallback`).
  Result<std::string, std::string> open_package(const std::string& path, const std::string& fallback);
  // Lists a sheet whose data is the target of relationship `rel_id`; with
  // no id, or an id the workbook part does not relate, the sheet has no
  // part and reading it fails.
  void add_sheet(std::string name, const std::optional<std::string>& rel_id, const Relationships& rels);
  // Loads every shared strings and styles part of `rels`; a part the
  // package does not hold is passed over.
  Result<void, std::string> load_linked_parts(const Relationships& rels);

  // Decode one part, given its name and whole content.
  virtual Result<void, std::string> load_shared_strings(const std::string& part, const std::string& bytes) = 0;
  virtual Result<void, std::string> load_styles(const std::string& part, const std::string& bytes) = 0;
  virtual Result<UsedRange, std::string> read_part(const std::string& part, const std::string& bytes) = 0;

  std::unique_ptr<ZipPackage> pkg_;
  std::vector<std::string> parts_;  // by sheet, "" for none
  std::vector<std::string> shared_;
  std::vector<NumberKind> xf_kinds_;  // by cell format (xf) index
  bool date1904_ = false;

 private:
  Result<UsedRange, std::string> read_index(size_t index) final;
};

// Parses one XML part, keeping white-space-only text (a cell may hold a
// single space). The error names the part.
Result<void, std::string> parse_xml(pugi::xml_document& doc, const std::string& text,
                                    const std::string& part_name);
// The element's name without its namespace prefix ("x:sheet" → "sheet").
std::string_view local_name(const pugi::xml_node& node);
// The first child element with that local name (an empty node if none).
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view local);
// The value of the attribute with that local name ("r:id" for "id"), or
// nullptr.
const char* attribute_named(const pugi::xml_node& node, std::string_view local);
// The concatenated character data directly inside the element.
std::string direct_text(const pugi::xml_node& node);

Result<std::unique_ptr<Workbook>, std::string> open_xlsx(const std::string& path);
Result<std::unique_ptr<Workbook>, std::string> open_xlsb(const std::string& path);
Result<std::unique_ptr<Workbook>, std::string> open_ods(const std::string& path);
Result<std::unique_ptr<Workbook>, std::string> open_xls(const std::string& path);

// The check an xls workbook stream (its BIFF records) passes before FreeXL
// reads it: every text of a FORMAT, BOUNDSHEET or LABEL record lies within
// its record, and every string the shared string table counts within the
// table's record and the CONTINUE records after it ("damaged workbook: a
// text runs past the end of its record"); every BOF record is ended by its
// EOF before the stream ends ("damaged workbook: the workbook stream ends
// inside a sheet"); no DIMENSION record declares more than 256 columns,
// more than 65536 rows with any column, or more than `SheetCells::kMaxCells`
// cells ("the sheet declares R rows and C columns, more than can be read"). The records are read up to the last
// whole one.
Result<void, std::string> check_xls_records(std::string_view workbook_stream);

}  // namespace sheet_io

}  // namespace vs::driver
