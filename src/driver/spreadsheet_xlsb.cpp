// The binary workbook reader (xlsb): a zip package like xlsx whose
// workbook, styles, shared strings and sheets are streams of BIFF12
// records instead of XML.
#include <cstring>
#include <map>

#include "base/format.h"
#include "base/unicode.h"
#include "driver/spreadsheet.h"

namespace vs::driver::sheet_io {

namespace {

// Record types used here.
enum : uint32_t {
  // The numbering is relied on: read_part() tells full cells from short ones by comparing ranges,
  // so 1 to 11 must stay the forms with a column and 12 to 18 the forms without. The two
  // rich-string types lie outside both ranges and are tested by name.
  kRowHdr = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellSt = 6,
  kCellIsst = 7,
  kFmlaString = 8,
  kFmlaNum = 9,
  kFmlaBool = 10,
  kFmlaError = 11,
  // The short forms carry no column: they sit in the column after the
  // previous cell of the row.
  kShortBlank = 12,
  kShortRk = 13,
  kShortError = 14,
  kShortBool = 15,
  kShortReal = 16,
  kShortSt = 17,
  kShortIsst = 18,
  kSstItem = 19,
  kFmt = 44,
  kCellXf = 47,
  kShortRString = 61,
  kCellRString = 62,
  kWbProp = 153,
  kBundleSh = 156,
  kBeginCellXfs = 617,
  kEndCellXfs = 618,
};

// A view of one record: data points into the string the stream walks, not at a copy, so it is
// valid only while that string lives unchanged.
struct Record {
  uint32_t type = 0;
  const unsigned char* data = nullptr;
  size_t size = 0;
};

// Walks the records of one part: a type of one or two bytes and a size of
// one to four bytes, seven bits each, the high bit marking a further byte.
class RecordStream {
 public:
  // The bytes are kept by reference and must outlive the stream; the part name is copied and
  // serves only the error text.
  RecordStream(const std::string& bytes, std::string part) : bytes_(bytes), part_(std::move(part)) {}

  // False at the end of the part; an error when a record is cut off.
  Result<bool, std::string> next(Record& record) {
    // Running out of bytes here, on a record boundary, is the normal end; running out at a later
    // check in this method is an error.
    if (pos_ >= bytes_.size()) return false;
    uint32_t type = 0;
    for (int i = 0; i < 2; ++i) {
      if (pos_ >= bytes_.size()) return truncated();
      const unsigned char b = static_cast<unsigned char>(bytes_[pos_++]);
      // The low seven bits come first. The bytes E9 04 give 0x69 + (4 << 7) = 105 + 512 = 617,
      // which is kBeginCellXfs.
      type |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    uint64_t size = 0;
    // Four bytes of seven bits cap a size at 268,435,455.
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= bytes_.size()) return truncated();
      const unsigned char b = static_cast<unsigned char>(bytes_[pos_++]);
      size |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    // Comparing with what is left, rather than adding size to pos_, cannot wrap, since pos_ never
    // exceeds the length here.
    if (size > bytes_.size() - pos_) return truncated();
    record.type = type;
    record.data = reinterpret_cast<const unsigned char*>(bytes_.data()) + pos_;
    record.size = static_cast<size_t>(size);
    pos_ += static_cast<size_t>(size);
    return true;
  }

 private:
  Result<bool, std::string> truncated() const {
    return err(fmt("part '{}' ends inside a record", {lossy_utf8(part_)}));
  }
  const std::string& bytes_;
  std::string part_;
  size_t pos_ = 0;
};

// Reads the fields of one record body; any read past its end marks it
// malformed.
class Body {
 public:
  explicit Body(const Record& r) : data_(r.data), size_(r.size) {}
  // Failure is sticky: after one read past the end, later reads give zero or nothing. Callers can
  // therefore read several fields in a row and test ok() once, but must do so before trusting any
  // value.
  bool ok() const { return ok_; }
  uint8_t u8() { return need(1) ? data_[pos_++] : 0; }
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    // Assembles the little-endian value from its top byte down, so the result doesn't depend on
    // the host's byte order: 01 02 00 00 gives 0x0201, or 513.
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + i];
    pos_ += 4;
    return v;
  }
  double f64() {
    if (!need(8)) return 0;
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | data_[pos_ + i];
    pos_ += 8;
    double v;
    // Copying the bits turns the integer into a double without breaking the aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // A character count (4 bytes) and that many UTF-16 code units; the
  // nullable form uses 0xFFFFFFFF for "no string".
  std::optional<std::string> wide_string(bool nullable = false) {
    // An empty result has two meanings: with ok() false the record was too short, with ok() true
    // the nullable form held no string.
    const uint32_t count = u32();
    if (!ok_) return std::nullopt;
    if (nullable && count == 0xFFFFFFFFu) return std::nullopt;
    // Dividing the remaining bytes avoids overflow in count * 2; with 11 bytes left, at most 5
    // units fit. It also rejects a huge count before any text is converted.
    if (count > (size_ - pos_) / 2) {
      ok_ = false;
      return std::nullopt;
    }
    std::string text = utf16le_to_utf8(data_ + pos_, count);
    pos_ += static_cast<size_t>(count) * 2;
    return text;
  }
  // A RichStr: a flags byte, then the string; runs and phonetics follow
  // and are not part of the value.
  std::optional<std::string> rich_string() {
    // If the flags byte is missing, ok_ is already false and wide_string() returns nothing.
    u8();
    return wide_string();
  }

 private:
  bool need(size_t n) {
    // The subtraction can't go below zero because pos_ moves only past bytes that were checked
    // first.
    if (!ok_ || size_ - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  const unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Always returns an error, so wrapping the call in VS_TRY_VOID makes the calling method return at
// that point.
Result<void, std::string> malformed(const std::string& part, uint32_t type) {
  return err(fmt("part '{}' holds a malformed record of type {}", {lossy_utf8(part), std::to_string(type)}));
}

// open() reads the date system and the sheet list, then has the base load the linked parts.
// read_part() depends on that order: it looks up cells in shared_ and xf_kinds_, which the two
// load overrides fill.
class XlsbWorkbook : public PackageWorkbook {
 public:
  static Result<std::unique_ptr<Workbook>, std::string> open(const std::string& path) {
    auto book = std::unique_ptr<XlsbWorkbook>(new XlsbWorkbook());
    // Has to come first, as pkg_ is dereferenced right after it.
    const std::string workbook_part = VS_TRY(book->open_package(path, "xl/workbook.bin"));
    const ZipPackage& pkg = *book->pkg_;
    const auto rels = VS_TRY(read_relationships(pkg, workbook_part));

    const std::string bytes = VS_TRY(pkg.read(workbook_part));
    RecordStream stream(bytes, workbook_part);
    Record rec;
    while (VS_TRY(stream.next(rec))) {
      Body body(rec);
      if (rec.type == kWbProp) {
        book->date1904_ = (body.u32() & 1u) != 0;
      } else if (rec.type == kBundleSh) {
        // The two unused fields are still read, to move the position on to the relationship id.
        body.u32();  // visibility
        body.u32();  // tab id
        auto rel_id = body.wide_string(/*nullable=*/true);
        auto name = body.wide_string();
        if (!body.ok()) VS_TRY_VOID(malformed(workbook_part, rec.type));
        book->add_sheet(name.value_or(std::string()), rel_id, rels);
      }
    }

    VS_TRY_VOID(book->load_linked_parts(rels));
    return std::unique_ptr<Workbook>(std::move(book));
  }

 private:
  XlsbWorkbook() = default;

  Result<void, std::string> load_shared_strings(const std::string& part, const std::string& bytes) override {
    RecordStream stream(bytes, part);
    Record rec;
    while (VS_TRY(stream.next(rec))) {
      if (rec.type != kSstItem) continue;
      Body body(rec);
      auto text = body.rich_string();
      if (!body.ok()) VS_TRY_VOID(malformed(part, rec.type));
      // Cells refer to strings by position, so an item without text still takes a slot.
      shared_.push_back(text.value_or(std::string()));
    }
    return {};
  }

  Result<void, std::string> load_styles(const std::string& part, const std::string& bytes) override {
    RecordStream stream(bytes, part);
    Record rec;
    std::map<uint32_t, NumberKind> custom;
    // Format ids are collected in record order and classified after the loop, so a custom format
    // counts wherever in the part it is defined.
    std::vector<uint16_t> xf_formats;
    bool in_cell_xfs = false;
    while (VS_TRY(stream.next(rec))) {
      Body body(rec);
      if (rec.type == kFmt) {
        const uint16_t id = body.u16();
        auto code = body.wide_string();
        if (!body.ok()) VS_TRY_VOID(malformed(part, rec.type));
        custom[id] = classify_format_code(code.value_or(std::string()));
      } else if (rec.type == kBeginCellXfs) {
        in_cell_xfs = true;
      } else if (rec.type == kEndCellXfs) {
        in_cell_xfs = false;
      } else if (rec.type == kCellXf && in_cell_xfs) {
        body.u16();  // parent style
        xf_formats.push_back(body.u16());
      }
    }
    for (uint16_t id : xf_formats) xf_kinds_.push_back(classify_format(custom, id));
    return {};
  }

  // A style number beyond the loaded ones falls back to a plain number instead of failing the
  // sheet.
  NumberKind kind_of_style(uint32_t style) const {
    return style < xf_kinds_.size() ? xf_kinds_[style] : NumberKind::Number;
  }

  Result<UsedRange, std::string> read_part(const std::string& part, const std::string& bytes) override {
    RecordStream stream(bytes, part);
    SheetCells cells;
    Record rec;
    uint64_t row = 0;
    uint64_t col = 0;  // the column of the previous cell in the row
    bool have_col = false;
    while (VS_TRY(stream.next(rec))) {
      if (rec.type == kRowHdr) {
        Body body(rec);
        row = body.u32();
        if (!body.ok()) VS_TRY_VOID(malformed(part, rec.type));
        // Makes a short cell that opens the row land in column 0 rather than continue the previous
        // row.
        have_col = false;
        continue;
      }
      // The row header's type, 0, would pass this test too, but it has been handled above.
      const bool full = rec.type <= kFmlaError || rec.type == kCellRString;
      const bool short_form = (rec.type >= kShortBlank && rec.type <= kShortIsst) || rec.type == kShortRString;
      if (!full && !short_form) continue;

      Body body(rec);
      if (full) {
        col = body.u32();
      } else {
        // After a full cell in column 4, two short cells land in columns 5 and 6. Blank cells
        // count as well, since col moves before the type is looked at.
        col = have_col ? col + 1 : 0;
      }
      have_col = true;
      // The style takes the low 24 bits; the top byte is dropped, so 0x01000005 means style 5.
      const uint32_t style = body.u32() & 0xFFFFFFu;
      std::optional<std::string> text;
      switch (rec.type) {
        case kCellBlank:
        case kShortBlank:
          break;
        case kCellRk:
        case kShortRk:
          text = render_number(decode_rk(body.u32()), kind_of_style(style), date1904_);
          break;
        case kCellError:
        case kShortError:
        case kFmlaError:
          text = error_code_text(body.u8());
          break;
        case kCellBool:
        case kShortBool:
        case kFmlaBool:
          text = body.u8() ? "true" : "false";
          break;
        case kCellReal:
        case kShortReal:
        case kFmlaNum:
          text = render_number(body.f64(), kind_of_style(style), date1904_);
          break;
        case kCellSt:
        case kShortSt:
        case kFmlaString:
          text = body.wide_string();
          break;
        case kCellRString:
        case kShortRString:
          text = body.rich_string();
          break;
        case kCellIsst:
        case kShortIsst: {
          const uint32_t index = body.u32();
          // A failed read returns 0, so ok() is tested first; otherwise a cut-off record could be
          // reported as a bad index or take the first string.
          if (body.ok() && index >= shared_.size()) {
            return err(fmt("a cell refers to shared string {} of {}",
                           {std::to_string(index), std::to_string(shared_.size())}));
          }
          if (body.ok()) text = shared_[index];
          break;
        }
        default:
          break;
      }
      // One test covers column, style and value. It must precede add(), because a failed read may
      // have left a believable "false" or zero in text.
      if (!body.ok()) VS_TRY_VOID(malformed(part, rec.type));
      // Blank cells leave text empty and are not stored.
      if (text) VS_TRY_VOID(cells.add(row, col, std::move(*text)));
    }
    return std::move(cells).finish();
  }

};

}  // namespace

Result<std::unique_ptr<Workbook>, std::string> open_xlsb(const std::string& path) {
  return XlsbWorkbook::open(path);
}

}  // namespace vs::driver::sheet_io
