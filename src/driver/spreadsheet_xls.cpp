// The legacy binary workbook reader (xls, xla). FreeXL reads the cells;
// a scan of our own over the same BIFF records supplies what FreeXL does
// not report: it returns booleans and error cells as the integers 1 and 0
// and leaves formula cells empty, so BOOLERR and FORMULA records are read
// here and replace FreeXL's value at their position.
#include <fcntl.h>
#include <freexl.h>
#include <iconv.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/format.h"
#include "base/fs.h"
#include "base/number.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "driver/spreadsheet.h"

namespace vs::driver::sheet_io {

namespace {

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// ---------------------------------------------------------------------------
// The compound file container: a small FAT file system inside the file.

constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;

class CompoundFile {
 public:
  explicit CompoundFile(const std::string& bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  // The named stream ("Workbook", else "Book"), or a message.
  Result<std::string, std::string> workbook_stream() {
    static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (size_ < 512 || std::memcmp(data_, kSignature, 8) != 0) return bad("not a compound document");
    const uint16_t major = le16(data_ + 26);
    const uint16_t sector_shift = le16(data_ + 30);
    const uint16_t mini_shift = le16(data_ + 32);
    if ((sector_shift != 9 && sector_shift != 12) || mini_shift != 6) return bad("unknown sector size");
    sector_size_ = size_t{1} << sector_shift;
    const uint32_t fat_count = le32(data_ + 44);
    const uint32_t dir_start = le32(data_ + 48);
    const uint32_t mini_cutoff = le32(data_ + 56);
    const uint32_t minifat_start = le32(data_ + 60);
    uint32_t difat_next = le32(data_ + 68);
    uint32_t difat_count = le32(data_ + 72);
    // Each table sector is a sector of the file, and no chain is longer
    // than the file: larger counts (or a DIFAT chain that loops) would grow
    // the tables and streams without bound.
    sectors_ = size_ / sector_size_ - 1;
    if (fat_count > sectors_ || difat_count > sectors_) return bad("damaged sector table");

    // The FAT sectors are listed in the header, then in DIFAT sectors.
    std::vector<uint32_t> fat_sectors;
    for (int i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(le32(data_ + 76 + 4 * i));
    const size_t per_difat = sector_size_ / 4 - 1;
    while (fat_sectors.size() < fat_count && difat_count-- > 0) {
      const unsigned char* sector = sector_at(difat_next);
      if (!sector) return bad("damaged sector table");
      for (size_t i = 0; i < per_difat && fat_sectors.size() < fat_count; ++i) {
        fat_sectors.push_back(le32(sector + 4 * i));
      }
      difat_next = le32(sector + 4 * per_difat);
    }
    for (uint32_t s : fat_sectors) {
      const unsigned char* sector = sector_at(s);
      if (!sector) return bad("damaged sector table");
      for (size_t i = 0; i < sector_size_ / 4; ++i) fat_.push_back(le32(sector + 4 * i));
    }

    const std::string directory = VS_TRY(chain(dir_start, UINT64_MAX));
    const unsigned char* dir = reinterpret_cast<const unsigned char*>(directory.data());
    const size_t entries = directory.size() / 128;
    if (entries == 0) return bad("no directory");

    // Entry 0 is the root; its stream holds the small streams.
    const unsigned char* root = dir;
    auto entry_size = [&](const unsigned char* e) -> uint64_t {
      uint64_t low = le32(e + 120);
      return major == 3 ? low : low | (static_cast<uint64_t>(le32(e + 124)) << 32);
    };
    const unsigned char* found = nullptr;
    for (const char* wanted : {"Workbook", "Book"}) {
      for (size_t i = 1; i < entries && !found; ++i) {
        const unsigned char* e = dir + 128 * i;
        if (e[66] != 2) continue;  // not a stream
        const uint16_t name_bytes = le16(e + 64);
        if (name_bytes < 2 || name_bytes > 64) continue;
        const std::string name = utf16le_to_utf8(e, name_bytes / 2 - 1);
        if (ascii_lower(name) == ascii_lower(wanted)) found = e;
      }
      if (found) break;
    }
    if (!found) return bad("no workbook stream");
    const uint64_t stream_size = entry_size(found);
    const uint32_t start = le32(found + 116);
    if (stream_size >= mini_cutoff) return chain(start, stream_size);

    // A small stream lives in 64-byte sectors inside the root's stream.
    const std::string mini_stream = VS_TRY(chain(le32(root + 116), entry_size(root)));
    const std::string minifat_bytes = VS_TRY(chain(minifat_start, UINT64_MAX));
    std::vector<uint32_t> minifat(minifat_bytes.size() / 4);
    for (size_t i = 0; i < minifat.size(); ++i) {
      minifat[i] = le32(reinterpret_cast<const unsigned char*>(minifat_bytes.data()) + 4 * i);
    }
    std::string out;
    uint32_t s = start;
    for (size_t steps = 0; s != kEndOfChain && out.size() < stream_size; ++steps) {
      if (s >= minifat.size() || steps > mini_stream.size() / 64 || (uint64_t{s} + 1) * 64 > mini_stream.size()) {
        return bad("damaged small-stream table");
      }
      out.append(mini_stream, static_cast<size_t>(s) * 64, 64);
      s = minifat[s];
    }
    if (out.size() < stream_size) return bad("workbook stream cut short");
    out.resize(static_cast<size_t>(stream_size));
    return out;
  }

 private:
  static Result<std::string, std::string> bad(const char* what) {
    return err(std::string("damaged compound document: ") + what);
  }

  const unsigned char* sector_at(uint32_t s) const {
    const uint64_t offset = (uint64_t{s} + 1) * sector_size_;
    if (s >= 0xFFFFFFFAu || offset + sector_size_ > size_) return nullptr;
    return data_ + offset;
  }

  // The sectors of a chain, concatenated and cut to `limit` bytes.
  Result<std::string, std::string> chain(uint32_t start, uint64_t limit) const {
    std::string out;
    uint32_t s = start;
    for (size_t steps = 0; s != kEndOfChain && out.size() < limit; ++steps) {
      const unsigned char* sector = sector_at(s);
      if (!sector || s >= fat_.size() || steps > sectors_) return bad("damaged sector chain");
      out.append(reinterpret_cast<const char*>(sector), sector_size_);
      s = fat_[s];
    }
    if (limit != UINT64_MAX) {
      if (out.size() < limit) return bad("stream cut short");
      out.resize(static_cast<size_t>(limit));
    }
    return out;
  }

  const unsigned char* data_;
  size_t size_;
  size_t sector_size_ = 512;
  size_t sectors_ = 0;  // after the header
  std::vector<uint32_t> fat_;
};

// A compound file of our own making that holds `stream` as its only
// stream, "Workbook", in the plainest layout: 512-byte sectors, the sector
// table first (with DIFAT sectors beyond 109 table sectors), then the
// directory, then the stream in one run. A stream shorter than the
// small-stream cutoff is padded with zero bytes up to it, so that it needs
// no small-stream table.
void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string compound_file_of(std::string stream) {
  constexpr size_t kSector = 512, kPerFat = kSector / 4, kPerDifat = kPerFat - 1, kHeaderFat = 109;
  constexpr uint32_t kFatSect = 0xFFFFFFFDu, kDifSect = 0xFFFFFFFCu, kFree = 0xFFFFFFFFu, kNoStream = 0xFFFFFFFFu;
  if (stream.size() < 4096) stream.resize(4096, '\0');
  const size_t data = (stream.size() + kSector - 1) / kSector;
  // The table sectors must map themselves too: grow until they suffice.
  size_t fat = 1, difat = 0;
  for (;;) {
    difat = fat > kHeaderFat ? (fat - kHeaderFat + kPerDifat - 1) / kPerDifat : 0;
    if (fat * kPerFat >= fat + difat + 1 + data) break;
    ++fat;
  }
  const size_t dir = fat + difat, first_data = dir + 1, total = first_data + data;
  std::string out((1 + total) * kSector, '\0');
  auto sector = [&](size_t id) { return (id + 1) * kSector; };

  static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(out.data(), kSignature, 8);
  put16(out, 24, 0x003E);  // minor version
  put16(out, 26, 3);       // major version: 512-byte sectors
  put16(out, 28, 0xFFFE);  // little-endian
  put16(out, 30, 9);
  put16(out, 32, 6);
  put32(out, 44, static_cast<uint32_t>(fat));
  put32(out, 48, static_cast<uint32_t>(dir));
  put32(out, 56, 4096);
  put32(out, 60, kEndOfChain);
  put32(out, 68, difat ? static_cast<uint32_t>(fat) : kEndOfChain);
  put32(out, 72, static_cast<uint32_t>(difat));
  for (size_t i = 0; i < kHeaderFat; ++i) put32(out, 76 + 4 * i, i < fat ? static_cast<uint32_t>(i) : kFree);
  for (size_t d = 0; d < difat; ++d) {
    const size_t at = sector(fat + d);
    for (size_t k = 0; k < kPerDifat; ++k) {
      const size_t i = kHeaderFat + d * kPerDifat + k;
      put32(out, at + 4 * k, i < fat ? static_cast<uint32_t>(i) : kFree);
    }
    put32(out, at + 4 * kPerDifat, d + 1 < difat ? static_cast<uint32_t>(fat + d + 1) : kEndOfChain);
  }

  // The sector table: table and DIFAT sectors marked, the directory and
  // the stream each one chain.
  auto set_entry = [&](size_t id, uint32_t next) { put32(out, sector(id / kPerFat) + 4 * (id % kPerFat), next); };
  for (size_t id = 0; id < fat * kPerFat; ++id) set_entry(id, kFree);
  for (size_t id = 0; id < fat; ++id) set_entry(id, kFatSect);
  for (size_t id = fat; id < dir; ++id) set_entry(id, kDifSect);
  set_entry(dir, kEndOfChain);
  for (size_t id = first_data; id < total; ++id) set_entry(id, id + 1 < total ? static_cast<uint32_t>(id + 1) : kEndOfChain);

  // The directory: the root, the stream, two unused entries.
  auto entry = [&](size_t index, const char* name, uint8_t type, uint32_t child, uint32_t start, uint64_t size) {
    const size_t at = sector(dir) + 128 * index;
    size_t n = 0;
    for (; name[n]; ++n) put16(out, at + 2 * n, static_cast<uint16_t>(name[n]));
    put16(out, at + 64, static_cast<uint16_t>(2 * (n + 1)));
    out[at + 66] = static_cast<char>(type);
    out[at + 67] = 1;  // black
    put32(out, at + 68, kNoStream);
    put32(out, at + 72, kNoStream);
    put32(out, at + 76, child);
    put32(out, at + 116, start);
    put32(out, at + 120, static_cast<uint32_t>(size));
  };
  entry(0, "Root Entry", 5, 1, kEndOfChain, 0);
  entry(1, "Workbook", 2, kNoStream, static_cast<uint32_t>(first_data), stream.size());
  for (size_t index = 2; index < 4; ++index) {
    const size_t at = sector(dir) + 128 * index;
    put32(out, at + 68, kNoStream);
    put32(out, at + 72, kNoStream);
    put32(out, at + 76, kNoStream);
  }
  std::memcpy(out.data() + sector(first_data), stream.data(), stream.size());
  return out;
}

// ---------------------------------------------------------------------------
// BIFF5/BIFF8 records of the workbook stream.

enum : uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kSst = 0x00FC,
  kDateMode = 0x0022,
  kContinue = 0x003C,
  kCodePage = 0x0042,
  kDimension = 0x0200,
  kBoundSheet = 0x0085,
  kXf = 0x00E0,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kFormat = 0x041E,
  kBof = 0x0809,
};

struct BiffRecord {
  uint16_t type = 0;
  size_t offset = 0;  // of the record header in the stream
  const unsigned char* data = nullptr;
  size_t size = 0;
};

class BiffStream {
 public:
  explicit BiffStream(std::string_view s) : data_(reinterpret_cast<const unsigned char*>(s.data())), size_(s.size()) {}
  void seek(size_t offset) { pos_ = offset; }
  bool next(BiffRecord& r) {
    if (pos_ + 4 > size_) return false;
    r.offset = pos_;
    r.type = le16(data_ + pos_);
    const size_t len = le16(data_ + pos_ + 2);
    if (pos_ + 4 + len > size_) return false;
    r.data = data_ + pos_ + 4;
    r.size = len;
    pos_ += 4 + len;
    return true;
  }
  // The record after the current one, without moving.
  bool peek(BiffRecord& r) {
    size_t saved = pos_;
    bool ok = next(r);
    pos_ = saved;
    return ok;
  }

 private:
  const unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Bytes in a Windows code page to UTF-8.
std::string from_code_page(const unsigned char* bytes, size_t n, uint16_t code_page) {
  std::string charset;
  if (code_page == 367) {
    charset = "ASCII";
  } else if (code_page == 10000 || code_page == 32768) {
    charset = "MACINTOSH";
  } else if (code_page == 1200) {
    return utf16le_to_utf8(bytes, n / 2);
  } else if (code_page != 0) {
    charset = "CP" + std::to_string(code_page);
  } else {
    charset = "CP1252";
  }
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    std::string out(n * 4 + 4, '\0');
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes));
    size_t in_left = n;
    char* dst = out.data();
    size_t out_left = out.size();
    const size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
    iconv_close(cd);
    if (rc != static_cast<size_t>(-1)) {
      out.resize(out.size() - out_left);
      return lossy_utf8(out);
    }
  }
  std::string latin1;  // the code page is unknown: read the bytes as Latin-1
  for (size_t i = 0; i < n; ++i) append_utf8(latin1, bytes[i]);
  return latin1;
}

// What the scan adds to FreeXL's cells, per sheet in BOUNDSHEET order.
struct Overlay {
  std::vector<std::map<std::pair<uint32_t, uint32_t>, std::string>> sheets;
};

class BiffScan {
 public:
  explicit BiffScan(const std::string& stream) : records_(stream) {}

  Overlay run() {
    Overlay overlay;
    std::vector<uint32_t> sheet_offsets;
    BiffRecord r;
    if (!records_.next(r) || r.type != kBof || r.size < 2) return overlay;
    const uint16_t version = le16(r.data);
    if (version != 0x0600 && version != 0x0500) return overlay;
    biff8_ = version == 0x0600;
    while (records_.next(r) && r.type != kEof) {
      switch (r.type) {
        case kCodePage:
          if (r.size >= 2) code_page_ = le16(r.data);
          break;
        case kDateMode:
          if (r.size >= 2) date1904_ = le16(r.data) == 1;
          break;
        case kFormat:
          read_format(r);
          break;
        case kXf:
          if (r.size >= 4) xf_formats_.push_back(le16(r.data + 2));
          break;
        case kBoundSheet:
          if (r.size >= 4) sheet_offsets.push_back(le32(r.data));
          break;
        default:
          break;
      }
    }
    for (uint32_t offset : sheet_offsets) overlay.sheets.push_back(read_sheet(offset));
    return overlay;
  }

 private:
  void read_format(const BiffRecord& r) {
    if (r.size < 3) return;
    const uint16_t id = le16(r.data);
    std::string code;
    if (biff8_) {
      if (r.size < 5) return;
      const uint16_t count = le16(r.data + 2);
      const bool wide = r.data[4] & 1;
      const size_t bytes = wide ? size_t{count} * 2 : count;
      if (5 + bytes > r.size) return;
      if (wide) {
        code = utf16le_to_utf8(r.data + 5, count);
      } else {
        for (size_t i = 0; i < count; ++i) append_utf8(code, r.data[5 + i]);
      }
    } else {
      const uint8_t count = r.data[2];
      if (3u + count > r.size) return;
      code = from_code_page(r.data + 3, count, code_page_);
    }
    formats_[id] = classify_format_code(code);
  }

  NumberKind kind_of_xf(uint16_t xf) const {
    if (xf >= xf_formats_.size()) return NumberKind::Number;
    const uint16_t id = xf_formats_[xf];
    return classify_format(formats_, id);
  }

  // The text of a STRING record (and its CONTINUE records), the cached
  // result of a text formula.
  std::string read_string(const BiffRecord& r) {
    if (!biff8_) {
      if (r.size < 2) return {};
      const size_t count = std::min<size_t>(le16(r.data), r.size - 2);
      return from_code_page(r.data + 2, count, code_page_);
    }
    if (r.size < 3) return {};
    size_t remaining = le16(r.data);
    std::string text;
    const unsigned char* p = r.data + 2;
    size_t left = r.size - 2;
    BiffRecord cont;
    for (;;) {
      if (left == 0) break;
      const bool wide = p[0] & 1;
      ++p;
      --left;
      const size_t unit = wide ? 2 : 1;
      const size_t take = std::min(remaining, left / unit);
      if (wide) {
        text += utf16le_to_utf8(p, take);
      } else {
        for (size_t i = 0; i < take; ++i) append_utf8(text, p[i]);
      }
      remaining -= take;
      if (remaining == 0 || !records_.peek(cont) || cont.type != kContinue) break;
      records_.next(cont);  // the text goes on in a CONTINUE record, with a new flags byte
      p = cont.data;
      left = cont.size;
    }
    return text;
  }

  std::map<std::pair<uint32_t, uint32_t>, std::string> read_sheet(uint32_t offset) {
    std::map<std::pair<uint32_t, uint32_t>, std::string> cells;
    records_.seek(offset);
    BiffRecord r;
    if (!records_.next(r) || r.type != kBof) return cells;
    std::optional<std::pair<uint32_t, uint32_t>> pending_string;
    while (records_.next(r) && r.type != kEof) {
      if (r.type == kBof) {
        skip_substream();  // an embedded chart
        continue;
      }
      if (r.type == kBoolErr && r.size >= 8) {
        const std::pair<uint32_t, uint32_t> at{le16(r.data), le16(r.data + 2)};
        cells[at] = r.data[7] ? error_code_text(r.data[6]) : (r.data[6] ? "true" : "false");
        pending_string.reset();
      } else if (r.type == kFormula && r.size >= 14) {
        const std::pair<uint32_t, uint32_t> at{le16(r.data), le16(r.data + 2)};
        const uint16_t xf = le16(r.data + 4);
        const unsigned char* v = r.data + 6;
        pending_string.reset();
        if (v[6] == 0xFF && v[7] == 0xFF) {
          switch (v[0]) {
            case 0: pending_string = at; break;  // the text follows in a STRING record
            case 1: cells[at] = v[2] ? "true" : "false"; break;
            case 2: cells[at] = error_code_text(v[2]); break;
            case 3: cells[at] = ""; break;
            default: break;
          }
        } else {
          uint64_t bits = 0;
          for (int i = 7; i >= 0; --i) bits = (bits << 8) | v[i];
          double number;
          std::memcpy(&number, &bits, sizeof number);
          cells[at] = render_number(number, kind_of_xf(xf), date1904_);
        }
      } else if (r.type == kString) {
        if (pending_string) cells[*pending_string] = lossy_utf8(read_string(r));
        pending_string.reset();
      }
    }
    return cells;
  }

  void skip_substream() {
    BiffRecord r;
    int depth = 1;
    while (depth > 0 && records_.next(r)) {
      if (r.type == kBof) ++depth;
      if (r.type == kEof) --depth;
    }
  }

  BiffStream records_;
  bool biff8_ = true;
  bool date1904_ = false;
  uint16_t code_page_ = 1252;
  std::map<uint32_t, NumberKind> formats_;
  std::vector<uint16_t> xf_formats_;
};

// Whether the text at `offset` of a record fits in it. The count takes
// `count_bytes` bytes; BIFF8 adds a flags byte (two-byte characters,
// rich-text runs, phonetic data) and, with those flags, the run count and
// the size of the phonetic block, which follow the characters.
bool text_fits(const BiffRecord& r, size_t offset, size_t count_bytes, bool biff8) {
  uint64_t p = offset;
  if (p + count_bytes > r.size) return false;
  const uint64_t count = count_bytes == 1 ? r.data[p] : le16(r.data + p);
  p += count_bytes;
  if (!biff8) return p + count <= r.size;
  if (p + 1 > r.size) return false;
  const uint8_t flags = r.data[p++];
  uint64_t runs = 0, phonetic = 0;
  if (flags & 0x08) {
    if (p + 2 > r.size) return false;
    runs = le16(r.data + p);
    p += 2;
  }
  if (flags & 0x04) {
    if (p + 4 > r.size) return false;
    phonetic = le32(r.data + p);
    p += 4;
  }
  return p + count * ((flags & 0x01) ? 2 : 1) + runs * 4 + phonetic <= r.size;
}

// The bytes of a shared string table: the SST record's and those of the
// CONTINUE records that follow it, read in order. Characters that go on in
// the next record are preceded there by a new flags byte; every other
// field simply goes on.
class SstBytes {
 public:
  SstBytes(const BiffRecord& sst, BiffStream& records) : records_(records), data_(sst.data), left_(sst.size) {}

  // Skips `n` bytes; false when the table ends first.
  bool skip(uint64_t n) {
    while (n > 0) {
      if (left_ == 0 && !next_record()) return false;
      const uint64_t take = std::min<uint64_t>(n, left_);
      data_ += take;
      left_ -= static_cast<size_t>(take);
      n -= take;
    }
    return true;
  }
  // Reads `n` (at most 4) bytes as a little-endian number.
  bool read(size_t n, uint64_t& value) {
    value = 0;
    for (size_t i = 0; i < n; ++i) {
      if (left_ == 0 && !next_record()) return false;
      value |= static_cast<uint64_t>(*data_) << (8 * i);
      ++data_;
      --left_;
    }
    return true;
  }
  // Skips `count` characters, one or two bytes each as `wide` says at
  // first and as the flags byte of each further record says after that.
  bool skip_chars(uint64_t count, bool wide) {
    while (count > 0) {
      if (left_ == 0) {
        if (!next_record()) return false;
        uint64_t flags = 0;
        if (!read(1, flags)) return false;
        wide = flags & 0x01;
        continue;
      }
      const size_t unit = wide ? 2 : 1;
      const uint64_t take = std::min<uint64_t>(count, left_ / unit);
      if (take == 0) return false;  // half a character at the end of a record
      data_ += take * unit;
      left_ -= static_cast<size_t>(take * unit);
      count -= take;
    }
    return true;
  }

 private:
  bool next_record() {
    BiffRecord cont;
    if (!records_.peek(cont) || cont.type != kContinue) return false;
    records_.next(cont);
    data_ = cont.data;
    left_ = cont.size;
    return true;
  }

  BiffStream& records_;
  const unsigned char* data_;
  size_t left_;
};

// The largest sheet of an xls workbook.
constexpr uint64_t kXlsMaxRows = 65'536;
constexpr uint64_t kXlsMaxCols = 256;

// Whether every string the shared string table counts lies within it.
bool sst_strings_fit(const BiffRecord& sst, BiffStream& records) {
  SstBytes bytes(sst, records);
  uint64_t unique = 0;
  if (!bytes.skip(4) || !bytes.read(4, unique)) return false;
  for (uint64_t i = 0; i < unique; ++i) {
    uint64_t count = 0, flags = 0, runs = 0, phonetic = 0;
    if (!bytes.read(2, count) || !bytes.read(1, flags)) return false;
    if ((flags & 0x08) && !bytes.read(2, runs)) return false;
    if ((flags & 0x04) && !bytes.read(4, phonetic)) return false;
    if (!bytes.skip_chars(count, flags & 0x01) || !bytes.skip(runs * 4 + phonetic)) return false;
  }
  return true;
}

}  // namespace

// FreeXL 1.0.6 copies the text of a FORMAT, BOUNDSHEET or LABEL record by
// the length the record gives, without comparing it with the record's size,
// reads the strings of the shared string table on past the table's
// records, and reads through wild pointers when the stream ends inside a
// sheet; and it lays out every cell a sheet's DIMENSION record declares,
// some 60 bytes each, however few are stored. A DIMENSION record too short
// for its fields is read from whatever the record before it left in
// FreeXL's buffer, and a sheet's records are read in the layout of the
// workbook's first BOF record, whatever the sheet's own BOF says; when a
// second DIMENSION of a sheet asks for more cells than FreeXL will lay out,
// it keeps the new size over the old cells and frees through the end of
// them. The workbook stream is checked here before FreeXL opens the file,
// in the layout FreeXL will read: a text that runs past the end of its
// record (for the table, past its last CONTINUE record), a DIMENSION record
// cut short, or a BOF record whose EOF never comes, makes the workbook
// damaged; a sheet that declares more rows or columns than a sheet of the
// format has, or more cells than the readers read, is refused.
Result<void, std::string> check_xls_records(std::string_view workbook_stream) {
  BiffStream records(workbook_stream);
  BiffRecord r;
  bool biff8 = true;
  bool first_bof = true;
  size_t open_parts = 0;  // BOF records not yet ended by their EOF
  while (records.next(r)) {
    size_t offset = 0, count_bytes = 2;
    switch (r.type) {
      case kBof:
        // The workbook's first BOF sets the layout of every record after
        // it, as FreeXL reads them.
        if (first_bof && r.size >= 2) biff8 = le16(r.data) == 0x0600;
        first_bof = false;
        ++open_parts;
        continue;
      case kEof:
        if (open_parts > 0) --open_parts;
        continue;
      case kDimension: {
        // One past the last row and column: 32-bit rows in BIFF8, 16-bit
        // before.
        if (r.size < (biff8 ? 12u : 8u)) return err(std::string("damaged workbook: a sheet's dimensions are cut short"));
        uint64_t rows = 0, cols = 0;
        if (biff8) {
          rows = le32(r.data + 4);
          cols = le16(r.data + 10);
        } else {
          rows = le16(r.data + 2);
          cols = le16(r.data + 6);
        }
        // A sheet without columns has no cells, whatever rows it claims.
        if (cols > kXlsMaxCols || (cols > 0 && rows > kXlsMaxRows) || rows * cols > SheetCells::kMaxCells) {
          return err(fmt("the sheet declares {} rows and {} columns, more than can be read",
                         {std::to_string(rows), std::to_string(cols)}));
        }
        continue;
      }
      case kSst:
        // FreeXL reads a shared string table in any version.
        if (!sst_strings_fit(r, records)) {
          return err(std::string("damaged workbook: a text runs past the end of its record"));
        }
        continue;
      case kFormat:
        offset = 2;
        count_bytes = biff8 ? 2 : 1;
        break;
      case kBoundSheet:
        offset = 6;
        count_bytes = 1;
        break;
      case kLabel:
        offset = 6;
        break;
      default:
        continue;
    }
    if (!text_fits(r, offset, count_bytes, biff8)) {
      return err(std::string("damaged workbook: a text runs past the end of its record"));
    }
  }
  if (open_parts > 0) return err(std::string("damaged workbook: the workbook stream ends inside a sheet"));
  return {};
}

namespace {

// ---------------------------------------------------------------------------
// FreeXL

std::string freexl_error_text(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return "file not found";
    case FREEXL_INSUFFICIENT_MEMORY: return "out of memory";
    case FREEXL_INVALID_CFBF_HEADER: return "not a compound document (invalid header)";
    case FREEXL_CFBF_READ_ERROR: return "read error in the compound document";
    case FREEXL_CFBF_SEEK_ERROR: return "seek error in the compound document";
    case FREEXL_CFBF_INVALID_SIGNATURE: return "invalid compound document signature";
    case FREEXL_CFBF_INVALID_SECTOR_SIZE: return "invalid compound document sector size";
    case FREEXL_CFBF_EMPTY_FAT_CHAIN: return "empty sector chain in the compound document";
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY: return "invalid sector table entry";
    case FREEXL_BIFF_INVALID_BOF: return "invalid BIFF begin-of-file record";
    case FREEXL_BIFF_INVALID_SST: return "invalid shared string table";
    case FREEXL_BIFF_ILLEGAL_SST_INDEX: return "invalid shared string index";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "no workbook stream";
    case FREEXL_BIFF_ILLEGAL_SHEET_INDEX: return "invalid sheet index";
    case FREEXL_INVALID_CHARACTER: return "a text holds a character outside its code page";
    case FREEXL_UNSUPPORTED_CHARSET: return "unsupported code page";
    case FREEXL_ILLEGAL_CELL_ROW_COL: return "cell outside the sheet";
    case FREEXL_ILLEGAL_RK_VALUE: return "invalid RK number";
    case FREEXL_INVALID_MINI_STREAM: return "invalid small-stream table";
    case FREEXL_CFBF_ILLEGAL_MINI_FAT_ENTRY: return "invalid small-stream table entry";
    case FREEXL_CRAFTED_FILE: return "the file is damaged or crafted";
    default: return "FreeXL error " + std::to_string(code);
  }
}

// Opens `file` (compound file bytes) with FreeXL through a private
// anonymous in-memory file, which FreeXL opens by its descriptor's path and
// which goes away once nothing holds it open.
Result<void, std::string> open_checked(const std::string& file, const void** handle) {
  const int fd = ::memfd_create("vornstead-xls", MFD_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  const std::string tmp = "/proc/self/fd/" + std::to_string(fd);
  size_t done = 0;
  int e = 0;
  while (done < file.size() && e == 0) {
    const ssize_t n = ::write(fd, file.data() + done, file.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      e = errno;
    }
  }
  const int rc = e == 0 ? freexl_open(tmp.c_str(), handle) : FREEXL_OK;
  ::close(fd);
  if (e != 0) return err(os_error_text(e));
  if (rc != FREEXL_OK) return err(freexl_error_text(rc));
  return {};
}

class XlsWorkbook : public ListedWorkbook {
 public:
  static Result<std::unique_ptr<Workbook>, std::string> open(const std::string& path) {
    // Reading the file first gives the operating system's text for a
    // missing or unreadable file.
    const std::string bytes = VS_TRY(read_file(path, limits::kWorkbook));
    // FreeXL trusts what the file says more than it should (see
    // check_xls_records). It is given the workbook stream we read and
    // checked ourselves, in a compound file of our own making, so that it
    // reads exactly the bytes that were checked.
    const std::string stream = VS_TRY(CompoundFile(bytes).workbook_stream());
    VS_TRY_VOID(check_xls_records(stream));
    auto book = std::unique_ptr<XlsWorkbook>(new XlsWorkbook());
    VS_TRY_VOID(open_checked(compound_file_of(stream), &book->handle_));
    unsigned int info = 0;
    if (freexl_get_info(book->handle_, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED) {
      return err(std::string("the workbook is password-protected"));
    }
    unsigned int count = 0;
    if (int rc2 = freexl_get_info(book->handle_, FREEXL_BIFF_SHEET_COUNT, &count); rc2 != FREEXL_OK) {
      return err(freexl_error_text(rc2));
    }
    for (unsigned int i = 0; i < count; ++i) {
      const char* name = nullptr;
      if (int rc3 = freexl_get_worksheet_name(book->handle_, static_cast<unsigned short>(i), &name); rc3 != FREEXL_OK) {
        return err(freexl_error_text(rc3));
      }
      book->names_.push_back(lossy_utf8(name ? name : ""));
    }
    book->overlay_ = BiffScan(stream).run();
    return std::unique_ptr<Workbook>(std::move(book));
  }

  ~XlsWorkbook() override {
    if (handle_) freexl_close(handle_);
  }

 private:
  XlsWorkbook() = default;

  Result<UsedRange, std::string> read_index(size_t index) override {
    if (int rc = freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index)); rc != FREEXL_OK) {
      return err(freexl_error_text(rc));
    }
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (int rc = freexl_worksheet_dimensions(handle_, &rows, &cols); rc != FREEXL_OK) {
      return err(freexl_error_text(rc));
    }
    if (uint64_t{rows} * cols > 4 * SheetCells::kMaxCells) {
      return err(fmt("the sheet declares {} rows and {} columns, more than can be read",
                     {std::to_string(rows), std::to_string(cols)}));
    }
    SheetCells cells;
    // A sheet without columns has no cells, however many rows it declares:
    // walking them would take seconds for nothing.
    if (cols == 0) rows = 0;
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue value;
        if (freexl_get_cell_value(handle_, r, c, &value) != FREEXL_OK) continue;
        switch (value.type) {
          case FREEXL_CELL_INT:
            VS_TRY_VOID(cells.add(r, c, std::to_string(value.value.int_value)));
            break;
          case FREEXL_CELL_DOUBLE:
            VS_TRY_VOID(cells.add(r, c, format_f64_display(value.value.double_value)));
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            VS_TRY_VOID(cells.add(r, c, lossy_utf8(value.value.text_value ? value.value.text_value : "")));
            break;
          default:
            break;
        }
      }
    }
    if (index < overlay_.sheets.size()) {
      for (const auto& [at, text] : overlay_.sheets[index]) VS_TRY_VOID(cells.add(at.first, at.second, text));
    }
    return std::move(cells).finish();
  }

  const void* handle_ = nullptr;
  Overlay overlay_;
};

}  // namespace

Result<std::unique_ptr<Workbook>, std::string> open_xls(const std::string& path) { return XlsWorkbook::open(path); }

}  // namespace vs::driver::sheet_io
