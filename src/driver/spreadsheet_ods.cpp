// The OpenDocument spreadsheet reader (ods): the tables of content.xml.
#include <pugixml.hpp>

#include <cmath>
#include <cstring>

#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "driver/spreadsheet.h"

namespace vs::driver::sheet_io {

namespace {

bool named(const pugi::xml_node& node, const char* qualified) {
  return node.type() == pugi::node_element && std::strcmp(node.name(), qualified) == 0;
}

// A missing, unreadable or zero count reads as 1, so an element stands for at least one copy.
// pugixml gives an empty string for a missing attribute, so value can be dereferenced.
uint64_t repeat_count(const pugi::xml_node& node, const char* attribute) {
  const char* value = node.attribute(attribute).value();
  if (!*value) return 1;
  auto n = parse_u64(value);
  return n && *n > 0 ? *n : 1;
}

// Paragraph text with the format's white-space rules: runs of literal
// blanks collapse to one space and leading blanks are dropped; <text:s/>,
// <text:tab/> and <text:line-break/> stand for the characters they name.
// Element nesting deeper than this inside a paragraph or between a table
// and its rows is refused rather than followed.
constexpr int kMaxDepth = 128;

// Shared by the whole recursion over one paragraph, so blanks also collapse across element
// borders: "a " followed by a span holding " b" gives "a b". Starting with after_space set is what
// drops leading blanks.
struct ParagraphState {
  bool after_space = true;
  bool too_deep = false;
};

void paragraph_text(const pugi::xml_node& node, std::string& out, ParagraphState& st, int depth) {
  if (depth > kMaxDepth) {
    st.too_deep = true;
    return;
  }
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      for (const char* p = child.value(); *p; ++p) {
        const char c = *p;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          if (!st.after_space) out += ' ';
          st.after_space = true;
        } else {
          out += c;
          st.after_space = false;
        }
      }
    } else if (named(child, "text:s")) {
      uint64_t n = repeat_count(child, "text:c");
      // The count comes from the document, so it is capped to keep one small element from asking
      // for a huge string.
      out.append(static_cast<size_t>(std::min<uint64_t>(n, 65536)), ' ');
      st.after_space = true;
    } else if (named(child, "text:tab")) {
      out += '\t';
      st.after_space = true;
    } else if (named(child, "text:line-break")) {
      out += '\n';
      st.after_space = true;
    } else if (named(child, "office:annotation") || named(child, "text:note")) {
      // comments are not part of the value
    } else if (child.type() == pugi::node_element) {
      paragraph_text(child, out, st, depth + 1);
    }
  }
}

// The paragraphs of a cell joined by line feeds; nothing when it has none.
// Sets `too_deep` when a paragraph nests too deeply to read.
std::optional<std::string> cell_paragraphs(const pugi::xml_node& cell, bool& too_deep) {
  // Set but empty means a blank paragraph, unset means no paragraph at all. For string cells
  // cell_value falls back to the attribute only in the second case.
  std::optional<std::string> text;
  for (pugi::xml_node p = cell.first_child(); p; p = p.next_sibling()) {
    if (!named(p, "text:p") && !named(p, "text:h")) continue;
    if (text) {
      *text += '\n';
    } else {
      text.emplace();
    }
    ParagraphState st;
    paragraph_text(p, *text, st, 0);
    if (st.too_deep) too_deep = true;
  }
  return text;
}

// "2024-01-31T10:30:00.25" → "2024-01-31 10:30:00"; a date alone stays.
std::string render_date_value(std::string_view value) {
  // The first 19 characters reach through the whole seconds, so a fraction or zone after them is
  // dropped. Shorter forms pass unchanged.
  if (value.size() >= 19 && value[10] == 'T') {
    std::string out(value.substr(0, 19));
    out[10] = ' ';
    return out;
  }
  return std::string(value);
}

// "PT12H30M05S" (seconds may have a fraction) → "12:30:05".
std::string render_time_value(std::string_view value) {
  std::string_view v = value;
  if (v.size() < 3 || v.substr(0, 2) != "PT") return std::string(value);
  v.remove_prefix(2);
  uint64_t hours = 0, minutes = 0;
  double seconds = 0;
  // Cuts the number before unit off the front of rest, together with the unit itself. The code
  // below looks for the unit before each call, so the result it dereferences is set.
  auto take = [&](char unit, std::string_view& rest) -> std::optional<std::string_view> {
    size_t at = rest.find(unit);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view number = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    return number;
  };
  std::string_view rest = v;
  if (rest.find('H') != std::string_view::npos) {
    auto h = parse_u64(*take('H', rest));
    if (!h) return std::string(value);
    hours = *h;
  }
  if (rest.find('M') != std::string_view::npos) {
    auto m = parse_u64(*take('M', rest));
    if (!m) return std::string(value);
    minutes = *m;
  }
  if (rest.find('S') != std::string_view::npos) {
    auto s = parse_f64(*take('S', rest));
    if (!s || *s < 0) return std::string(value);
    seconds = *s;
  }
  if (!rest.empty()) return std::string(value);
  // Summing first lets large or rounded values carry: PT90S gives 00:01:30 and PT59.6S gives
  // 00:01:00. Hours are not wrapped at 24, so PT25H gives 25:00:00.
  uint64_t total = hours * 3600 + minutes * 60 + static_cast<uint64_t>(std::llround(seconds));
  return zero_pad(total / 3600, 2) + ":" + zero_pad(total / 60 % 60, 2) + ":" + zero_pad(total % 60, 2);
}

// The text of one cell, or nothing for a cell without a value.
std::optional<std::string> cell_value(const pugi::xml_node& cell, bool& too_deep) {
  const std::string_view type = cell.attribute("office:value-type").value();
  const std::string_view ext_type = cell.attribute("calcext:value-type").value();
  // Errors are tested first because such a cell may also carry an ordinary value type, which would
  // otherwise decide how it is read.
  if (ext_type == "error") return cell_paragraphs(cell, too_deep).value_or(std::string());
  if (type == "float" || type == "percentage" || type == "currency") {
    const char* value = cell.attribute("office:value").value();
    // The stored number is preferred to the shown text: a cell showing 25% with an office:value of
    // 0.25 is read as 0.25. The paragraphs serve only when the attribute does not parse.
    if (auto number = parse_f64(trim(value))) return format_f64_display(*number);
    return cell_paragraphs(cell, too_deep).value_or(std::string());
  }
  if (type == "date") return render_date_value(cell.attribute("office:date-value").value());
  if (type == "time") return render_time_value(cell.attribute("office:time-value").value());
  if (type == "boolean") {
    std::string_view b = cell.attribute("office:boolean-value").value();
    return std::string(b == "true" || b == "1" ? "true" : "false");
  }
  if (type == "string") {
    if (auto text = cell_paragraphs(cell, too_deep)) return text;
    if (pugi::xml_attribute sv = cell.attribute("office:string-value")) return std::string(sv.value());
    return std::string();
  }
  // A cell without a value type holds no value; text written without one
  // is still taken as text.
  if (auto text = cell_paragraphs(cell, too_deep); text && !text->empty()) return text;
  return std::nullopt;
}

// Collects the cells of one table. row is the next row to fill and carries on through nested
// groups, so rows must be visited in document order. finish() uses up the cells, so a reader
// serves for one table only.
struct TableReader {
  SheetCells cells;
  uint64_t row = 0;

  Result<void, std::string> read_rows(const pugi::xml_node& parent, int depth = 0) {
    if (depth > kMaxDepth) return too_deep();
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
      if (named(child, "table:table-row")) {
        VS_TRY_VOID(read_row(child));
      } else if (named(child, "table:table-header-rows") || named(child, "table:table-row-group") ||
                 named(child, "table:table-rows")) {
        VS_TRY_VOID(read_rows(child, depth + 1));
      }
    }
    return {};
  }

  // Gathers the runs of one row, then adds them repeat times. With row at 4, a repeat of 3 and one
  // cell at column 1 spanning 2, it adds 6 cells in rows 4 to 6, columns 1 and 2, and row becomes
  // 7.
  Result<void, std::string> read_row(const pugi::xml_node& row_node) {
    const uint64_t repeat = repeat_count(row_node, "table:number-rows-repeated");
    // The values of one copy of the row: runs of repeated cells, each text
    // converted once however often it repeats.
    struct Run {
      uint64_t col, span;
      std::string text;
    };
    std::vector<Run> runs;
    uint64_t row_cells = 0;
    uint64_t col = 0;
    for (pugi::xml_node cell = row_node.first_child(); cell; cell = cell.next_sibling()) {
      // Covered cells lie under a merged one but still take up columns; skipping them would shift
      // the rest of the row to the left.
      if (!named(cell, "table:table-cell") && !named(cell, "table:covered-table-cell")) continue;
      const uint64_t span = repeat_count(cell, "table:number-columns-repeated");
      bool deep = false;
      auto value = cell_value(cell, deep);
      if (deep) return too_deep();
      if (value) {
        row_cells = sat_add(row_cells, span);
        if (row_cells > SheetCells::kMaxCells) return too_many();
        runs.push_back(Run{col, span, lossy_utf8(*value)});
      }
      // Cells without a value move the column on but store nothing, so a long run of blanks costs
      // no memory.
      col = sat_add(col, span);
    }
    if (!runs.empty()) {
      // The total is checked before the first add. repeat is tested alone first, so the product
      // has two factors no larger than kMaxCells.
      if (repeat > SheetCells::kMaxCells || cells.size() + repeat * row_cells > SheetCells::kMaxCells) {
        return too_many();
      }
      for (uint64_t k = 0; k < repeat; ++k) {
        for (const Run& run : runs) {
          for (uint64_t c = 0; c < run.span; ++c) VS_TRY_VOID(cells.add(row + k, sat_add(run.col, c), run.text));
        }
      }
    }
    row = sat_add(row, repeat);
    return {};
  }

  static Result<void, std::string> too_deep() {
    return err(fmt("the sheet nests elements more than {} deep", {std::to_string(kMaxDepth)}));
  }

  static Result<void, std::string> too_many() {
    return err(fmt("the sheet holds more than {} cells", {std::to_string(SheetCells::kMaxCells)}));
  }
};

// Lists the tables when the file is opened and converts one only when it is asked for. tables_
// holds handles into doc_, so doc_ must stay alive and unchanged; the package is not needed once
// parsing is done. names_ and tables_ share one index.
class OdsWorkbook : public ListedWorkbook {
 public:
  static Result<std::unique_ptr<Workbook>, std::string> open(const std::string& path) {
    auto book = std::unique_ptr<OdsWorkbook>(new OdsWorkbook());
    auto pkg = VS_TRY(ZipPackage::open(path));
    if (!pkg->has("content.xml")) return err(std::string("the package holds no content.xml"));
    const std::string text = VS_TRY(pkg->read("content.xml"));
    VS_TRY_VOID(parse_xml(book->doc_, text, "content.xml"));
    // Calling child() on a missing element gives a null node, so a document without these elements
    // opens as a workbook with no sheets.
    const pugi::xml_node spreadsheet =
        book->doc_.document_element().child("office:body").child("office:spreadsheet");
    for (pugi::xml_node table = spreadsheet.first_child(); table; table = table.next_sibling()) {
      if (!named(table, "table:table")) continue;
      book->names_.push_back(lossy_utf8(table.attribute("table:name").value()));
      book->tables_.push_back(table);
    }
    return std::unique_ptr<Workbook>(std::move(book));
  }

 private:
  OdsWorkbook() = default;

  Result<UsedRange, std::string> read_index(size_t index) override {
    TableReader reader;
    VS_TRY_VOID(reader.read_rows(tables_[index]));
    return std::move(reader.cells).finish();
  }

  pugi::xml_document doc_;
  std::vector<pugi::xml_node> tables_;
};

}  // namespace

Result<std::unique_ptr<Workbook>, std::string> open_ods(const std::string& path) {
  return OdsWorkbook::open(path);
}

}  // namespace vs::driver::sheet_io
