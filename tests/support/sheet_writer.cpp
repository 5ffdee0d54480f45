// Generators of small workbooks for the spreadsheet reader tests.
#include "support/sheet_writer.h"

#include <zip.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "base/number.h"

namespace vs::test {

namespace {

// ---------------------------------------------------------------------------
// Cells

std::pair<uint32_t, uint32_t> parse_ref(const std::string& ref) {
  // Letters count as base 26 digits from A = 1, so "AA" is 1 * 26 + 1 = 27 and becomes column 26.
  // The reference must be upper-case letters followed by a row number from 1, since both parts are
  // turned from one-based to zero-based at the end.
  uint32_t col = 0;
  size_t i = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') col = col * 26 + static_cast<uint32_t>(ref[i++] - 'A' + 1);
  // std::stoul throws when no digits follow the letters, so "C" on its own yields no cell.
  const uint32_t row = static_cast<uint32_t>(std::stoul(ref.substr(i)));
  return {row - 1, col - 1};
}

// The base of the cell factories: it sets the kind and the zero-based position and leaves the
// value fields at their defaults for the caller to fill.
SheetCellSpec make(SheetCellSpec::Kind kind, const std::string& ref) {
  SheetCellSpec c;
  c.kind = kind;
  std::tie(c.row, c.col) = parse_ref(ref);
  return c;
}

SheetCellSpec with_text(SheetCellSpec::Kind kind, const std::string& ref, std::string text) {
  auto c = make(kind, ref);
  c.text = std::move(text);
  return c;
}

// A number cell; `text` is the value's ISO form where the kind has one.
SheetCellSpec with_number(SheetCellSpec::Kind kind, const std::string& ref, double number, std::string text = {}) {
  auto c = with_text(kind, ref, std::move(text));
  c.number = number;
  return c;
}

// The inverse of the column half of parse_ref. There is no zero digit, hence the n - 1 in both
// steps: column 26 starts as n = 27, gives A and leaves n = 1, which gives a second A, so "AA".
// Column 25 gives Z and stops.
std::string col_letters(uint32_t col) {
  std::string out;
  uint32_t n = col + 1;
  while (n > 0) {
    uint32_t rem = (n - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    n = (n - 1) / 26;
  }
  return out;
}

std::string a1(uint32_t row, uint32_t col) { return col_letters(col) + std::to_string(row + 1); }

// Works byte by byte, which leaves multi-byte UTF-8 intact because its bytes never equal one of
// the four characters. Escaping the double quote lets the result stand in a double-quoted
// attribute as well as in element text.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A number as the XML formats write it: round-trip digits.
std::string number_text(double v) { return format_f64_json(v); }

// ---------------------------------------------------------------------------
// Zip packages

class ZipWriter {
 public:
  // Parts are only collected here and reach the disk in write(), in the order they were added.
  // write_ods depends on that order for its first entry.
  void add(std::string name, std::string data, bool stored = false) {
    parts_.push_back({std::move(name), std::move(data), stored});
  }

  // Replaces whatever archive is at the path. Each failure path discards the archive handle, so
  // the caller gets either a finished file or an error text and has nothing to release.
  Result<void, std::string> write(const std::string& path) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) return err("cannot create " + path);
    for (const Part& p : parts_) {
      // An empty part has no buffer: libzip would not take one of length 0.
      void* copy = nullptr;
      if (!p.data.empty()) {
        copy = std::malloc(p.data.size());
        std::memcpy(copy, p.data.data(), p.data.size());
      }
      // The last argument makes the source own the buffer and release it with free(), which is why
      // the copy comes from malloc. libzip reads the data as late as zip_close.
      zip_source_t* src = zip_source_buffer(z, copy, p.data.size(), 1);
      if (!src) {
        // Without a source nothing has taken the copy over, so it is still freed here.
        std::free(copy);
        zip_discard(z);
        return err(std::string("zip source failed"));
      }
      const zip_int64_t index = zip_file_add(z, p.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        // A source belongs to the archive once zip_file_add succeeds. After a failure it is still
        // the caller's, and freeing it frees the copied data too.
        zip_source_free(src);
        zip_discard(z);
        return err(std::string("zip add failed"));
      }
      zip_set_file_compression(z, static_cast<zip_uint64_t>(index), p.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    // Compression and writing happen in zip_close, so most file errors show up here. A failed
    // close leaves the archive open, and the message is copied before zip_discard because it lives
    // in the archive's memory.
    if (zip_close(z) != 0) {
      std::string text = zip_strerror(z);
      zip_discard(z);
      return err(text);
    }
    return {};
  }

 private:
  struct Part {
    std::string name, data;
    bool stored;
  };
  std::vector<Part> parts_;
};

// Style indexes shared by the xlsx and xlsb writers: 0 general, 1 date,
// 2 date and time (a custom format), 3 time.
int style_of(const SheetCellSpec& c) {
  switch (c.kind) {
    case SheetCellSpec::Date: return 1;
    case SheetCellSpec::DateTime: return 2;
    case SheetCellSpec::Time: return 3;
    // A blank cell gets a non-zero style, so the file holds a formatted cell that has no value.
    case SheetCellSpec::Blank: return 1;
    default: return 0;
  }
}

// The shared strings of a workbook in first-use order.
struct SharedStrings {
  std::vector<std::string> list;
  std::map<std::string, size_t> index;
  size_t total = 0;
  // Returns the string's position in `list`, adding it on first use. emplace leaves an existing
  // entry alone, so adding "a", "b", "a" returns 0, 1, 0 and ends with total = 3 and two strings
  // in the list. The writers store both counts, so this must be called once per cell that refers
  // to a string.
  size_t add(const std::string& s) {
    ++total;
    auto [it, inserted] = index.emplace(s, list.size());
    if (inserted) list.push_back(s);
    return it->second;
  }
};

// What differs between the xlsx and xlsb packages around their parts: the
// parts' extension and content types, and how the workbook names its
// shared strings part.
struct OfficePackage {
  std::string ext;  // "xml" or "bin"
  std::string workbook_type, styles_type, strings_type, sheet_type;
  // Copied into the relationship as given: a path from the package root for xlsx, and one relative
  // to xl/ for xlsb. Both lead to the part added under xl/sharedStrings.
  std::string strings_target;
};

constexpr const char* kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kRelationshipsOpen =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
// The common start of the relationship types; the callers append the last word, such as
// "worksheet", so the closing slash must stay.
constexpr const char* kRelationshipType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Adds the content types and the package relationships, which point at
// xl/workbook.<ext>.
void add_package_head(ZipWriter& zip, const OfficePackage& p, size_t sheets) {
  auto override_part = [](const std::string& part, const std::string& type) {
    return "<Override PartName=\"" + part + "\" ContentType=\"" + type + "\"/>";
  };
  std::string types = std::string(kXmlDecl) +
                      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                      "<Default Extension=\"rels\" "
                      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  // The "bin" extension has no default content type above, so for xlsb these overrides are what
  // gives the parts their types. The names start at the package root with a slash, unlike the
  // names passed to zip.add.
  types += override_part("/xl/workbook." + p.ext, p.workbook_type);
  types += override_part("/xl/styles." + p.ext, p.styles_type);
  types += override_part("/xl/sharedStrings." + p.ext, p.strings_type);
  // Sheet files are numbered from 1. The same i + 1 names the parts in write_xlsx and write_xlsb,
  // and a mismatch would leave a sheet without its type.
  for (size_t i = 0; i < sheets; ++i) {
    types += override_part("/xl/worksheets/sheet" + std::to_string(i + 1) + "." + p.ext, p.sheet_type);
  }
  types += "</Types>";
  zip.add("[Content_Types].xml", types);
  zip.add("_rels/.rels", std::string(kXmlDecl) + kRelationshipsOpen + "<Relationship Id=\"rId1\" Type=\"" +
                             kRelationshipType + "officeDocument\" Target=\"xl/workbook." + p.ext +
                             "\"/></Relationships>");
}

// Adds the workbook part and its relationships: sheet n is rId<n>, then
// the styles and the shared strings.
void add_workbook_part(ZipWriter& zip, const OfficePackage& p, size_t sheets, std::string workbook) {
  // The workbook refers to its sheets by these ids, so rId<n> here must match the ids that
  // write_xlsx and write_xlsb put in their sheet lists.
  std::string rels = std::string(kXmlDecl) + kRelationshipsOpen;
  for (size_t i = 0; i < sheets; ++i) {
    const std::string id = std::to_string(i + 1);
    rels += "<Relationship Id=\"rId" + id + "\" Type=\"" + kRelationshipType +
            "worksheet\" Target=\"worksheets/sheet" + id + "." + p.ext + "\"/>";
  }
  // The ids of these two parts end in words, so they can't clash with the numbered sheet ids
  // however many sheets there are.
  rels += std::string("<Relationship Id=\"rIdStyles\" Type=\"") + kRelationshipType +
          "styles\" Target=\"styles." + p.ext + "\"/>" + "<Relationship Id=\"rIdStrings\" Type=\"" +
          kRelationshipType + "sharedStrings\" Target=\"" + p.strings_target + "\"/></Relationships>";
  zip.add("xl/workbook." + p.ext, std::move(workbook));
  // The package format finds a part's relationships by name: a _rels folder beside the part, and
  // the part's full file name with .rels appended.
  zip.add("xl/_rels/workbook." + p.ext + ".rels", rels);
}

}  // namespace

// The kind matters only to the Office formats: xlsx and xlsb put this text in the shared strings
// part and an inline_cell's text in the sheet itself. The ods writer treats both alike.
SheetCellSpec text_cell(const std::string& ref, std::string text) {
  return with_text(SheetCellSpec::SharedText, ref, std::move(text));
}
SheetCellSpec inline_cell(const std::string& ref, std::string text) {
  return with_text(SheetCellSpec::InlineText, ref, std::move(text));
}
SheetCellSpec number_cell(const std::string& ref, double value) {
  return with_number(SheetCellSpec::Number, ref, value);
}
SheetCellSpec bool_cell(const std::string& ref, bool value) {
  auto c = make(SheetCellSpec::Bool, ref);
  c.flag = value;
  return c;
}
// The xlsb writer stores only the code, while xlsx and ods store only the text, so the two must
// name the same error for the formats to agree.
SheetCellSpec error_cell(const std::string& ref, uint8_t code, std::string text) {
  auto c = with_text(SheetCellSpec::Error, ref, std::move(text));
  c.code = code;
  return c;
}
// The serial goes into xlsx and xlsb and the ISO text into ods. Nothing checks that they agree,
// which holds for datetime_cell and time_cell too.
SheetCellSpec date_cell(const std::string& ref, double serial, std::string iso) {
  return with_number(SheetCellSpec::Date, ref, serial, std::move(iso));
}
SheetCellSpec datetime_cell(const std::string& ref, double serial, std::string iso) {
  return with_number(SheetCellSpec::DateTime, ref, serial, std::move(iso));
}
// The fraction is a part of a day: 0.75 is 18 hours and pairs with "PT18H00M00S".
SheetCellSpec time_cell(const std::string& ref, double fraction, std::string iso_duration) {
  return with_number(SheetCellSpec::Time, ref, fraction, std::move(iso_duration));
}
// Takes just the result. The writers make up a formula that evaluates to it, so formula and cached
// value can't disagree.
SheetCellSpec formula_number_cell(const std::string& ref, double cached) {
  return with_number(SheetCellSpec::FormulaNumber, ref, cached);
}
SheetCellSpec formula_text_cell(const std::string& ref, std::string cached) {
  return with_text(SheetCellSpec::FormulaText, ref, std::move(cached));
}
SheetCellSpec blank_cell(const std::string& ref) { return make(SheetCellSpec::Blank, ref); }

Result<void, std::string> write_zip(const std::string& path,
                                    const std::vector<std::pair<std::string, std::string>>& parts, bool stored) {
  // Puts the parts into an archive as given, with no content types or relationships added, so a
  // caller can build any package, even an incomplete one. The `stored` flag applies to all of
  // them.
  ZipWriter zip;
  for (const auto& [name, data] : parts) zip.add(name, data, stored);
  return zip.write(path);
}

// ---------------------------------------------------------------------------
// xlsx

Result<void, std::string> write_xlsx(const std::string& path, const WorkbookSpec& book) {
  const OfficePackage package{"xml",
                              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
                              "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml",
                              "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml",
                              "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml",
                              "/xl/sharedStrings.xml"};
  ZipWriter zip;
  const size_t n = book.sheets.size();
  add_package_head(zip, package, n);

  std::string workbook =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";
  // This sets the flag and shifts nothing: cell numbers are written as given, so a book with
  // date1904 must already hold serials of that date system.
  workbook += book.date1904 ? "<workbookPr date1904=\"1\"/>" : "<workbookPr/>";
  workbook += "<sheets>";
  for (size_t i = 0; i < n; ++i) {
    const std::string id = std::to_string(i + 1);
    // A sheet's position ties its name, sheetId, relationship id and part name together; all of
    // them use i + 1.
    workbook += "<sheet name=\"" + xml_escape(book.sheets[i].name) + "\" sheetId=\"" + id + "\" r:id=\"rId" + id + "\"/>";
  }
  workbook += "</sheets></workbook>";
  add_workbook_part(zip, package, n, std::move(workbook));
  // The four cellXfs entries stand in the order of style_of's results: general, 14 for dates, 164
  // for date and time, 21 for times. A cell picks one by position, so reordering them changes how
  // its number reads. Format 164 is the custom one declared in numFmts.
  zip.add("xl/styles.xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
          "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd\\ hh:mm:ss\"/></numFmts>"
          "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
          "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
          "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
          "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
          "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
          "<cellXfs count=\"4\">"
          "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
          "<xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
          "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
          "<xf numFmtId=\"21\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
          "</cellXfs>"
          "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
          "</styleSheet>");

  // Filled while the sheets are written and turned into its own part after the loop, because the
  // counts and the list aren't complete before the last cell.
  SharedStrings strings;
  for (size_t i = 0; i < n; ++i) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    const auto& cells = book.sheets[i].cells;
    // The outer loop has no step of its own: the inner one moves k past the cells of the current
    // row and always takes at least the first. Cells must therefore be grouped by row in ascending
    // order, or a row would be written twice.
    for (size_t k = 0; k < cells.size();) {
      const uint32_t row = cells[k].row;
      xml += "<row r=\"" + std::to_string(row + 1) + "\">";
      for (; k < cells.size() && cells[k].row == row; ++k) {
        const SheetCellSpec& c = cells[k];
        xml += "<c r=\"" + a1(c.row, c.col) + "\"";
        const int style = style_of(c);
        // Style 0 is the default of a cell without the attribute, so it is left out.
        if (style) xml += " s=\"" + std::to_string(style) + "\"";
        switch (c.kind) {
          case SheetCellSpec::SharedText:
            xml += " t=\"s\"><v>" + std::to_string(strings.add(c.text)) + "</v></c>";
            break;
          case SheetCellSpec::InlineText:
            // Without xml:space a reader could drop the leading space of a text like " inline
            // text". The shared strings below need it for the same reason.
            xml += " t=\"inlineStr\"><is><t xml:space=\"preserve\">" + xml_escape(c.text) + "</t></is></c>";
            break;
          case SheetCellSpec::Number:
          case SheetCellSpec::Date:
          case SheetCellSpec::DateTime:
          case SheetCellSpec::Time:
            // Dates and times are plain numbers here, and just the style attribute written above
            // tells them from a Number cell.
            xml += "><v>" + number_text(c.number) + "</v></c>";
            break;
          case SheetCellSpec::Bool:
            xml += std::string(" t=\"b\"><v>") + (c.flag ? "1" : "0") + "</v></c>";
            break;
          case SheetCellSpec::Error:
            xml += " t=\"e\"><v>" + xml_escape(c.text) + "</v></c>";
            break;
          case SheetCellSpec::FormulaNumber:
            // A cached 6 becomes the formula 6*1 with the value 6, so a recalculation gives the
            // same result.
            xml += "><f>" + number_text(c.number) + "*1</f><v>" + number_text(c.number) + "</v></c>";
            break;
          case SheetCellSpec::FormulaText:
            // The result of a text formula is stored in the cell itself under type "str", so it
            // doesn't go through the shared strings or their counts.
            xml += " t=\"str\"><f>\"" + xml_escape(c.text) + "\"</f><v>" + xml_escape(c.text) + "</v></c>";
            break;
          case SheetCellSpec::Blank:
            xml += "/>";
            break;
        }
      }
      xml += "</row>";
    }
    xml += "</sheetData></worksheet>";
    zip.add("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", xml);
  }
  // The first count is of uses and the second of distinct strings. The items must follow in list
  // order, since cells refer to them by position.
  std::string sst =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"" +
      std::to_string(strings.total) + "\" uniqueCount=\"" + std::to_string(strings.list.size()) + "\">";
  for (const std::string& s : strings.list) sst += "<si><t xml:space=\"preserve\">" + xml_escape(s) + "</t></si>";
  sst += "</sst>";
  zip.add("xl/sharedStrings.xml", sst);
  return zip.write(path);
}

// ---------------------------------------------------------------------------
// ods

namespace {

// Paragraph content with white space written the format's way: a run of
// spaces as one literal space and <text:s/> for the rest (all of it as
// <text:s/> at the start or after a tab or line break, where a literal one
// would be dropped), tabs as <text:tab/> and line feeds as
// <text:line-break/>.
std::string ods_paragraph(const std::string& text) {
  // For "  Total  " the leading run becomes a text:s with a count of 2, while the trailing run
  // becomes one literal space and a text:s with a count of 1. `after_break` starts as true so that
  // the beginning of the text is treated like the place after a tab.
  std::string out;
  size_t i = 0;
  bool after_break = true;
  while (i < text.size()) {
    if (text[i] == ' ') {
      // The whole run is taken at once, so the next character can't be a space and `after_break`
      // can be cleared whichever form was written.
      size_t j = i;
      while (j < text.size() && text[j] == ' ') ++j;
      const size_t run = j - i;
      if (after_break) {
        out += "<text:s text:c=\"" + std::to_string(run) + "\"/>";
      } else {
        out += ' ';
        if (run > 1) out += "<text:s text:c=\"" + std::to_string(run - 1) + "\"/>";
      }
      i = j;
      after_break = false;
    } else if (text[i] == '\t' || text[i] == '\n') {
      out += text[i++] == '\t' ? "<text:tab/>" : "<text:line-break/>";
      after_break = true;
    } else {
      std::string one(1, text[i++]);
      out += xml_escape(one);
      after_break = false;
    }
  }
  return "<text:p>" + out + "</text:p>";
}

// A cell carries its value twice: typed in the office attributes, and as display text in the
// paragraph. Position is not written, since write_ods expresses it through the order of cells and
// repeat counts.
std::string ods_cell(const SheetCellSpec& c) {
  switch (c.kind) {
    case SheetCellSpec::SharedText:
    case SheetCellSpec::InlineText:
      return "<table:table-cell office:value-type=\"string\" calcext:value-type=\"string\">" + ods_paragraph(c.text) +
             "</table:table-cell>";
    case SheetCellSpec::Number:
      return "<table:table-cell office:value-type=\"float\" office:value=\"" + number_text(c.number) +
             "\" calcext:value-type=\"float\"><text:p>" + number_text(c.number) + "</text:p></table:table-cell>";
    case SheetCellSpec::Bool:
      return std::string("<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"") +
             (c.flag ? "true" : "false") + "\" calcext:value-type=\"boolean\"><text:p>" +
             (c.flag ? "TRUE" : "FALSE") + "</text:p></table:table-cell>";
    case SheetCellSpec::Error:
      // An error is typed as a string with an empty value, and its text stands in the paragraph.
      // The formula is 1/0 whatever the cell's text or code says.
      return "<table:table-cell table:formula=\"of:=1/0\" office:value-type=\"string\" office:string-value=\"\" "
             "calcext:value-type=\"error\"><text:p>" + xml_escape(c.text) + "</text:p></table:table-cell>";
    case SheetCellSpec::Date:
    case SheetCellSpec::DateTime:
      // The date comes from the ISO text and c.number is not used. The text goes in unescaped, so
      // it must hold no XML special characters; the same goes for times.
      return "<table:table-cell office:value-type=\"date\" office:date-value=\"" + c.text +
             "\" calcext:value-type=\"date\"><text:p>" + c.text + "</text:p></table:table-cell>";
    case SheetCellSpec::Time:
      return "<table:table-cell office:value-type=\"time\" office:time-value=\"" + c.text +
             "\" calcext:value-type=\"time\"><text:p>" + c.text + "</text:p></table:table-cell>";
    case SheetCellSpec::FormulaNumber:
      return "<table:table-cell table:formula=\"of:=" + number_text(c.number) +
             "*1\" office:value-type=\"float\" office:value=\"" + number_text(c.number) +
             "\" calcext:value-type=\"float\"><text:p>" + number_text(c.number) + "</text:p></table:table-cell>";
    case SheetCellSpec::FormulaText:
      // The formula is a quoted constant inside an attribute, so its own quotes are written as
      // entities.
      return "<table:table-cell table:formula=\"of:=&quot;" + xml_escape(c.text) +
             "&quot;\" office:value-type=\"string\" office:string-value=\"" + xml_escape(c.text) +
             "\" calcext:value-type=\"string\">" + ods_paragraph(c.text) + "</table:table-cell>";
    case SheetCellSpec::Blank:
      // The name must match the style that write_ods declares in its automatic styles. A
      // background colour gives the cell formatting without a value.
      return "<table:table-cell table:style-name=\"ce1\"/>";
  }
  return {};
}

}  // namespace

Result<void, std::string> write_ods(const std::string& path, const WorkbookSpec& book) {
  ZipWriter zip;
  // The OpenDocument package format wants this entry first and uncompressed, so that the file type
  // can be recognized from the leading bytes. Keep it ahead of the other parts.
  zip.add("mimetype", "application/vnd.oasis.opendocument.spreadsheet", /*stored=*/true);
  zip.add("META-INF/manifest.xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
          "manifest:version=\"1.2\">"
          "<manifest:file-entry manifest:full-path=\"/\" manifest:version=\"1.2\" "
          "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
          "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
          "</manifest:manifest>");
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
      "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
      "xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\" "
      "xmlns:calcext=\"urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0\" "
      "office:version=\"1.2\">"
      "<office:automatic-styles><style:style style:name=\"ce1\" style:family=\"table-cell\">"
      "<style:table-cell-properties fo:background-color=\"#ffff00\"/></style:style></office:automatic-styles>"
      "<office:body><office:spreadsheet>";
  for (const SheetSpec& sheet : book.sheets) {
    xml += "<table:table table:name=\"" + xml_escape(sheet.name) + "\">"
           "<table:table-column table:number-columns-repeated=\"1024\"/>";
    // The first row not yet written. Rows carry no number in this format, so gaps must be filled:
    // a first cell at C3 needs two empty rows and then two empty cells. An empty sheet keeps 0
    // here and becomes one filler row repeated over the full height.
    uint32_t next_row = 0;
    const auto& cells = sheet.cells;
    for (size_t k = 0; k < cells.size();) {
      const uint32_t row = cells[k].row;
      if (row > next_row) {
        xml += "<table:table-row table:number-rows-repeated=\"" + std::to_string(row - next_row) +
               "\"><table:table-cell table:number-columns-repeated=\"1024\"/></table:table-row>";
      }
      xml += "<table:table-row>";
      uint32_t next_col = 0;
      for (; k < cells.size() && cells[k].row == row; ++k) {
        const SheetCellSpec& c = cells[k];
        // Cells must ascend by column within a row; a cell listed too late would land to the right
        // of its place, as there is no reference to correct it.
        if (c.col > next_col) {
          xml += "<table:table-cell table:number-columns-repeated=\"" + std::to_string(c.col - next_col) + "\"/>";
        }
        xml += ods_cell(c);
        next_col = c.col + 1;
      }
      // Fills the row up to the 1024 columns declared above. After Z99 next_col is 26, which
      // leaves 998. The count stays positive only while the last cell lies before the 1024th
      // column.
      xml += "<table:table-cell table:number-columns-repeated=\"" + std::to_string(1024 - next_col) +
             "\"/></table:table-row>";
      next_row = row + 1;
    }
    // The rest of the sheet, as office suites write it.
    xml += "<table:table-row table:number-rows-repeated=\"" + std::to_string(1048576 - next_row) +
           "\"><table:table-cell table:number-columns-repeated=\"1024\"/></table:table-row>";
    xml += "</table:table>";
  }
  xml += "</office:spreadsheet></office:body></office:document-content>";
  zip.add("content.xml", xml);
  return zip.write(path);
}

// ---------------------------------------------------------------------------
// xlsb

namespace {

// Assembles one binary record at a time: begin() sets the type and empties the body, the field
// methods append to it, and end() appends type, size and body to the output. The body is buffered
// because its size comes before it. One writer can be reused for many records, but a record
// without end() is lost at the next begin().
class RecordWriter {
 public:
  RecordWriter& begin(uint32_t type) {
    body_.clear();
    type_ = type;
    return *this;
  }
  RecordWriter& u8(uint8_t v) {
    body_ += static_cast<char>(v);
    return *this;
  }
  RecordWriter& u16(uint16_t v) {
    // The low byte goes first through shifts, so the output doesn't depend on the byte order of
    // the machine.
    for (int i = 0; i < 2; ++i) body_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  RecordWriter& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) body_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  RecordWriter& f64(double d) {
    uint64_t bits;
    // memcpy takes the bit pattern of the double without converting its value; the bytes then go
    // out low first, like the integers.
    std::memcpy(&bits, &d, 8);
    for (int i = 0; i < 8; ++i) body_ += static_cast<char>((bits >> (8 * i)) & 0xFF);
    return *this;
  }
  // UTF-8 (ASCII and two-byte forms suffice for the tests) to UTF-16.
  static std::vector<uint16_t> utf16(const std::string& s) {
    // Each sequence becomes one unit: C3 BC gives 3 << 6 | 0x3C = 0x00FC, and E2 80 93 gives
    // 0x2013. The input must be complete UTF-8 sequences of at most three bytes, because the lead
    // byte alone decides how far to read and no surrogate pairs are made.
    std::vector<uint16_t> out;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      uint32_t cp;
      if (c < 0x80) {
        cp = c;
        i += 1;
      } else if ((c >> 5) == 6) {
        cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
        i += 2;
      } else {
        cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        i += 3;
      }
      out.push_back(static_cast<uint16_t>(cp));
    }
    return out;
  }
  // The length prefix counts UTF-16 units, not bytes, so the two-byte character C3 9F counts as
  // one.
  RecordWriter& wide(const std::string& s) {
    auto units = utf16(s);
    u32(static_cast<uint32_t>(units.size()));
    for (uint16_t u : units) u16(u);
    return *this;
  }
  RecordWriter& raw(const std::string& bytes) {
    body_ += bytes;
    return *this;
  }
  void end(std::string& out) const {
    // Types below 128 take one byte and others two, with the low seven bits first and the high bit
    // set on the first byte: 615 becomes E7 04. The second byte must stay below 128, so types go
    // up to 16383.
    if (type_ < 0x80) {
      out += static_cast<char>(type_);
    } else {
      out += static_cast<char>((type_ & 0x7F) | 0x80);
      out += static_cast<char>(type_ >> 7);
    }
    uint32_t size = static_cast<uint32_t>(body_.size());
    // The size uses the same seven-bit groups, with the high bit set while more follow: 300
    // becomes AC 02. The loop runs at least once, so an empty body still writes its zero size.
    do {
      uint8_t b = size & 0x7F;
      size >>= 7;
      if (size) b |= 0x80;
      out += static_cast<char>(b);
    } while (size);
    out += body_;
  }

 private:
  uint32_t type_ = 0;
  std::string body_;
};

// For records that are markers without fields: the output is the type and a zero size.
void record(std::string& out, uint32_t type) { RecordWriter().begin(type).end(out); }

// An RK number when the value fits one exactly, for the record form that
// stores one.
bool as_rk(double v, uint32_t& rk) {
  // The value takes the upper 30 bits as a signed integer, hence the limits at 2^29, and the low
  // two bits tell the form, 2 meaning an integer. So 42 becomes 42 * 4 + 2 = 170.
  if (std::floor(v) == v && v >= -(1 << 29) && v < (1 << 29)) {
    rk = (static_cast<uint32_t>(static_cast<int32_t>(v)) << 2) | 2u;
    return true;
  }
  const double hundred = v * 100;
  // Form 3 is an integer to be divided by 100: 12.5 is held as 1250, giving 1250 * 4 + 3 = 5003.
  // Dividing back and comparing rejects values whose product merely rounds to a whole number.
  if (std::floor(hundred) == hundred && hundred >= -(1 << 29) && hundred < (1 << 29) &&
      static_cast<double>(static_cast<int32_t>(hundred)) / 100 == v) {
    rk = (static_cast<uint32_t>(static_cast<int32_t>(hundred)) << 2) | 3u;
    return true;
  }
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  if ((bits & 0xFFFFFFFFull) == 0) {
    rk = static_cast<uint32_t>(bits >> 32) & 0xFFFFFFFCu;
    return true;
  }
  return false;
}

// A tiny parsed formula: one constant token.
std::string formula_tokens(const SheetCellSpec& c) {
  // The result is the token length in four bytes, the token and four zero bytes. For the text
  // "end" the token is 1 + 2 + 3 * 2 = 9 bytes, so 17 in all. The constant equals the cached value
  // that write_xlsb puts before it.
  std::string t;
  auto put16 = [&](uint16_t v) {
    t += static_cast<char>(v & 0xFF);
    t += static_cast<char>(v >> 8);
  };
  if (c.kind == SheetCellSpec::FormulaText) {
    t += static_cast<char>(0x17);  // a string constant
    auto units = RecordWriter::utf16(c.text);
    // The length field has 16 bits here, unlike the 32 bits of wide(), which limits the text to
    // 65535 units.
    put16(static_cast<uint16_t>(units.size()));
    for (uint16_t u : units) put16(u);
  } else {
    t += static_cast<char>(0x1F);  // a number constant
    uint64_t bits;
    std::memcpy(&bits, &c.number, 8);
    for (int i = 0; i < 8; ++i) t += static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  std::string out;
  const uint32_t n = static_cast<uint32_t>(t.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out += t;
  out += std::string(4, '\0');  // no extra formula data
  return out;
}

}  // namespace

Result<void, std::string> write_xlsb(const std::string& path, const WorkbookSpec& book) {
  const OfficePackage package{"bin",
                              "application/vnd.ms-excel.sheet.binary.macroEnabled.main",
                              "application/vnd.ms-excel.styles",
                              "application/vnd.ms-excel.sharedStrings",
                              "application/vnd.ms-excel.worksheet",
                              "sharedStrings.bin"};
  ZipWriter zip;
  const size_t n = book.sheets.size();
  add_package_head(zip, package, n);

  // One writer serves the whole function. That works because each chain below starts with begin()
  // and finishes with end() before the next one starts.
  RecordWriter w;
  std::string workbook;
  record(workbook, 131);  // begin book
  w.begin(153).u32(book.date1904 ? 1u : 0u).u32(0).wide("").end(workbook);
  record(workbook, 143);  // begin sheet list
  for (size_t i = 0; i < n; ++i) {
    const std::string id = std::to_string(i + 1);
    // The sheet number and relationship id follow the same numbering as in add_workbook_part. The
    // name needs no escaping in a binary record.
    w.begin(156).u32(0).u32(static_cast<uint32_t>(i + 1)).wide("rId" + id).wide(book.sheets[i].name).end(workbook);
  }
  record(workbook, 144);  // end sheet list
  record(workbook, 132);  // end book
  add_workbook_part(zip, package, n, std::move(workbook));

  std::string styles;
  record(styles, 278);                                              // begin style sheet
  w.begin(615).u32(1).end(styles);                                  // begin formats
  w.begin(44).u16(164).wide("yyyy\\-mm\\-dd\\ hh:mm:ss").end(styles);  // custom format 164
  record(styles, 616);                                              // end formats
  w.begin(626).u32(1).end(styles);  // begin cell style formats
  w.begin(47).u16(0xFFFF).u16(0).u16(0).u16(0).u16(0).u8(0).u8(0).u16(0).u8(0).u8(0).end(styles);
  record(styles, 627);              // end cell style formats
  // The count must match the number of records that follow, as with the two lists above; this one
  // announces the four formats of the loop.
  w.begin(617).u32(4).end(styles);                                  // begin cell formats
  // The same four number formats in the same order as the cellXfs of write_xlsx, because both
  // writers take their indexes from style_of.
  for (uint16_t fmt_id : {uint16_t{0}, uint16_t{14}, uint16_t{164}, uint16_t{21}}) {
    w.begin(47).u16(0).u16(fmt_id).u16(0).u16(0).u16(0).u8(0).u8(0).u16(0).u8(0).u8(0).end(styles);
  }
  record(styles, 618);  // end cell formats
  record(styles, 279);  // end style sheet
  zip.add("xl/styles.bin", styles);

  SharedStrings strings;
  for (size_t i = 0; i < n; ++i) {
    std::string sheet;
    record(sheet, 129);  // begin sheet
    const auto& cells = book.sheets[i].cells;
    // The minimums start at the largest value and the maximums at zero, so the first cell replaces
    // them. Blank cells count too: Z99 stretches the range of "Data" to rows 2 to 98 and columns 2
    // to 25, well past its last value.
    uint32_t r0 = UINT32_MAX, r1 = 0, c0 = UINT32_MAX, c1 = 0;
    for (const auto& c : cells) {
      r0 = std::min(r0, c.row), r1 = std::max(r1, c.row), c0 = std::min(c0, c.col), c1 = std::max(c1, c.col);
    }
    // With no cells the minimums would keep their huge start values; zeros make the range a single
    // cell at A1.
    if (cells.empty()) r0 = c0 = 0;
    w.begin(148).u32(r0).u32(r1).u32(c0).u32(c1).end(sheet);  // dimension
    record(sheet, 145);                                        // begin sheet data
    for (size_t k = 0; k < cells.size();) {
      const uint32_t row = cells[k].row;
      // Cell records hold no row number, so this header must come before the cells it applies to.
      w.begin(0).u32(row).u32(0).u16(300).u16(0).u8(0).u32(0).end(sheet);  // row header
      // Starting at -2 keeps the first cell of a row in the full form. With -1, a cell in column 0
      // would look like the neighbour of a previous cell and lose its column.
      int64_t prev_col = -2;
      for (; k < cells.size() && cells[k].row == row; ++k) {
        const SheetCellSpec& c = cells[k];
        // The short form leaves out the column, which then follows from the cell before. In the
        // row of C7 and E7 the gap at D7 forces the full form for E7. Formula cells have no short
        // type here, so they are kept out.
        const bool short_form = book.short_records && c.col == prev_col + 1 &&
                                c.kind != SheetCellSpec::FormulaNumber && c.kind != SheetCellSpec::FormulaText;
        prev_col = c.col;
        const uint32_t style = static_cast<uint32_t>(style_of(c));
        // Starts a cell record with the fields common to all kinds and returns the writer, so that
        // the caller appends the value and ends the record.
        auto head = [&](uint32_t full_type, uint32_t short_type) -> RecordWriter& {
          if (short_form) return w.begin(short_type).u32(style);
          return w.begin(full_type).u32(c.col).u32(style);
        };
        switch (c.kind) {
          case SheetCellSpec::SharedText:
            head(7, 18).u32(static_cast<uint32_t>(strings.add(c.text))).end(sheet);
            break;
          case SheetCellSpec::InlineText:
            head(6, 17).wide(c.text).end(sheet);
            break;
          case SheetCellSpec::Number:
          case SheetCellSpec::Date:
          case SheetCellSpec::DateTime:
          case SheetCellSpec::Time: {
            uint32_t rk;
            // 12.5 or a date serial such as 45322 takes the four-byte form, while a number that
            // as_rk refuses, such as 1e-7, is written as a full double.
            if (as_rk(c.number, rk)) {
              head(2, 13).u32(rk).end(sheet);
            } else {
              head(5, 16).f64(c.number).end(sheet);
            }
            break;
          }
          case SheetCellSpec::Bool:
            head(4, 15).u8(c.flag ? 1 : 0).end(sheet);
            break;
          case SheetCellSpec::Error:
            // Only the code is stored, so c.text has no effect on this format.
            head(3, 14).u8(c.code).end(sheet);
            break;
          case SheetCellSpec::FormulaNumber:
            // The two types are equal because short_form is false for formulas. The cached result
            // comes first, and the formula that yields it follows.
            head(9, 9).f64(c.number).u16(0).raw(formula_tokens(c)).end(sheet);
            break;
          case SheetCellSpec::FormulaText:
            head(8, 8).wide(c.text).u16(0).raw(formula_tokens(c)).end(sheet);
            break;
          case SheetCellSpec::Blank:
            head(1, 12).end(sheet);
            break;
        }
      }
    }
    record(sheet, 146);  // end sheet data
    record(sheet, 130);  // end sheet
    zip.add("xl/worksheets/sheet" + std::to_string(i + 1) + ".bin", sheet);
  }

  std::string sst;
  // Written after the sheets for the same reason as in write_xlsx: the counts are final only now.
  w.begin(159).u32(static_cast<uint32_t>(strings.total)).u32(static_cast<uint32_t>(strings.list.size())).end(sst);
  // A string's position among these records is the index its cells hold, so they must stay in list
  // order.
  for (const std::string& s : strings.list) w.begin(19).u8(0).wide(s).end(sst);
  record(sst, 160);
  zip.add("xl/sharedStrings.bin", sst);
  return zip.write(path);
}

}  // namespace vs::test
