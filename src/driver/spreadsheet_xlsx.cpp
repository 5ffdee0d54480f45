// The Office Open XML workbook reader (xlsx, xlsm, xlam): a zip package of
// XML parts found through their relationships.
#include <map>
#include <pugixml.hpp>

#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "driver/spreadsheet.h"

namespace vs::driver::sheet_io {

namespace {

// Text with the _xHHHH_ escapes of the format decoded ("_x000D_" is a
// carriage return, "_x005F_" an underscore).
std::string decode_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape is seven characters, so its closing underscore at i + 6 must lie inside the text.
    // Anything shorter is copied as it stands.
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      int v = 0;
      bool ok = true;
      for (size_t k = 2; k < 6; ++k) {
        int h = hex_digit(text[i + k]);
        // A bad digit only clears ok; the value built from it is then never used.
        if (h < 0) ok = false;
        v = v * 16 + h;
      }
      if (ok) {
        append_utf8(out, static_cast<char32_t>(v));
        // Together with the loop's own step this passes all seven characters. The decoded
        // character is not scanned again, so "_x005F_x000D_" becomes the literal text "_x000D_"
        // and not a carriage return.
        i += 6;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The text of a shared string item or an inline string: its <t>, or the
// <t> of each rich-text run; phonetic runs are not part of the value.
std::string rich_text(const pugi::xml_node& item) {
  // The runs are joined before decoding, and lossy_utf8() comes last so that it also covers the
  // decoded characters.
  std::string out;
  for (pugi::xml_node child = item.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = local_name(child);
    if (name == "t") {
      out += direct_text(child);
    } else if (name == "r") {
      for (pugi::xml_node t = child.first_child(); t; t = t.next_sibling()) {
        if (t.type() == pugi::node_element && local_name(t) == "t") out += direct_text(t);
      }
    }
  }
  return lossy_utf8(decode_escapes(out));
}

bool truthy(const char* value) {
  // A missing attribute counts as false, as does any spelling other than the two below.
  if (!value) return false;
  std::string_view v = value;
  return v == "1" || v == "true";
}

// open() reads the workbook part, then has the base load the linked parts. cell_text() needs the
// results, shared_ for string cells and xf_kinds_ for numbers, so sheets must be read after that.
class XlsxWorkbook : public PackageWorkbook {
 public:
  static Result<std::unique_ptr<Workbook>, std::string> open(const std::string& path) {
    auto book = std::unique_ptr<XlsxWorkbook>(new XlsxWorkbook());
    const std::string workbook_part = VS_TRY(book->open_package(path, "xl/workbook.xml"));
    const ZipPackage& pkg = *book->pkg_;

    const std::string text = VS_TRY(pkg.read(workbook_part));
    pugi::xml_document doc;
    VS_TRY_VOID(parse_xml(doc, text, workbook_part));
    const pugi::xml_node root = doc.document_element();
    book->date1904_ = truthy(attribute_named(child_named(root, "workbookPr"), "date1904"));

    const auto rels = VS_TRY(read_relationships(pkg, workbook_part));
    for (pugi::xml_node sheet = child_named(child_named(root, "sheets"), "sheet"); sheet;
         sheet = sheet.next_sibling()) {
      // The walk goes over plain siblings, so comments and other elements between the sheets have
      // to be skipped here.
      if (sheet.type() != pugi::node_element || local_name(sheet) != "sheet") continue;
      const char* name = attribute_named(sheet, "name");
      const char* id = attribute_named(sheet, "id");
      // A missing name becomes empty text, while a missing id is passed on as no value, distinct
      // from an empty one.
      book->add_sheet(lossy_utf8(name ? name : ""), id ? std::optional<std::string>(id) : std::nullopt, rels);
    }

    VS_TRY_VOID(book->load_linked_parts(rels));
    return std::unique_ptr<Workbook>(std::move(book));
  }

 private:
  XlsxWorkbook() = default;

  Result<void, std::string> load_shared_strings(const std::string& part, const std::string& text) override {
    pugi::xml_document doc;
    VS_TRY_VOID(parse_xml(doc, text, part));
    for (pugi::xml_node si = doc.document_element().first_child(); si; si = si.next_sibling()) {
      // An item with no text is still added, because cells refer to strings by position.
      if (si.type() == pugi::node_element && local_name(si) == "si") shared_.push_back(rich_text(si));
    }
    return {};
  }

  Result<void, std::string> load_styles(const std::string& part, const std::string& text) override {
    pugi::xml_document doc;
    VS_TRY_VOID(parse_xml(doc, text, part));
    const pugi::xml_node root = doc.document_element();
    std::map<uint32_t, NumberKind> custom;
    // The custom formats must be read before the cell formats, which are classified against them
    // as they are met.
    for (pugi::xml_node f = child_named(root, "numFmts").first_child(); f; f = f.next_sibling()) {
      if (f.type() != pugi::node_element || local_name(f) != "numFmt") continue;
      const char* id = attribute_named(f, "numFmtId");
      const char* code = attribute_named(f, "formatCode");
      auto parsed = id ? parse_u32(id) : std::nullopt;
      if (parsed && code) custom[*parsed] = classify_format_code(code);
    }
    for (pugi::xml_node xf = child_named(root, "cellXfs").first_child(); xf; xf = xf.next_sibling()) {
      if (xf.type() != pugi::node_element || local_name(xf) != "xf") continue;
      const char* id = attribute_named(xf, "numFmtId");
      // No numFmtId means format 0, while one that can't be parsed gives a plain number. Both add
      // an entry, which keeps the positions in step with the style numbers of cells.
      auto parsed = id ? parse_u32(id) : std::optional<uint32_t>(0);
      xf_kinds_.push_back(parsed ? classify_format(custom, *parsed) : NumberKind::Number);
    }
    return {};
  }

  NumberKind kind_of_style(const char* s) const {
    // A cell without a style attribute uses style 0, the first entry; an unreadable or
    // out-of-range one is shown as a plain number.
    if (!s) return xf_kinds_.empty() ? NumberKind::Number : xf_kinds_.front();
    auto index = parse_u32(s);
    if (!index || *index >= xf_kinds_.size()) return NumberKind::Number;
    return xf_kinds_[*index];
  }

  Result<UsedRange, std::string> read_part(const std::string& part, const std::string& text) override {
    pugi::xml_document doc;
    VS_TRY_VOID(parse_xml(doc, text, part));
    SheetCells cells;
    const pugi::xml_node data = child_named(doc.document_element(), "sheetData");
    // Row and column attributes are optional: an element without one follows the element before
    // it.
    uint64_t next_row = 0;
    for (pugi::xml_node row = data.first_child(); row; row = row.next_sibling()) {
      if (row.type() != pugi::node_element || local_name(row) != "row") continue;
      uint64_t row_index = next_row;
      if (const char* r = attribute_named(row, "r")) {
        auto n = parse_u64(r);
        // Turns the 1-based number into a 0-based index: r="5" gives 4, and a following row
        // without r gets 5. Zero is ignored, since subtracting one would wrap to a huge row.
        if (n && *n > 0) row_index = *n - 1;
      }
      next_row = row_index + 1;
      uint64_t next_col = 0;
      for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || local_name(c) != "c") continue;
        uint64_t r = row_index, col = next_col;
        if (const char* ref = attribute_named(c, "r")) {
          if (auto parsed = parse_cell_ref(ref)) {
            // A readable reference overrides both the row and the column counted so far; an
            // unreadable one leaves the counted position.
            r = parsed->row;
            col = parsed->col;
          }
        }
        // Set before the value is looked at, so that an empty cell still takes up its column.
        // After a cell in column 2, one without a reference goes to column 3.
        next_col = col + 1;
        auto value = VS_TRY(cell_text(c));
        if (value) VS_TRY_VOID(cells.add(r, col, std::move(*value)));
      }
    }
    return std::move(cells).finish();
  }

  // The cell's text, or nothing for a cell without a value.
  Result<std::optional<std::string>, std::string> cell_text(const pugi::xml_node& c) const {
    const char* type_attr = attribute_named(c, "t");
    // A cell without a type is numeric.
    const std::string_view type = type_attr ? type_attr : "n";
    const pugi::xml_node v = child_named(c, "v");
    // Comes before the general test for v, because an inline string keeps its text under is and
    // may have no v at all.
    if (type == "inlineStr") {
      if (pugi::xml_node is = child_named(c, "is")) return std::optional<std::string>(rich_text(is));
      if (!v) return std::optional<std::string>();
      return std::optional<std::string>(lossy_utf8(decode_escapes(direct_text(v))));
    }
    if (!v) return std::optional<std::string>();
    const std::string raw = direct_text(v);
    if (type == "s") {
      auto index = parse_u64(trim(raw));
      // An index that can't be parsed is reported like one out of range, with its raw text in the
      // message. Either one ends the reading of the sheet.
      if (!index || *index >= shared_.size()) {
        return err(fmt("a cell refers to shared string {} of {}", {lossy_utf8(raw), std::to_string(shared_.size())}));
      }
      return std::optional<std::string>(shared_[*index]);
    }
    if (type == "str") return std::optional<std::string>(lossy_utf8(decode_escapes(raw)));
    if (type == "b") {
      std::string_view b = trim(raw);
      // Whatever is not "1" or "true" reads as "false", even an empty value.
      return std::optional<std::string>(b == "1" || b == "true" ? "true" : "false");
    }
    // Error codes and dates written as text are passed through, without number formatting or
    // escape decoding.
    if (type == "e" || type == "d") return std::optional<std::string>(lossy_utf8(raw));
    // Unrecognised types also end up here; content that doesn't parse as a number is kept as text
    // rather than refused.
    auto number = parse_f64(trim(raw));
    if (!number) return std::optional<std::string>(lossy_utf8(raw));
    return std::optional<std::string>(render_number(*number, kind_of_style(attribute_named(c, "s")), date1904_));
  }

};

}  // namespace

Result<std::unique_ptr<Workbook>, std::string> open_xlsx(const std::string& path) {
  return XlsxWorkbook::open(path);
}

}  // namespace vs::driver::sheet_io
