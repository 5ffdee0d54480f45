// The workbook readers, every format read from real files, and the
// spreadsheet cell check with its messages.
#include "support/fixtures.h"
#include "driver/spreadsheet.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "support/sheet_orders.h"
#include "support/sheet_writer.h"
#include "support/temp_dir.h"

namespace vs::driver {
namespace {

using sheet_io::NumberKind;
using vs::test::orders_book;
using vs::test::orders_expected;

const std::string kFixtures = std::string(VS_FIXTURES) + "/sheets/";

using vs::test::TempDir;

void copy_file(const std::string& from, const std::string& to) {
  auto data = read_file(from);
  ASSERT_TRUE(data.ok()) << data.error();
  std::ofstream(to, std::ios::binary) << *data;
}

// Checks a sheet of the orders workbook cell by cell and its bounds.
void expect_orders_sheet(Workbook& book, const std::string& sheet, const std::string& label) {
  SCOPED_TRACE(label + " sheet " + sheet);
  auto range = book.read_sheet(sheet);
  ASSERT_TRUE(range.ok()) << range.error();
  const auto expected = orders_expected(sheet);
  if (expected.empty()) {
    EXPECT_TRUE(range->empty());
    return;
  }
  const auto first = *parse_cell_ref(expected.front().first);
  const auto last = *parse_cell_ref(expected.back().first);
  EXPECT_EQ(range->first_row, first.row);
  EXPECT_EQ(range->first_col, first.col);
  EXPECT_EQ(range->last_row, last.row);
  EXPECT_EQ(range->last_col, last.col);
  ASSERT_EQ(range->cells.size(), last.row - first.row + 1);
  for (const auto& [ref, text] : expected) {
    const auto at = *parse_cell_ref(ref);
    ASSERT_EQ(range->cells[at.row - first.row].size(), last.col - first.col + 1);
    EXPECT_EQ(range->cells[at.row - first.row][at.col - first.col], text) << ref;
  }
}

void expect_orders_workbook(const std::string& path) {
  SCOPED_TRACE(path);
  auto book = open_workbook(path);
  ASSERT_TRUE(book.ok()) << book.error();
  EXPECT_EQ((*book)->sheet_names(), (std::vector<std::string>{"Data", "Other", "Empty"}));
  for (const char* sheet : {"Data", "Other", "Empty"}) expect_orders_sheet(**book, sheet, path);
}

// ---------------------------------------------------------------------------
// Every format, written by our generators and by an office suite.

TEST(SpreadsheetReaders, GeneratedWorkbooksInEveryZipFormat) {
  TempDir dir;
  auto book = orders_book();
  for (const char* name : {"orders.xlsx", "orders.xlsm", "orders.xlam"}) {
    ASSERT_TRUE(vs::test::write_xlsx(dir.file(name), book).ok());
    expect_orders_workbook(dir.file(name));
  }
  ASSERT_TRUE(vs::test::write_ods(dir.file("orders.ods"), book).ok());
  expect_orders_workbook(dir.file("orders.ods"));
  ASSERT_TRUE(vs::test::write_xlsb(dir.file("orders.xlsb"), book).ok());
  expect_orders_workbook(dir.file("orders.xlsb"));
  book.short_records = true;
  ASSERT_TRUE(vs::test::write_xlsb(dir.file("short.xlsb"), book).ok());
  expect_orders_workbook(dir.file("short.xlsb"));
}

// The same workbook saved by LibreOffice Calc: legacy xls (read by FreeXL
// plus our boolean, error and formula records), and its own xlsx and ods.
TEST(SpreadsheetReaders, OfficeSuiteFilesInEveryFormat) {
  for (const char* name : {"orders_lo.xls", "orders_lo.xlsx", "orders_lo.ods"}) {
    expect_orders_workbook(kFixtures + name);
  }
}

TEST(SpreadsheetReaders, XlaIsReadAsXlsAndExtensionsIgnoreCase) {
  TempDir dir;
  copy_file(kFixtures + "orders_lo.xls", dir.file("addin.xla"));
  expect_orders_workbook(dir.file("addin.xla"));
  copy_file(kFixtures + "orders_lo.xls", dir.file("UPPER.XLS"));
  expect_orders_workbook(dir.file("UPPER.XLS"));
}

// The legacy reader hands the checked bytes over in memory: a temporary
// directory that cannot be written does not matter.
TEST(SpreadsheetReaders, XlsNeedsNoTemporaryDirectory) {
  TempDir dir;
  EnvSaver env;
  env.set("TMPDIR", dir.file("missing"));
  expect_orders_workbook(kFixtures + "orders_lo.xls");
}

// A workbook written by another producer (python xlwt): booleans and
// error cells are BOOLERR records, which FreeXL alone reads as 1 and 0.
TEST(SpreadsheetReaders, XlsBooleansAndErrorsAreNotNumbers) {
  auto book = open_workbook(kFixtures + "booleans_xlwt.xls");
  ASSERT_TRUE(book.ok()) << book.error();
  ASSERT_EQ((*book)->sheet_names(), (std::vector<std::string>{"Flags"}));
  auto range = (*book)->read_sheet("Flags");
  ASSERT_TRUE(range.ok()) << range.error();
  const std::vector<std::vector<std::string>> expected = {
      {"Name", "Flag"},
      {"yes", "true"},
      {"no", "false"},
      {"one", "1"},
      {"zero", "0"},
      {"broken", "#DIV/0!"},
      {"missing", "#N/A"},
  };
  EXPECT_EQ(range->cells, expected);
}

// A damaged sheet may declare four billion rows and no column: it holds no
// cell, and reading it gives an empty range at once rather than after a
// walk over the rows it claims. Read in a child process under a deadline
// far above the milliseconds a read takes, and far below the walk.
TEST(SpreadsheetReaders, XlsSheetDeclaringRowsButNoColumnsReadsEmpty) {
  TempDir dir;
  auto bytes = read_file(kFixtures + "orders_lo.xls");
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // The DIMENSION record of the sheet "Empty": type 0x0200, 14 bytes, all
  // bounds 0. Its row bound (one past the last row) becomes 0xFFFFFFFF.
  const std::string empty_dimension = std::string("\x00\x02\x0e\x00", 4) + std::string(14, '\0');
  const size_t at = bytes->find(empty_dimension);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes->find(empty_dimension, at + 1), std::string::npos);
  bytes->replace(at + 8, 4, "\xff\xff\xff\xff");
  const std::string path = dir.file("claims.xls");
  std::ofstream(path, std::ios::binary) << *bytes;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto book = open_workbook(path);
    if (!book.ok()) _exit(2);
    for (int i = 0; i < 8; ++i) {
      auto range = (*book)->read_sheet("Empty");
      if (!range.ok() || !range->empty()) _exit(3);
    }
    _exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "reading the sheet did not end within 3 s";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the workbook did not open; 3: a read failed or was not empty";
}

// A text whose length runs past the end of its record is refused before
// FreeXL sees the file: FreeXL would copy it by the length given, reading
// far beyond its buffer.
TEST(SpreadsheetReaders, XlsTextLongerThanItsRecordIsRefused) {
  TempDir dir;
  auto bytes = read_file(kFixtures + "orders_lo.xls");
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // A FORMAT record (type 0x041E, 12 bytes): format 167, the 7 characters of
  // "h:mm:ss". Its character count becomes 63495.
  const std::string format_record = std::string("\x1e\x04\x0c\x00\xa7\x00\x07\x00\x00h:mm:ss", 16);
  const size_t at = bytes->find(format_record);
  ASSERT_NE(at, std::string::npos);
  bytes->replace(at + 6, 2, "\x07\xf8");
  const std::string path = dir.file("long_text.xls");
  std::ofstream(path, std::ios::binary) << *bytes;

  auto book = open_workbook(path);
  ASSERT_FALSE(book.ok());
  EXPECT_EQ(book.error(), "damaged workbook: a text runs past the end of its record");
}

// One BIFF record: type, size, body.
std::string biff_record(uint16_t type, const std::string& body) {
  std::string r(4, '\0');
  r[0] = static_cast<char>(type & 0xFF);
  r[1] = static_cast<char>(type >> 8);
  r[2] = static_cast<char>(body.size() & 0xFF);
  r[3] = static_cast<char>(body.size() >> 8);
  return r + body;
}
// BOF of a BIFF8 workbook or sheet, and EOF.
const std::string kBiffBof = biff_record(0x0809, std::string("\x00\x06", 2) + std::string(14, '\0'));
const std::string kBiffEof = biff_record(0x000A, "");

// The strings of the shared string table must lie within the table's
// record and the CONTINUE records after it: FreeXL reads them on into
// whatever record follows. Streams of BIFF8 records, checked as they are.
TEST(SpreadsheetReaders, XlsSharedStringsMustLieWithinTheirTable) {
  const auto& record = biff_record;
  const std::string& bof = kBiffBof;
  const std::string& eof = kBiffEof;
  // The table's header (total and unique counts); a string header
  // (character count, flags).
  auto counts = [](char unique) { return std::string("\x09\x00\x00\x00", 4) + unique + std::string(3, '\0'); };
  auto head = [](char count, char flags) { return std::string(1, count) + std::string(1, '\0') + flags; };
  struct Case {
    const char* what;
    std::string records;
    bool fits;
  };
  const Case cases[] = {
      {"two whole strings", record(0xFC, counts(2) + head(2, 0) + "ab" + head(2, 0) + "cd"), true},
      {"a string going on in a CONTINUE record, there in two-byte characters",
       record(0xFC, counts(1) + head(4, 0) + "ab") + record(0x3C, std::string("\x01" "c\x00" "d\x00", 5)), true},
      {"rich-text runs going on in a CONTINUE record",
       record(0xFC, counts(1) + head(2, 0x08) + std::string("\x01\x00", 2) + "ab" + std::string(2, '\0')) +
           record(0x3C, std::string(2, '\0')),
       true},
      {"a string running past the table into another record", record(0xFC, counts(1) + head(10, 0) + "ab"), false},
      {"more strings counted than the table holds", record(0xFC, counts(3) + head(2, 0) + "ab" + head(2, 0) + "cd"),
       false},
      {"half a two-byte character at the table's end", record(0xFC, counts(1) + head(2, 0x01) + std::string("a\x00" "b", 3)), false},
      {"rich-text runs past the table's end", record(0xFC, counts(1) + head(2, 0x08) + std::string("\x01\x00", 2) + "ab"),
       false},
  };
  for (const Case& c : cases) {
    auto checked = sheet_io::check_xls_records(bof + c.records + eof);
    EXPECT_EQ(checked.ok(), c.fits) << c.what;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(), "damaged workbook: a text runs past the end of its record") << c.what;
    }
  }
}

// A stream that ends inside a sheet (its BOF without its EOF) is refused:
// FreeXL then reads through wild pointers. A chart inside a sheet is a
// part of its own, ended by its own EOF.
TEST(SpreadsheetReaders, XlsStreamEndingInsideASheetIsRefused) {
  const std::string globals = kBiffBof + kBiffEof;
  EXPECT_TRUE(sheet_io::check_xls_records(globals + kBiffBof + kBiffEof).ok());
  EXPECT_TRUE(sheet_io::check_xls_records(globals + kBiffBof + kBiffBof + kBiffEof + kBiffEof).ok());
  for (const std::string& cut : {globals + kBiffBof, globals + kBiffBof + kBiffBof + kBiffEof, kBiffBof}) {
    auto checked = sheet_io::check_xls_records(cut);
    ASSERT_FALSE(checked.ok()) << cut.size();
    EXPECT_EQ(checked.error(), "damaged workbook: the workbook stream ends inside a sheet");
  }
}

// FreeXL lays out every cell a sheet declares: a declaration beyond a
// sheet of the format, or beyond the cells the readers read, is refused
// before it does. A DIMENSION record: first and one-past-last row (32 bits
// each), first and one-past-last column, two reserved bytes.
TEST(SpreadsheetReaders, XlsSheetDeclaringMoreThanCanBeReadIsRefused) {
  auto dimension = [](uint32_t rows, uint16_t cols) {
    std::string body(14, '\0');
    for (int i = 0; i < 4; ++i) body[4 + i] = static_cast<char>((rows >> (8 * i)) & 0xFF);
    body[10] = static_cast<char>(cols & 0xFF);
    body[11] = static_cast<char>(cols >> 8);
    return biff_record(0x0200, body);
  };
  struct Case {
    uint32_t rows;
    uint16_t cols;
    bool readable;
  };
  const Case cases[] = {{65536, 122, true},     {1000, 256, true},   {65536, 256, false}, {99, 65305, false},
                        {65537, 1, false},       {4000000000u, 0, true}, {0, 257, false}};
  for (const Case& c : cases) {
    auto checked = sheet_io::check_xls_records(kBiffBof + kBiffEof + kBiffBof + dimension(c.rows, c.cols) + kBiffEof);
    EXPECT_EQ(checked.ok(), c.readable) << c.rows << " x " << c.cols;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(), "the sheet declares " + std::to_string(c.rows) + " rows and " +
                                     std::to_string(c.cols) + " columns, more than can be read");
    }
  }
}

// Records are checked in the layout FreeXL reads them in: the one the
// workbook's first BOF gives, whatever a sheet's own BOF says, and a
// DIMENSION record must hold its fields (FreeXL would read them from the
// record before it). A second DIMENSION beyond what FreeXL lays out makes
// it free through the end of the sheet's first cells. Streams as in the
// test above: globals, then a sheet.
TEST(SpreadsheetReaders, XlsRecordsAreCheckedInTheLayoutFreeXlReads) {
  auto dimension8 = [](uint32_t rows, uint16_t cols, size_t size) {
    std::string body(14, '\0');
    for (int i = 0; i < 4; ++i) body[4 + i] = static_cast<char>((rows >> (8 * i)) & 0xFF);
    body[10] = static_cast<char>(cols & 0xFF);
    body[11] = static_cast<char>(cols >> 8);
    return biff_record(0x0200, body.substr(0, size));
  };
  const std::string biff5_bof = biff_record(0x0809, std::string("\x00\x05", 2) + std::string(14, '\0'));
  // A record FreeXL skips, holding what a DIMENSION of 262144 rows and 200
  // columns would.
  const std::string filler = biff_record(0x0055, dimension8(262144, 200, 14).substr(4));
  struct Case {
    const char* what;
    std::string stream;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"a BIFF8 sheet with two small dimensions",
       kBiffBof + kBiffEof + kBiffBof + dimension8(10, 2, 14) + dimension8(20, 2, 14) + kBiffEof, nullptr},
      {"a sheet whose BOF says BIFF5 in a BIFF8 workbook, its second dimension too large read as BIFF8",
       kBiffBof + kBiffEof + biff5_bof + dimension8(10, 2, 14) + dimension8(262144, 200, 14) + kBiffEof,
       "the sheet declares 262144 rows and 200 columns, more than can be read"},
      {"a dimension of two bytes after a record holding a large one",
       kBiffBof + kBiffEof + kBiffBof + dimension8(10, 2, 14) + filler + dimension8(0, 0, 2) + kBiffEof,
       "damaged workbook: a sheet's dimensions are cut short"},
      {"a dimension without its last column", kBiffBof + kBiffEof + kBiffBof + dimension8(10, 2, 10) + kBiffEof,
       "damaged workbook: a sheet's dimensions are cut short"},
      {"a BIFF5 workbook's dimension of eight bytes",
       biff5_bof + kBiffEof + biff5_bof + biff_record(0x0200, std::string("\0\0\x0a\0\0\0\x02\0", 8)) + kBiffEof,
       nullptr},
  };
  for (const Case& c : cases) {
    auto checked = sheet_io::check_xls_records(c.stream);
    EXPECT_EQ(checked.ok(), c.error == nullptr) << c.what;
    if (!checked.ok() && c.error) {
      EXPECT_EQ(checked.error(), c.error) << c.what;
    }
  }
}

// A compound file whose header claims four billion sector-table sectors,
// listed by a DIFAT sector that names itself as the next one, is refused as
// damaged rather than followed round the loop (which grows the table
// without bound). Read in a child process with little memory to spare.
TEST(SpreadsheetReaders, XlsSectorTableLoopIsRefused) {
  TempDir dir;
  auto bytes = read_file(kFixtures + "orders_lo.xls");
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  std::string& b = *bytes;
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const uint32_t last = static_cast<uint32_t>(b.size() / 512 - 2);  // the file's last sector
  put32(44, 0xFFFFFFFF);                                              // sector-table sectors
  put32(68, last);                                                    // first DIFAT sector
  put32(72, 0xFFFFFFFF);                                              // DIFAT sectors
  std::fill(b.begin() + (last + 1) * 512, b.begin() + (last + 2) * 512, '\0');
  put32((last + 1) * 512 + 508, last);  // the DIFAT sector's next is itself
  const std::string path = dir.file("loop.xls");
  std::ofstream(path, std::ios::binary) << b;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (512u << 20);
    rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    try {
      auto book = open_workbook(path);
      _exit(!book.ok() && book.error() == "damaged compound document: damaged sector table" ? 0 : 3);
    } catch (const std::bad_alloc&) {
      _exit(4);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: not refused as damaged; 4: out of memory";
}

// ---------------------------------------------------------------------------
// Opening and reading failures

TEST(SpreadsheetReaders, OpeningFailuresCarryTheReadersText) {
  TempDir dir;
  std::ofstream(dir.file("notes.txt")) << "x";
  std::ofstream(dir.file("broken.xlsx")) << "this is not a zip package";
  std::ofstream(dir.file("broken.ods")) << "";
  std::ofstream(dir.file("broken.xls")) << std::string(600, 'x');
  struct Case {
    std::string path, message;
  } cases[] = {
      {dir.file("missing.xlsx"), "No such file or directory (os error 2)"},
      {dir.file("missing.xls"), "No such file or directory (os error 2)"},
      {dir.file("notes.txt"),
       "unsupported workbook extension '.txt'; expected one of xls, xla, xlsx, xlsm, xlam, xlsb, ods"},
      {dir.file("noext"), "the file name has no extension; expected one of xls, xla, xlsx, xlsm, xlam, xlsb, ods"},
      {dir.file("broken.xlsx"), "Not a zip archive"},
      {dir.file("broken.ods"), "the package holds no content.xml"},  // an empty zip
  };
  for (const auto& c : cases) {
    auto book = open_workbook(c.path);
    ASSERT_FALSE(book.ok()) << c.path;
    EXPECT_EQ(book.error(), c.message) << c.path;
  }
  EXPECT_FALSE(open_workbook(dir.file("broken.xls")).ok());
}

TEST(SpreadsheetReaders, NoSuchSheetNamesTheSheetsThereAre) {
  TempDir dir;
  ASSERT_TRUE(vs::test::write_xlsx(dir.file("b.xlsx"), orders_book()).ok());
  auto book = open_workbook(dir.file("b.xlsx"));
  ASSERT_TRUE(book.ok());
  auto range = (*book)->read_sheet("data");  // names compare exactly
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error(), "no such sheet (the workbook has 'Data', 'Other', 'Empty')");
}

// ---------------------------------------------------------------------------
// Cell references, headers and row anchors

TEST(SpreadsheetCellRef, LettersAreBase26WithDigitsOneToTwentySix) {
  struct Case {
    const char* text;
    uint64_t row, col;
  } good[] = {
      {"A1", 0, 0},         {"b2", 1, 1},       {"Z26", 25, 25}, {"AA1", 0, 26},
      {"aZ10", 9, 51},      {"XFD1048576", 1048575, 16383},      {"B02", 1, 1},
      {"A18446744073709551615", 18446744073709551614ull, 0},
  };
  for (const auto& c : good) {
    auto ref = parse_cell_ref(c.text);
    ASSERT_TRUE(ref) << c.text;
    EXPECT_EQ(ref->row, c.row) << c.text;
    EXPECT_EQ(ref->col, c.col) << c.text;
  }
  for (const char* bad : {"", "B0", "2B", "B", "12", "$B$2", "B2 ", "B-2", "B2C", "Ä1", "B+2",
                          "A18446744073709551616", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ1"}) {
    EXPECT_FALSE(parse_cell_ref(bad)) << bad;
  }
}

UsedRange range_of(std::vector<std::vector<std::string>> cells) {
  UsedRange r;
  r.cells = std::move(cells);
  r.last_row = r.cells.size() - 1;
  r.last_col = r.cells.front().size() - 1;
  return r;
}

TEST(SpreadsheetFind, ColumnHeadersExactBeforePartialAfterTrimming) {
  const UsedRange range = range_of({
      {"Order", "  Total  ", "Total due", "Total due", "Note\u00a0"},
      {"Order 1", "12.5", "2", "3", "x"},
  });
  struct Case {
    const char* column;
    std::optional<size_t> index;
    const char* message;
  } cases[] = {
      {"Total", 1, nullptr},
      {" Total\u3000", 1, nullptr},  // the wanted text is trimmed too
      {"Note", 4, nullptr},          // U+00A0 counts as white space
      {"Ord", 0, nullptr},
      {"Tot", {}, "column header 'Tot' matches 3 headers - use a more specific header text"},
      {"Total due", {}, "column header 'Total due' is not unique (2 exact matches)"},
      {"total", {}, "no column header matches 'total'"},
      {"Amount", {}, "no column header matches 'Amount'"},
  };
  for (const auto& c : cases) {
    auto found = find_spreadsheet_column(range, c.column);
    if (c.index) {
      ASSERT_TRUE(found.ok()) << c.column << ": " << found.error();
      EXPECT_EQ(*found, *c.index) << c.column;
    } else {
      ASSERT_FALSE(found.ok()) << c.column;
      EXPECT_EQ(found.error(), c.message);
    }
  }
  auto none = find_spreadsheet_column(UsedRange{}, "Total");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "sheet has no header row");
}

TEST(SpreadsheetFind, RowAnchorsSkipTheHeaderAndCompareAsWritten) {
  const UsedRange range = range_of({
      {"Order", "Total"},
      {"Order 1", "12"},
      {"Order 2", "Order 1 again"},  // one row, two matching cells
      {"Order 10", "5"},
  });
  struct Case {
    const char* anchor;
    std::optional<size_t> index;
    const char* message;
  } cases[] = {
      {"Order 2", 2, nullptr},
      {"r 10", 3, nullptr},
      {"Order 1", {}, "row anchor 'Order 1' matches 3 rows - use a more specific anchor"},
      {"Total", {}, "no row contains 'Total'"},
      {"order 2", {}, "no row contains 'order 2'"},
      {" Order 2", {}, "no row contains ' Order 2'"},
  };
  for (const auto& c : cases) {
    auto found = find_spreadsheet_row(range, c.anchor);
    if (c.index) {
      ASSERT_TRUE(found.ok()) << c.anchor << ": " << found.error();
      EXPECT_EQ(*found, *c.index) << c.anchor;
    } else {
      ASSERT_FALSE(found.ok()) << c.anchor;
      EXPECT_EQ(found.error(), c.message);
    }
  }
}

// ---------------------------------------------------------------------------
// The check

struct CheckCase {
  std::optional<std::string> sheet, at, column, row_contains, equals, contains;
  SheetOutcome::Kind kind;
  std::string message;
};

void run_check_cases(const std::string& path, const std::vector<CheckCase>& cases) {
  for (const auto& c : cases) {
    const SheetOutcome got =
        check_spreadsheet_cell(path, c.sheet, c.at, c.column, c.row_contains, c.equals, c.contains);
    EXPECT_EQ(got.kind, c.kind) << path << " at=" << c.at.value_or("-") << " column=" << c.column.value_or("-")
                                << " message=" << got.message;
    EXPECT_EQ(got.message, c.message) << path << " at=" << c.at.value_or("-");
  }
}

const auto kPass = SheetOutcome::Pass;
const auto kFail = SheetOutcome::Fail;
const auto kError = SheetOutcome::Error;
const std::nullopt_t no = std::nullopt;

TEST(SpreadsheetCheck, CellsByReferenceInEveryFormat) {
  TempDir dir;
  const auto book = orders_book();
  ASSERT_TRUE(vs::test::write_xlsx(dir.file("o.xlsx"), book).ok());
  ASSERT_TRUE(vs::test::write_ods(dir.file("o.ods"), book).ok());
  ASSERT_TRUE(vs::test::write_xlsb(dir.file("o.xlsb"), book).ok());
  const std::vector<CheckCase> cases = {
      // the first sheet when none is named; " b2 " style references
      {no, " d4 ", no, no, "12.5", no, kPass, ""},
      {no, "E4", no, no, "2", no, kPass, ""},
      {no, "E4", no, no, "2.0", no, kFail, "expected cell '2.0', got '2'"},
      {no, "E5", no, no, "true", no, kPass, ""},
      {no, "E6", no, no, "TRUE", no, kFail, "expected cell 'TRUE', got 'false'"},
      {no, "D6", no, no, " inline text", no, kPass, ""},
      {no, "D3", no, no, "Total", no, kFail, "expected cell 'Total', got '  Total  '"},
      {no, "E7", no, no, no, "DIV", kPass, ""},
      {no, "E9", no, no, no, "nd", kPass, ""},
      {no, "E9", no, no, no, "ND", kFail, "expected cell to contain 'ND', got 'end'"},
      // `equals` wins over `contains`
      {no, "E9", no, no, "end", "zzz", kPass, ""},
      // inside the range but empty; below and right of it; above and left
      {no, "D7", no, no, "", no, kPass, ""},
      {no, "E10", no, no, "", no, kPass, ""},
      {no, "Z99", no, no, "", no, kPass, ""},
      {no, "Z99", no, no, "x", no, kFail, "expected cell 'x', got ''"},
      {no, "B5", no, no, no, no, kFail, "'B5' is outside sheet 'Data''s used range"},
      {no, "C2", no, no, no, no, kFail, "'C2' is outside sheet 'Data''s used range"},
      // no comparison asked for
      {no, "C3", no, no, no, no, kPass, ""},
      // a named sheet, and the empty one where every cell is empty
      {"Other", "B4", no, no, "2024-01-31 12:30:00", no, kPass, ""},
      {"Other", "b2", no, no, "0.0000001", no, kPass, ""},
      {"Empty", "A1", no, no, "", no, kPass, ""},
      {"Nope", "A1", no, no, no, no, kFail,
       "reading sheet 'Nope': no such sheet (the workbook has 'Data', 'Other', 'Empty')"},
      // invalid references are errors, whatever else is set
      {no, "$B$2", no, no, no, no, kError, "'$B$2' is not a valid cell reference (e.g. 'B2')"},
      {no, "B0", no, no, no, no, kError, "'B0' is not a valid cell reference (e.g. 'B2')"},
      {no, "2B", "Total", "Order 2", no, no, kError, "'2B' is not a valid cell reference (e.g. 'B2')"},
      {no, " B ", no, no, no, no, kError, "' B ' is not a valid cell reference (e.g. 'B2')"},
  };
  for (const char* name : {"o.xlsx", "o.ods", "o.xlsb"}) run_check_cases(dir.file(name), cases);
  run_check_cases(kFixtures + "orders_lo.xls", cases);
}

TEST(SpreadsheetCheck, CellsByHeaderAndRowAnchor) {
  TempDir dir;
  ASSERT_TRUE(vs::test::write_xlsx(dir.file("o.xlsx"), orders_book()).ok());
  const std::string path = dir.file("o.xlsx");
  run_check_cases(path, {
      {no, no, "Total", "Order 2", "42", no, kPass, ""},
      {no, no, " Total due ", "Order 3", "false", no, kPass, ""},
      {no, no, "Total", "Order 4", "", no, kPass, ""},
      {no, no, "Tot", "Order 2", no, no, kFail,
       "column header 'Tot' matches 2 headers - use a more specific header text"},
      {no, no, "Amount", "Order 2", no, no, kFail, "no column header matches 'Amount'"},
      {no, no, "Total", "Order 1", no, no, kFail,
       "row anchor 'Order 1' matches 2 rows - use a more specific anchor"},
      {no, no, "Total", "Total due", no, no, kFail, "no row contains 'Total due'"},
      {no, no, "Total", "Order 9", "x", no, kFail, "no row contains 'Order 9'"},
      {no, no, "Total", "Summary", "-0.25", no, kPass, ""},
      {no, no, "Total", no, no, no, kError,
       "assert_spreadsheet needs either `at` or both `column` and `row_contains`"},
      {no, no, no, "Order 2", no, no, kError,
       "assert_spreadsheet needs either `at` or both `column` and `row_contains`"},
      {"Empty", no, "Total", "x", no, no, kFail, "sheet has no header row"},
  });
}

TEST(SpreadsheetCheck, OpeningAndSheetFailures) {
  TempDir dir;
  vs::test::WorkbookSpec none;
  ASSERT_TRUE(vs::test::write_xlsx(dir.file("none.xlsx"), none).ok());
  const std::string missing = dir.file("missing.xlsx");
  run_check_cases(missing, {
      {no, "A1", no, no, no, no, kFail, "opening '" + missing + "': No such file or directory (os error 2)"},
      // the file is opened before the reference is judged
      {no, "B0", no, no, no, no, kFail, "opening '" + missing + "': No such file or directory (os error 2)"},
  });
  run_check_cases(dir.file("none.xlsx"), {
      {no, "A1", no, no, no, no, kError, "'" + dir.file("none.xlsx") + "' has no sheets"},
      {"Data", "A1", no, no, no, no, kFail, "reading sheet 'Data': no such sheet (the workbook has no sheets)"},
  });
}

// ---------------------------------------------------------------------------
// Reader building blocks

TEST(SpreadsheetNumbers, DatesTimesAndPlainNumbers) {
  struct Case {
    double value;
    NumberKind kind;
    bool date1904;
    const char* text;
  } cases[] = {
      {2.0, NumberKind::Number, false, "2"},
      {12.5, NumberKind::Number, false, "12.5"},
      {1e20, NumberKind::Number, false, "100000000000000000000"},
      {-0.25, NumberKind::Number, false, "-0.25"},
      {1, NumberKind::Date, false, "1900-01-01"},
      {59, NumberKind::Date, false, "1900-02-28"},
      {60, NumberKind::Date, false, "1900-02-29"},
      {61, NumberKind::Date, false, "1900-03-01"},
      {45322, NumberKind::Date, false, "2024-01-31"},
      {45322.75, NumberKind::DateTime, false, "2024-01-31 18:00:00"},
      {45322.999999999, NumberKind::DateTime, false, "2024-02-01 00:00:00"},
      {0, NumberKind::Date, true, "1904-01-01"},
      {43860, NumberKind::Date, true, "2024-01-31"},
      {0.5, NumberKind::Time, false, "12:00:00"},
      {1.25, NumberKind::Time, false, "06:00:00"},
      {-1, NumberKind::Date, false, "-1"},
      {3e6, NumberKind::Date, false, "3000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sheet_io::render_number(c.value, c.kind, c.date1904), c.text) << c.value;
  }
}

TEST(SpreadsheetNumbers, FormatCodesAndBuiltinFormats) {
  struct Case {
    const char* code;
    NumberKind kind;
  } cases[] = {
      {"General", NumberKind::Number},       {"0.00", NumberKind::Number},
      {"#,##0 \"days\"", NumberKind::Number}, {"0.00E+00", NumberKind::Number},
      {"[Red]0.00;[Blue]-0.00", NumberKind::Number},
      {"yyyy-mm-dd", NumberKind::Date},      {"[$-409]mmm d, yyyy", NumberKind::Date},
      {"mmm", NumberKind::Date},             {"d/m/yy h:mm", NumberKind::DateTime},
      {"h:mm", NumberKind::Time},            {"[h]:mm:ss", NumberKind::Time},
      {"h:mm AM/PM", NumberKind::Time},      {"mm:ss", NumberKind::Time},
      {"0.00;\"d\"", NumberKind::Number},    {"\\d0", NumberKind::Number},
  };
  for (const auto& c : cases) EXPECT_EQ(sheet_io::classify_format_code(c.code), c.kind) << c.code;
  EXPECT_EQ(sheet_io::classify_builtin_format(14), NumberKind::Date);
  EXPECT_EQ(sheet_io::classify_builtin_format(22), NumberKind::DateTime);
  EXPECT_EQ(sheet_io::classify_builtin_format(21), NumberKind::Time);
  EXPECT_EQ(sheet_io::classify_builtin_format(2), NumberKind::Number);
  EXPECT_EQ(sheet_io::classify_builtin_format(49), NumberKind::Number);
}

TEST(SpreadsheetNumbers, RkNumbers) {
  struct Case {
    uint32_t rk;
    double value;
  } cases[] = {
      {(42u << 2) | 2u, 42},
      {(static_cast<uint32_t>(-7) << 2) | 2u, -7},
      {(1234u << 2) | 3u, 12.34},
      {0x3FF00000u, 1.0},              // the high bits of 1.0
      {0x3FF00000u | 1u, 0.01},        // 1.0 / 100
      {0xC0290000u, -12.5},
  };
  for (const auto& c : cases) EXPECT_EQ(sheet_io::decode_rk(c.rk), c.value) << std::hex << c.rk;
}

TEST(SpreadsheetUsedRange, LargeRectanglesAreRefused) {
  sheet_io::SheetCells cells;
  ASSERT_TRUE(cells.add(0, 0, "a").ok());
  ASSERT_TRUE(cells.add(1048575, 16383, "b").ok());
  auto range = std::move(cells).finish();
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error(), "the used range spans 1048576 rows and 16384 columns, more than 8000000 cells");
}

// Two cells far apart make a range of few cells but many rows (or
// columns), each row laid out on its own: beyond the largest sheet the
// formats hold it is refused before anything is laid out.
TEST(SpreadsheetUsedRange, SpansBeyondTheLargestSheetAreRefused) {
  struct Case {
    uint64_t row, col;
    const char* error;  // nullptr: read
  } cases[] = {
      {1048575, 0, nullptr},
      {0, 16383, nullptr},
      {1048576, 0, "the used range spans 1048577 rows and 1 columns, more than a sheet has (1048576 rows, 16384 columns)"},
      {7999999, 0, "the used range spans 8000000 rows and 1 columns, more than a sheet has (1048576 rows, 16384 columns)"},
      {0, 16384, "the used range spans 1 rows and 16385 columns, more than a sheet has (1048576 rows, 16384 columns)"},
  };
  for (const auto& c : cases) {
    sheet_io::SheetCells cells;
    ASSERT_TRUE(cells.add(0, 0, "a").ok());
    ASSERT_TRUE(cells.add(c.row, c.col, "b").ok());
    auto range = std::move(cells).finish();
    if (c.error == nullptr) {
      ASSERT_TRUE(range.ok()) << range.error();
      EXPECT_EQ(range->cells.back().back(), "b");
    } else {
      ASSERT_FALSE(range.ok()) << c.row;
      EXPECT_EQ(range.error(), c.error);
    }
  }
}

// The text a sheet holds is bounded like its cells: past the bound a cell
// is refused and the sheet fails as a whole.
TEST(SpreadsheetUsedRange, TextBeyondTheBoundIsRefused) {
  sheet_io::SheetCells cells;
  const std::string mib(1u << 20, 'x');
  for (uint64_t r = 0; r < sheet_io::SheetCells::kMaxTextBytes / mib.size(); ++r) {
    ASSERT_TRUE(cells.add(r, 0, mib).ok()) << r;
  }
  auto more = cells.add(999, 0, "y");
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error(), "the sheet holds more than 268435456 bytes of text");
  EXPECT_EQ(cells.size(), 256u);
}

std::vector<std::vector<std::string>> read_only_sheet(const std::string& path, uint64_t& first_row,
                                                      uint64_t& first_col) {
  auto book = open_workbook(path);
  EXPECT_TRUE(book.ok()) << book.error();
  if (!book.ok()) return {};
  EXPECT_EQ((*book)->sheet_names().size(), 1u);
  auto range = (*book)->read_sheet((*book)->sheet_names().front());
  EXPECT_TRUE(range.ok()) << range.error();
  if (!range.ok()) return {};
  first_row = range->first_row;
  first_col = range->first_col;
  return range->cells;
}

// Forms other producers write: prefixed elements, parts found only through
// their relationships, cells without references, rich-text runs with
// phonetic hints, escaped characters, bytes that are not UTF-8, an empty
// formula text.
TEST(SpreadsheetReaders, XlsxWrittenDifferently) {
  TempDir dir;
  const std::string ns =
      "xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  ASSERT_TRUE(vs::test::write_zip(
                  dir.file("odd.xlsx"),
                  {
                      {"_rels/.rels",
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"a\" Type=\"" + rel + "officeDocument\" Target=\"/book/wb.xml\"/>"
                       "</Relationships>"},
                      {"book/wb.xml", "<x:workbook " + ns + "><x:sheets><x:sheet name=\"S\" sheetId=\"1\" "
                                      "r:id=\"rId7\"/></x:sheets></x:workbook>"},
                      {"book/_rels/wb.xml.rels",
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId7\" Type=\"" + rel + "worksheet\" Target=\"parts/../ws/s.xml\"/>"
                       "<Relationship Id=\"rId8\" Type=\"" + rel + "sharedStrings\" Target=\"strings.xml\"/>"
                       "</Relationships>"},
                      {"book/strings.xml",
                       "<x:sst " + ns + "><x:si><x:r><x:t>Hel</x:t></x:r><x:r><x:t>lo</x:t></x:r>"
                       "<x:rPh sb=\"0\" eb=\"1\"><x:t>hint</x:t></x:rPh></x:si>"
                       "<x:si><x:t>a_x000D_b _x005F_x0041_</x:t></x:si><x:si><x:t>bad\xFF!</x:t></x:si>"
                       "</x:sst>"},
                      {"book/ws/s.xml",
                       "<x:worksheet " + ns + "><x:sheetData>"
                       "<x:row><x:c t=\"s\"><x:v>0</x:v></x:c><x:c t=\"inlineStr\"><x:is><x:t> sp </x:t></x:is></x:c>"
                       "<x:c s=\"3\"/><x:c r=\"D1\" t=\"s\"><x:v>2</x:v></x:c></x:row>"
                       "<x:row r=\"3\"><x:c r=\"C3\" t=\"s\"><x:v>1</x:v></x:c><x:c><x:v>1E-3</x:v></x:c>"
                       "<x:c t=\"e\"><x:v>#N/A</x:v></x:c><x:c t=\"str\"><x:f>A9</x:f><x:v></x:v></x:c></x:row>"
                       "</x:sheetData></x:worksheet>"},
                  })
                  .ok());
  uint64_t row = 9, col = 9;
  const auto cells = read_only_sheet(dir.file("odd.xlsx"), row, col);
  EXPECT_EQ(row, 0u);
  EXPECT_EQ(col, 0u);
  const std::vector<std::vector<std::string>> expected = {
      {"Hello", " sp ", "", "bad\uFFFD!", "", ""},
      {"", "", "", "", "", ""},
      {"", "", "a\rb _x0041_", "0.001", "#N/A", ""},
  };
  EXPECT_EQ(cells, expected);
}

// Rows inside header-row and group wrappers, repeated rows and cells with
// values, covered cells, paragraph spacing, comments, percentages and long
// durations.
TEST(SpreadsheetReaders, OdsWrittenDifferently) {
  TempDir dir;
  ASSERT_TRUE(vs::test::write_zip(
                  dir.file("odd.ods"),
                  {
                      {"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                      {"content.xml",
                       "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                       "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
                       "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body>"
                       "<office:spreadsheet><table:table table:name=\"T\">"
                       "<table:table-header-rows><table:table-row><table:table-cell office:value-type=\"string\">"
                       "<text:p>Head<text:s text:c=\"2\"/>er</text:p></table:table-cell></table:table-row>"
                       "</table:table-header-rows>"
                       "<table:table-row-group><table:table-row table:number-rows-repeated=\"2\">"
                       "<table:table-cell table:number-columns-repeated=\"2\" office:value-type=\"float\" "
                       "office:value=\"7\"><text:p>7</text:p></table:table-cell></table:table-row>"
                       "</table:table-row-group>"
                       "<table:table-row><table:covered-table-cell/><table:table-cell office:value-type=\"string\">"
                       "<office:annotation><text:p>note</text:p></office:annotation><text:p>line  one</text:p>"
                       "<text:p><text:span>two</text:span><text:tab/>x<text:line-break/>y</text:p>"
                       "</table:table-cell><table:table-cell office:value-type=\"percentage\" office:value=\"0.25\"/>"
                       "<table:table-cell office:value-type=\"time\" office:time-value=\"PT36H05M03.6S\"/>"
                       "</table:table-row></table:table></office:spreadsheet></office:body>"
                       "</office:document-content>"},
                  })
                  .ok());
  uint64_t row = 9, col = 9;
  const auto cells = read_only_sheet(dir.file("odd.ods"), row, col);
  EXPECT_EQ(row, 0u);
  EXPECT_EQ(col, 0u);
  const std::vector<std::vector<std::string>> expected = {
      {"Head  er", "", "", ""},
      {"7", "7", "", ""},
      {"7", "7", "", ""},
      {"", "line one\ntwo\tx\ny", "0.25", "36:05:04"},
  };
  EXPECT_EQ(cells, expected);
}

TEST(SpreadsheetReaders, Dates1904InXlsxAndXlsb) {
  TempDir dir;
  vs::test::WorkbookSpec book;
  book.date1904 = true;
  book.sheets.push_back({"D", {vs::test::date_cell("A1", 43860, "2024-01-31")}});
  ASSERT_TRUE(vs::test::write_xlsx(dir.file("d.xlsx"), book).ok());
  ASSERT_TRUE(vs::test::write_xlsb(dir.file("d.xlsb"), book).ok());
  for (const char* name : {"d.xlsx", "d.xlsb"}) {
    uint64_t row = 9, col = 9;
    EXPECT_EQ(read_only_sheet(dir.file(name), row, col), (std::vector<std::vector<std::string>>{{"2024-01-31"}}))
        << name;
  }
}


// Writes an ods at `path` whose one sheet, T, holds `rows` (table XML),
// and returns the error of reading T: a sheet the reader should refuse.
std::string ods_sheet_error(const std::string& path, const std::string& rows) {
  EXPECT_TRUE(vs::test::write_zip(
                  path,
                  {{"content.xml",
                    "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
                    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>"
                    "<table:table table:name=\"T\">" + rows + "</table:table>"
                    "</office:spreadsheet></office:body></office:document-content>"}})
                  .ok());
  auto book = open_workbook(path);
  EXPECT_TRUE(book.ok()) << book.error();
  if (!book.ok()) return "";
  auto range = (*book)->read_sheet("T");
  EXPECT_FALSE(range.ok());
  return range.ok() ? "" : range.error();
}

// One long text repeated across columns and rows stays within the cell
// bound while asking for half a terabyte of text: it is refused once the
// text bound is reached, without converting or copying the rest.
TEST(SpreadsheetReaders, OdsRepeatedLongTextIsRefused) {
  TempDir dir;
  const std::string text(64 << 10, 'w');
  EXPECT_EQ(ods_sheet_error(dir.file("wide.ods"),
                            "<table:table-row table:number-rows-repeated=\"4000\">"
                            "<table:table-cell table:number-columns-repeated=\"2000\" office:value-type=\"string\">"
                            "<text:p>" + text + "</text:p></table:table-cell></table:table-row>"),
            "the sheet holds more than 268435456 bytes of text");
}

TEST(SpreadsheetReaders, DeeplyNestedOdsTextIsRefusedNotFollowed) {
  TempDir dir;
  std::string spans;
  for (int i = 0; i < 100000; ++i) spans += "<text:span>";
  spans += "deep";
  for (int i = 0; i < 100000; ++i) spans += "</text:span>";
  EXPECT_EQ(ods_sheet_error(dir.file("deep.ods"),
                            "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>" + spans +
                                "</text:p></table:table-cell></table:table-row>"),
            "the sheet nests elements more than 128 deep");
}

}  // namespace
}  // namespace vs::driver
