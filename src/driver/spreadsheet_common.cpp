// Shared pieces of the workbook readers: the used-range builder, number
// and date rendering, error codes, RK numbers, UTF-16 and zip packages.
#include <zip.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/format.h"
#include "base/fs.h"
#include "base/number.h"
#include "base/unicode.h"
#include "driver/spreadsheet.h"

namespace vs::driver::sheet_io {

// ---------------------------------------------------------------------------
// Used range

Result<void, std::string> SheetCells::add(uint64_t row, uint64_t col, std::string text) {
  if (entries_.size() >= kMaxCells) {
    return err(fmt("the sheet holds more than {} cells", {std::to_string(kMaxCells)}));
  }
  // Written as a subtraction so that a huge text size cannot wrap the sum. The difference cannot
  // wrap either, because text_bytes_ is raised only after this check and so stays at or below
  // kMaxTextBytes.
  if (text.size() > kMaxTextBytes - text_bytes_) {
    return err(fmt("the sheet holds more than {} bytes of text", {std::to_string(kMaxTextBytes)}));
  }
  text_bytes_ += text.size();
  entries_.push_back(Entry{row, col, std::move(text)});
  return {};
}

// Turns the sparse entries into a dense grid in two passes: one finds the bounds, the other moves
// the texts into place. Cells at (5,2) and (7,4) give 3 rows by 3 columns, with the first text in
// cells[0][0]. Entries may come in any order, and a later one for the same cell overwrites the
// earlier. Without entries the result is a default UsedRange.
Result<UsedRange, std::string> SheetCells::finish() && {
  UsedRange range;
  if (entries_.empty()) return range;
  range.first_row = range.last_row = entries_.front().row;
  range.first_col = range.last_col = entries_.front().col;
  for (const Entry& e : entries_) {
    range.first_row = std::min(range.first_row, e.row);
    range.last_row = std::max(range.last_row, e.row);
    range.first_col = std::min(range.first_col, e.col);
    range.last_col = std::max(range.last_col, e.col);
  }
  const uint64_t rows = range.last_row - range.first_row + 1;
  const uint64_t cols = range.last_col - range.first_col + 1;
  // The grid is dense, so its area counts: two cells at (0,0) and (999,999) need 1000000 strings.
  // A side of 0 means that the + 1 above wrapped. Both sides are bounded before they are
  // multiplied, and all of this must precede the assign, which allocates the whole area.
  if (rows == 0 || cols == 0 || rows > kMaxCells || cols > kMaxCells || rows * cols > kMaxCells) {
    return err(fmt("the used range spans {} rows and {} columns, more than {} cells",
                   {std::to_string(rows), std::to_string(cols), std::to_string(kMaxCells)}));
  }
  if (rows > kMaxRows || cols > kMaxCols) {
    return err(fmt("the used range spans {} rows and {} columns, more than a sheet has ({} rows, {} columns)",
                   {std::to_string(rows), std::to_string(cols), std::to_string(kMaxRows), std::to_string(kMaxCols)}));
  }
  range.cells.assign(rows, std::vector<std::string>(cols));
  for (Entry& e : entries_) {
    range.cells[e.row - range.first_row][e.col - range.first_col] = std::move(e.text);
  }
  entries_.clear();
  text_bytes_ = 0;
  return range;
}

// ---------------------------------------------------------------------------
// Number formats

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower_ascii(text[at + i]) != lower_ascii(word[i])) return false;
  }
  return true;
}

}  // namespace

// Notes in one scan which date and time letters occur outside quotes, escapes and brackets, then
// decides from those flags. "yyyy-mm-dd hh:mm" gives DateTime, "mmm yy" gives Date, "mm:ss" gives
// Time and "#,##0.00" gives Number.
NumberKind classify_format_code(std::string_view code) {
  bool y = false, d = false, m = false, h = false, s = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;  // only the first section decides
    if (c == '"') {
      size_t end = code.find('"', i + 1);
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal (or padding)
      continue;
    }
    if (c == '[') {
      size_t end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      // Elapsed-time fields ([h], [mm], [ss]) count as time; colours,
      // conditions and locales ([Red], [>=100], [$-409]) are skipped.
      std::string_view inner = code.substr(i + 1, end - i - 1);
      // Brackets count as elapsed time when they hold nothing but h, m and s; empty ones do not.
      // [mm] sets the h flag rather than m, so its minutes are not mistaken for a month.
      bool elapsed = !inner.empty();
      for (char ch : inner) {
        char l = lower_ascii(ch);
        if (l != 'h' && l != 'm' && l != 's') elapsed = false;
      }
      if (elapsed) h = true;
      i = end;
      continue;
    }
    // The marker is consumed whole, before the switch can see its m. Adding 4 here and 1 in the
    // loop header steps over its five characters.
    if (starts_with_nocase(code, i, "am/pm")) {
      h = true;
      i += 4;
      continue;
    }
    if (starts_with_nocase(code, i, "a/p")) {
      h = true;
      i += 2;
      continue;
    }
    switch (lower_ascii(c)) {
      case 'y': y = true; break;
      case 'd': d = true; break;
      case 'm': m = true; break;
      case 'h': h = true; break;
      case 's': s = true; break;
      default: break;
    }
  }
  const bool time = h || s;
  // The letter m means month or minute. It counts as a month only when there is no hour or second,
  // so "mmm" is a date while "h:mm" is a time.
  const bool date = y || d || (m && !time);
  if (date && time) return NumberKind::DateTime;
  if (date) return NumberKind::Date;
  if (time) return NumberKind::Time;
  return NumberKind::Number;
}

NumberKind classify_builtin_format(uint32_t id) {
  if ((id >= 14 && id <= 17) || (id >= 27 && id <= 31) || (id >= 34 && id <= 36) || (id >= 50 && id <= 58)) {
    return NumberKind::Date;
  }
  if ((id >= 18 && id <= 21) || id == 32 || id == 33 || (id >= 45 && id <= 47)) return NumberKind::Time;
  if (id == 22) return NumberKind::DateTime;
  return NumberKind::Number;
}

// The workbook's own entry wins over the built-in meaning of the same id. An id known to neither
// ends up as Number.
NumberKind classify_format(const std::map<uint32_t, NumberKind>& custom, uint32_t id) {
  auto it = custom.find(id);
  return it != custom.end() ? it->second : classify_builtin_format(id);
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the count so that day 0 is 0000-03-01. With years starting in March the leap day comes
  // last in the year, and the month lengths follow one linear formula.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, giving a year of the 400-year era. For
  // 1970-01-01, z is 719468, era 4, doe 135080, yoe 369 and doy 306; mp is then 10, so the month
  // is January and 1969 becomes 1970.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string two(unsigned v) { return zero_pad(v, 2); }

}  // namespace

// The whole part of a serial number counts days and the fraction is the time of day. In the 1900
// system 44927.5 as DateTime gives 2023-01-01 12:00:00.
std::string render_number(double value, NumberKind kind, bool date1904) {
  // Serial numbers beyond 9999-12-31 (or negative) are shown as numbers.
  if (kind == NumberKind::Number || !std::isfinite(value) || value < 0 || value >= 2958466.0) {
    return format_f64_display(value);
  }
  int64_t day = static_cast<int64_t>(std::floor(value));
  int64_t seconds = std::llround((value - static_cast<double>(day)) * 86400.0);
  // Rounding to whole seconds can reach a full day: 1.999999 leaves 86399.9136 seconds, which
  // rounds to 86400. Carrying it into the day avoids a time of 24:00:00.
  if (seconds >= 86400) {
    ++day;
    seconds -= 86400;
  }
  const std::string time = two(static_cast<unsigned>(seconds / 3600)) + ":" +
                           two(static_cast<unsigned>(seconds / 60 % 60)) + ":" +
                           two(static_cast<unsigned>(seconds % 60));
  if (kind == NumberKind::Time) return time;

  std::string date;
  if (!date1904 && day == 60) {
    date = "1900-02-29";  // the day the 1900 calendar counts but never was
  } else {
    // Day 0 of the 1900 system is 1899-12-31; from day 61 on, the phantom
    // day shifts the origin to 1899-12-30. The 1904 system starts at
    // 1904-01-01 = day 0.
    int64_t epoch_days;  // days from 1970-01-01 to the origin
    if (date1904) {
      epoch_days = -24107;
    } else if (day < 60) {
      epoch_days = -25568;
    } else {
      epoch_days = -25569;
    }
    int64_t y;
    unsigned m, d;
    civil_from_days(epoch_days + day, y, m, d);
    // The range test at the top is made before rounding and fits the 1900 system. A 1904 serial of
    // 2957004 or more, or 2958465.999999 carried into the next day, still lands past 9999-12-31
    // and is shown as a number.
    if (y > 9999) return format_f64_display(value);
    date = zero_pad(static_cast<uint64_t>(y), 4) + "-" + two(m) + "-" + two(d);
  }
  if (kind == NumberKind::Date) return date;
  return date + " " + time;
}

std::string no_such_sheet(const std::vector<std::string>& names) {
  if (names.empty()) return "no such sheet (the workbook has no sheets)";
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ", ";
    list += "'" + name + "'";
  }
  return "no such sheet (the workbook has " + list + ")";
}

std::string error_code_text(uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    default: return "#ERR" + std::to_string(code);
  }
}

// Bit 1 tells a signed 30-bit integer from the top 30 bits of a double, and bit 0 asks for a
// division by 100. The integer 12345 with both flags set is 49383 and decodes to 123.45;
// 0x3FF00000 has neither flag and decodes to 1.0.
double decode_rk(uint32_t rk) {
  double value;
  if (rk & 2u) {
    // The cast to a signed type comes before the shift so that negative integers keep their sign.
    value = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  if (rk & 1u) value /= 100.0;
  return value;
}

// The buffer must hold 2 * units bytes, low byte first. A surrogate pair takes two units and
// becomes one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
std::string utf16le_to_utf8(const unsigned char* data, size_t units) {
  std::string out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    char32_t u = static_cast<char32_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // The bound on i + 1 keeps the look-ahead inside the buffer. A following unit that is no low
    // surrogate is not consumed and gets its own turn in the loop.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char32_t low = static_cast<char32_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, u);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

// ---------------------------------------------------------------------------
// Zip packages

struct ZipPackage::Impl {
  // The archive reads straight from this buffer, so it must neither change nor go away while the
  // archive is open. The destructor body runs before the members are destroyed, which closes the
  // archive first.
  std::string data;
  zip_t* archive = nullptr;
  ~Impl() {
    if (archive) zip_discard(archive);
  }
};

ZipPackage::~ZipPackage() = default;

Result<std::unique_ptr<ZipPackage>, std::string> ZipPackage::open(const std::string& path) {
  std::unique_ptr<ZipPackage> package(new ZipPackage());
  package->impl_ = std::make_unique<Impl>();
  package->impl_->data = VS_TRY(read_file(path, limits::kWorkbook));
  const std::string& data = package->impl_->data;

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return err(std::move(text));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    // A failed open leaves the source with the caller, so it is freed here. After a successful
    // open the archive owns it and zip_discard releases it.
    zip_source_free(source);
    return err(std::move(text));
  }
  zip_error_fini(&error);
  package->impl_->archive = archive;
  return package;
}

namespace {

// An exact match wins over one that differs in case, so two parts whose names differ only in case
// can both be reached. The raw flag compares the stored name bytes without converting them.
zip_int64_t locate(zip_t* archive, const std::string& name) {
  zip_int64_t index = zip_name_locate(archive, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) index = zip_name_locate(archive, name.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
  return index;
}

}  // namespace

bool ZipPackage::has(const std::string& name) const { return locate(impl_->archive, name) >= 0; }

Result<std::string, std::string> ZipPackage::read(const std::string& name) const {
  zip_t* archive = impl_->archive;
  const zip_int64_t index = locate(archive, name);
  if (index < 0) return err(fmt("the package has no part '{}'", {lossy_utf8(name)}));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return err(fmt("reading part '{}': {}", {lossy_utf8(name), zip_strerror(archive)}));
  }
  // The recorded size allows a refusal before any data is unpacked. It may be absent or untrue, so
  // the loop below also counts the bytes it really gets.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxEntryBytes) {
    return err(fmt("part '{}' is too large ({} bytes)", {lossy_utf8(name), std::to_string(st.size)}));
  }
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) return err(fmt("reading part '{}': {}", {lossy_utf8(name), zip_strerror(archive)}));
  std::string out;
  if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<size_t>(st.size));
  char buf[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      return err(fmt("reading part '{}': {}", {lossy_utf8(name), text}));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxEntryBytes) {
      zip_fclose(file);
      return err(fmt("part '{}' is too large", {lossy_utf8(name)}));
    }
  }
  zip_fclose(file);
  return out;
}

// A leading slash means the package root; otherwise the target is relative to the owner's folder,
// so "worksheets/sheet1.xml" in "xl/workbook.xml" gives "xl/worksheets/sheet1.xml". The result has
// no leading slash, which is how zip entries are named.
std::string resolve_part(std::string_view owner_part, std::string_view target) {
  std::string joined;
  if (!target.empty() && target.front() == '/') {
    joined = std::string(target.substr(1));
  } else {
    size_t slash = owner_part.find_last_of('/');
    joined = slash == std::string_view::npos ? std::string(target)
                                             : std::string(owner_part.substr(0, slash + 1)) + std::string(target);
  }
  // Normalise "." and ".." segments and backslashes.
  std::replace(joined.begin(), joined.end(), '\\', '/');
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above the root:
      // "../../a.xml" from "xl/workbook.xml" gives "a.xml".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(std::move(seg));
    }
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace vs::driver::sheet_io

// ---------------------------------------------------------------------------
// XML parts


namespace vs::driver::sheet_io {

Result<void, std::string> parse_xml(pugi::xml_document& doc, const std::string& text,
                                    const std::string& part_name) {
  // load_buffer parses its own copy, so text may be freed while doc lives on. parse_ws_pcdata
  // keeps text nodes made only of blanks; without it a cell holding just spaces would lose its
  // text.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) {
    return err(fmt("part '{}' is not well-formed XML: {} at byte {}",
                   {lossy_utf8(part_name), parsed.description(), std::to_string(parsed.offset)}));
  }
  return {};
}

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && local_name(child) == local) return child;
  }
  return {};
}

// A null result means the attribute is absent, while an empty attribute gives "".
// read_relationships relies on this to skip incomplete entries.
const char* attribute_named(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    size_t colon = name.find(':');
    if (colon != std::string_view::npos) name = name.substr(colon + 1);
    if (name == local) return a.value();
  }
  return nullptr;
}

std::string direct_text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

// Compares only the last path segment of the type, so the same kind matches under different
// namespace URIs. The slash test stops a longer word that merely ends in kind from matching.
bool relationship_is(const PartRelationship& rel, std::string_view kind) {
  std::string_view type = rel.type;
  return type.size() > kind.size() && type.substr(type.size() - kind.size()) == kind &&
         type[type.size() - kind.size() - 1] == '/';
}

// The relationships of "xl/workbook.xml" are looked up in "xl/_rels/workbook.xml.rels"; an empty
// owner stands for the package itself. A part without such a file yields an empty map, not an
// error. If an id occurs twice, the first entry stays.
Result<std::map<std::string, PartRelationship>, std::string> read_relationships(const ZipPackage& pkg,
                                                                               const std::string& owner) {
  std::map<std::string, PartRelationship> rels;
  std::string name;
  if (owner.empty()) {
    name = "_rels/.rels";
  } else {
    const size_t slash = owner.find_last_of('/');
    name = slash == std::string::npos ? "_rels/" + owner + ".rels"
                                      : owner.substr(0, slash + 1) + "_rels/" + owner.substr(slash + 1) + ".rels";
  }
  if (!pkg.has(name)) return rels;
  const std::string text = VS_TRY(pkg.read(name));
  pugi::xml_document doc;
  VS_TRY_VOID(parse_xml(doc, text, name));
  for (pugi::xml_node rel = doc.document_element().first_child(); rel; rel = rel.next_sibling()) {
    if (rel.type() != pugi::node_element || local_name(rel) != "Relationship") continue;
    const char* id = attribute_named(rel, "Id");
    const char* type = attribute_named(rel, "Type");
    const char* target = attribute_named(rel, "Target");
    const char* mode = attribute_named(rel, "TargetMode");
    if (!id || !target || (mode && std::string_view(mode) == "External")) continue;
    rels.emplace(id, PartRelationship{type ? type : "", resolve_part(owner, target)});
  }
  return rels;
}

// The root relationships are asked first, since they may give the workbook part any name. The
// fallback name is tried only when none of them leads to a part that exists.
Result<std::string, std::string> main_part(const ZipPackage& pkg, const std::string& fallback) {
  for (const auto& [id, rel] : VS_TRY(read_relationships(pkg, ""))) {
    if (relationship_is(rel, "officeDocument") && pkg.has(rel.target)) return rel.target;
  }
  if (pkg.has(fallback)) return fallback;
  return err(std::string("the package holds no workbook part"));
}

// ---------------------------------------------------------------------------
// Sheet lists

Result<UsedRange, std::string> ListedWorkbook::read_sheet(std::string_view name) {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return read_index(i);
  }
  return err(no_such_sheet(names_));
}

Result<std::string, std::string> PackageWorkbook::open_package(const std::string& path,
                                                               const std::string& fallback) {
  pkg_ = VS_TRY(ZipPackage::open(path));
  return main_part(*pkg_, fallback);
}

// names_ and parts_ grow together, so one index serves both. A sheet whose relationship is missing
// is still listed, with an empty part, and fails only when read_index is asked for it.
void PackageWorkbook::add_sheet(std::string name, const std::optional<std::string>& rel_id,
                                const Relationships& rels) {
  std::string part;
  if (rel_id) {
    auto it = rels.find(*rel_id);
    if (it != rels.end()) part = it->second.target;
  }
  names_.push_back(std::move(name));
  parts_.push_back(std::move(part));
}

// The map is walked in id order, so styles may be loaded before the shared strings or after them.
// A part that is named but absent is passed over, while one that fails to read or load ends the
// whole call.
Result<void, std::string> PackageWorkbook::load_linked_parts(const Relationships& rels) {
  for (const auto& [id, rel] : rels) {
    const bool strings = relationship_is(rel, "sharedStrings");
    if (!strings && !relationship_is(rel, "styles")) continue;
    if (!pkg_->has(rel.target)) continue;
    const std::string bytes = VS_TRY(pkg_->read(rel.target));
    if (strings) {
      VS_TRY_VOID(load_shared_strings(rel.target, bytes));
    } else {
      VS_TRY_VOID(load_styles(rel.target, bytes));
    }
  }
  return {};
}

Result<UsedRange, std::string> PackageWorkbook::read_index(size_t index) {
  const std::string& part = parts_[index];
  if (part.empty() || !pkg_->has(part)) {
    return err(fmt("the workbook names no readable part for sheet '{}'", {names_[index]}));
  }
  const std::string bytes = VS_TRY(pkg_->read(part));
  return read_part(part, bytes);
}

}  // namespace vs::driver::sheet_io
