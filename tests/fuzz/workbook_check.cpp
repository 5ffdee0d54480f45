#include "workbook_check.h"

#include "base/unicode.h"

namespace vs::fuzz {

namespace {

constexpr std::string_view kPartLine = "--- ";
// Sheets with more non-empty cells than this are not written back.
constexpr size_t kRoundTripCells = 2000;
// Sheets with more cells than this are read once only.
constexpr uint64_t kRereadCells = 100000;
// The largest positions every writer here can place a cell at.
constexpr uint64_t kMaxRow = 1048575, kMaxCol = 16383;

std::string describe(const Result<driver::UsedRange, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string out = "rows " + std::to_string(r->first_row) + ".." + std::to_string(r->last_row) + " cols " +
                    std::to_string(r->first_col) + ".." + std::to_string(r->last_col) + "\n";
  for (const auto& row : r->cells) {
    for (const auto& cell : row) out += "[" + cell + "]";
    out += "\n";
  }
  return out;
}

bool same(const Result<driver::UsedRange, std::string>& a, const Result<driver::UsedRange, std::string>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a) return a.error() == b.error();
  return a->first_row == b->first_row && a->last_row == b->last_row && a->first_col == b->first_col &&
         a->last_col == b->last_col && a->cells == b->cells;
}

void check_shape(const driver::UsedRange& r, const std::string& sheet) {
  if (r.empty()) {
    FUZZ_CHECK(r.first_row == 0 && r.last_row == 0 && r.first_col == 0 && r.last_col == 0, sheet);
    return;
  }
  FUZZ_CHECK(r.first_row <= r.last_row && r.first_col <= r.last_col, sheet);
  FUZZ_CHECK(r.cells.size() == r.last_row - r.first_row + 1, sheet);
  for (const auto& row : r.cells) {
    FUZZ_CHECK(row.size() == r.last_col - r.first_col + 1, sheet);
    for (const auto& text : row) FUZZ_CHECK(is_valid_utf8(text), sheet + ": " + text);
  }
}

// A text that XML 1.0 can carry and that no reader turns into another text
// (a carriage return becomes a line feed in XML).
bool xml_safe(const std::string& text) {
  for (unsigned char ch : text)
    if ((ch < 0x20 && ch != '\t' && ch != '\n') || ch == 0x7F) return false;
  return text.find("\xEF\xBF\xBE") == std::string::npos && text.find("\xEF\xBF\xBF") == std::string::npos;
}

// The non-empty cells of a range by position, or nothing when the range is
// too large or holds a text the writers cannot carry.
std::optional<std::vector<test::SheetCellSpec>> writable_cells(const driver::UsedRange& r) {
  if (r.empty() || r.last_row > kMaxRow || r.last_col > kMaxCol) return std::nullopt;
  std::vector<test::SheetCellSpec> cells;
  for (size_t i = 0; i < r.cells.size(); ++i) {
    for (size_t j = 0; j < r.cells[i].size(); ++j) {
      const std::string& text = r.cells[i][j];
      if (text.empty()) continue;
      if (!xml_safe(text) || cells.size() == kRoundTripCells) return std::nullopt;
      test::SheetCellSpec c;
      c.kind = test::SheetCellSpec::InlineText;
      c.row = static_cast<uint32_t>(r.first_row + i);
      c.col = static_cast<uint32_t>(r.first_col + j);
      c.text = text;
      cells.push_back(std::move(c));
    }
  }
  return cells;
}

using CellMap = std::vector<std::tuple<uint64_t, uint64_t, std::string>>;

CellMap non_empty(const driver::UsedRange& r) {
  CellMap out;
  for (size_t i = 0; i < r.cells.size(); ++i)
    for (size_t j = 0; j < r.cells[i].size(); ++j)
      if (!r.cells[i][j].empty()) out.emplace_back(r.first_row + i, r.first_col + j, r.cells[i][j]);
  return out;
}

}  // namespace

Parts split_parts(std::string_view input) {
  Parts parts;
  size_t pos = input.substr(0, kPartLine.size()) == kPartLine ? 0 : input.find("\n--- ");
  while (pos != std::string_view::npos) {
    if (input[pos] == '\n') ++pos;
    const size_t name_start = pos + kPartLine.size();
    const size_t name_end = input.find('\n', name_start);
    if (name_end == std::string_view::npos) {
      parts.emplace_back(std::string(input.substr(name_start)), std::string());
      break;
    }
    const size_t next = input.find("\n--- ", name_end);
    const size_t body_end = next == std::string_view::npos ? input.size() : next;
    parts.emplace_back(std::string(input.substr(name_start, name_end - name_start)),
                       std::string(input.substr(name_end + 1, body_end - name_end - 1)));
    pos = next;
  }
  return parts;
}

bool write_package(std::string_view input, ScratchFile& file) {
  if (input.substr(0, 4) == std::string_view("PK\3\4", 4)) {
    file.write(input);
    return true;
  }
  // A zip cannot hold two entries of one name, nor an empty name; a later
  // part of a name replaces an earlier one.
  Parts parts;
  for (auto& [name, body] : split_parts(input)) {
    if (name.empty()) continue;
    bool replaced = false;
    for (auto& p : parts) {
      if (p.first == name) {
        p.second = body;
        replaced = true;
      }
    }
    if (!replaced) parts.emplace_back(std::move(name), std::move(body));
  }
  return test::write_zip(file.path(), parts, /*stored=*/true).ok();
}

void check_workbook(const std::string& path, SheetWriter writer, const std::string& round_trip_path) {
  auto book = driver::open_workbook(path);
  if (!book) return;
  const auto names = (*book)->sheet_names();
  for (const std::string& name : names) {
    FUZZ_CHECK(is_valid_utf8(name), name);
    auto first = (*book)->read_sheet(name);
    if (first) check_shape(*first, name);
    // A second read shows the same; it is left out for a sheet near the
    // readers' cell limit, whose reading alone takes seconds.
    if (!first || first->cells.size() * (first->last_col - first->first_col + 1) <= kRereadCells) {
      auto second = (*book)->read_sheet(name);
      FUZZ_CHECK(same(first, second), describe(first) + "\n---\n" + describe(second));
    }
    if (!first) continue;

    if (!writer) continue;
    auto cells = writable_cells(*first);
    if (!cells) continue;
    test::WorkbookSpec copy;
    copy.sheets.push_back(test::SheetSpec{"Sheet1", std::move(*cells)});
    auto written = writer(round_trip_path, copy);
    FUZZ_CHECK(written.ok(), written.error());
    auto again = driver::open_workbook(round_trip_path);
    FUZZ_CHECK(again.ok(), again.error());
    auto read_back = (*again)->read_sheet("Sheet1");
    FUZZ_CHECK(read_back.ok(), read_back.error());
    FUZZ_CHECK(non_empty(*read_back) == non_empty(*first), describe(first) + "\n---\n" + describe(read_back));
  }
  FUZZ_CHECK(!(*book)->read_sheet("\x01 no such sheet").ok(), path);
}

}  // namespace vs::fuzz
