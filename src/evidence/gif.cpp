/*
 * Turns stored PNG frames into one animated GIF, using giflib for the format. write_recording_gif
 * opens a temporary file and passes it to encode_all, which goes over the frames twice: first
 * reading only their headers to size the screen, then decoding, narrowing, reducing and writing
 * them one by one. The order of the writes is the order of the format: screen, loop block, then a
 * control block, descriptor and rows per frame. A failure at any step comes back as text, and the
 * temporary file is renamed only after encoding, flushing and closing have succeeded.
 */
#include "evidence/gif.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_map>

#include "base/os_error.h"
#include "base/uuid.h"
#include "evidence/image.h"

namespace vs::evidence {

std::pair<uint32_t, uint32_t> gif_frame_size(uint32_t w, uint32_t h) {
  if (w <= kGifMaxWidth) return {w, h};
  // The product is taken in 64 bits because a large height times 880 can pass 32 bits. A 1920 ×
  // 1080 frame gives 1080 × 880 / 1920 = 495; a 10000 × 5 one would give 0 and is kept at 1 row.
  const uint64_t scaled = static_cast<uint64_t>(h) * kGifMaxWidth / w;
  return {kGifMaxWidth, static_cast<uint32_t>(std::max<uint64_t>(1, scaled))};
}

std::vector<uint32_t> gif_delays_ms(const std::vector<FrameRef>& frames) {
  std::vector<uint32_t> out;
  out.reserve(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i + 1 == frames.size()) {
      out.push_back(kGifLastDelayMs);
      continue;
    }
    const uint64_t a = frames[i].offset_ms;
    const uint64_t b = frames[i + 1].offset_ms;
    // Equal or backward offsets count as no gap, since the unsigned subtraction would otherwise
    // wrap to a huge delay. Offsets 0, 100 and 3000 have gaps 100 and 2900, so the delays are 350,
    // 1400 and, for the last frame, 2000.
    const uint64_t gap = b > a ? b - a : 0;
    out.push_back(static_cast<uint32_t>(std::clamp<uint64_t>(gap, kGifMinDelayMs, kGifMaxDelayMs)));
  }
  return out;
}

namespace {

// The GIF format keeps sizes in 16 bits.
constexpr uint32_t kGifMaxSide = 65535;

std::string gif_error_text(int code) {
  // giflib returns null for a code it does not know, so the bare number is reported then.
  const char* text = GifErrorString(code);
  return text ? std::string(text) : "GIF error " + std::to_string(code);
}

// Width and height from a PNG file's header chunk, read without decoding
// the picture.
Result<std::pair<uint32_t, uint32_t>, std::string> png_size(const Path& path) {
  std::ifstream in(path.str(), std::ios::binary);
  std::array<unsigned char, 24> head{};
  // A file shorter than 24 bytes fails here too, because a partial read sets the stream's fail
  // state.
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size()))
    return err("cannot read " + path.display());
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The 8 signature bytes are followed by a 4-byte chunk length, then the chunk type at 12; a
  // PNG's first chunk must be IHDR, which puts the width at 16 and the height at 20.
  if (std::memcmp(head.data(), kSignature, 8) != 0 || std::memcmp(head.data() + 12, "IHDR", 4) != 0)
    return err(path.display() + " is not a PNG file");
  // PNG numbers have the high byte first: 00 00 07 80 reads as 7 × 256 + 128 = 1920.
  auto be32 = [&](size_t at) {
    return (uint32_t{head[at]} << 24) | (uint32_t{head[at + 1]} << 16) | (uint32_t{head[at + 2]} << 8) |
           uint32_t{head[at + 3]};
  };
  return std::pair{be32(16), be32(20)};
}

// giflib's output callback. A count below `n` tells the library that the write failed; a buffered
// disk error may show only at the later flush.
int write_to_file(GifFileType* gif, const GifByteType* bytes, int n) {
  auto* f = static_cast<FILE*>(gif->UserData);
  return static_cast<int>(std::fwrite(bytes, 1, static_cast<size_t>(n), f));
}

// Ends the encoder on the early error returns, where the close result is dropped because an error
// is already on its way. The FILE stays open and belongs to write_recording_gif.
struct GifCloser {
  void operator()(GifFileType* g) const {
    int code = 0;
    EGifCloseFile(g, &code);
  }
};
struct MapFreer {
  void operator()(ColorMapObject* m) const { GifFreeMapObject(m); }
};
using MapPtr = std::unique_ptr<ColorMapObject, MapFreer>;

// A palette of a power-of-two size (as the format requires), padded black.
MapPtr make_map(const std::vector<GifColorType>& colours) {
  // Doubling from 2 gives 2 entries for one colour and 8 for five. The padding adds entries at the
  // end, so the pixel indexes stay valid.
  int size = 2;
  while (size < static_cast<int>(colours.size())) size *= 2;
  std::vector<GifColorType> padded(static_cast<size_t>(size), GifColorType{0, 0, 0});
  std::copy(colours.begin(), colours.end(), padded.begin());
  return MapPtr(GifMakeMapObject(size, padded.data()));
}

// One frame as palette indexes with its own palette. A frame with at most
// 256 distinct colours keeps them exactly; any other is reduced by median
// cut over the whole frame.
struct Indexed {
  std::vector<GifByteType> pixels;
  MapPtr map;
};

Result<Indexed, std::string> reduce(const RgbaImage& img) {
  const size_t n = static_cast<size_t>(img.width) * img.height;
  Indexed out;
  out.pixels.resize(n);

  std::unordered_map<uint32_t, uint8_t> exact;
  std::vector<GifColorType> colours;
  bool fits = true;
  for (size_t i = 0; i < n && fits; ++i) {
    const uint8_t* p = &img.pixels[i * 4];
    // Alpha is left out of the key, so pixels that differ only in alpha share a palette entry.
    const uint32_t key = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    auto it = exact.find(key);
    if (it == exact.end()) {
      // The 257th distinct colour ends the exact attempt. Indexes therefore stay within 0..255 and
      // fit a byte, and those already written are overwritten by the quantizer.
      if (colours.size() == 256) {
        fits = false;
        break;
      }
      it = exact.emplace(key, static_cast<uint8_t>(colours.size())).first;
      colours.push_back(GifColorType{p[0], p[1], p[2]});
    }
    out.pixels[i] = it->second;
  }
  if (!fits) {
    // The quantizer takes the three channels as separate planes.
    std::vector<GifByteType> red(n), green(n), blue(n);
    for (size_t i = 0; i < n; ++i) {
      red[i] = img.pixels[i * 4];
      green[i] = img.pixels[i * 4 + 1];
      blue[i] = img.pixels[i * 4 + 2];
    }
    int size = 256;
    colours.assign(256, GifColorType{0, 0, 0});
    if (GifQuantizeBuffer(img.width, img.height, &size, red.data(), green.data(), blue.data(),
                          out.pixels.data(), colours.data()) != GIF_OK)
      return err(std::string("the frame could not be reduced to a palette"));
    // `size` comes back as the number of colours in use, so a smaller result can get a smaller
    // palette.
    colours.resize(static_cast<size_t>(std::clamp(size, 1, 256)));
  }
  out.map = make_map(colours);
  if (!out.map) return err(std::string("the frame's palette could not be made"));
  return out;
}

// Hundredths of a second, rounded to the nearest.
uint16_t centiseconds(uint32_t ms) { return static_cast<uint16_t>(std::min<uint32_t>((ms + 5) / 10, 65535)); }

// Must run after the screen descriptor and before the first frame, as the blocks land in the file
// in call order.
Result<void, std::string> put_loop_forever(GifFileType* gif) {
  static const GifByteType kApp[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  static const GifByteType kLoop[] = {0x01, 0x00, 0x00};  // sub-block 1, loop count 0: forever
  if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
      EGifPutExtensionBlock(gif, sizeof kApp, kApp) != GIF_OK ||
      EGifPutExtensionBlock(gif, sizeof kLoop, kLoop) != GIF_OK || EGifPutExtensionTrailer(gif) != GIF_OK)
    return err(gif_error_text(gif->Error));
  return {};
}

Result<void, std::string> put_frame(GifFileType* gif, const RgbaImage& img, uint32_t delay_ms) {
  Indexed indexed = VS_TRY(reduce(img));

  GraphicsControlBlock gcb{};
  // Each frame is cleared before the next, so a smaller later frame does not
  // show remnants of a larger one.
  gcb.DisposalMode = DISPOSE_BACKGROUND;
  gcb.UserInputFlag = false;
  // 1234 ms becomes 123 hundredths and 1235 ms becomes 124.
  gcb.DelayTime = centiseconds(delay_ms);
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  GifByteType ext[4];
  const size_t len = EGifGCBToExtension(&gcb, ext);
  if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) != GIF_OK)
    return err(gif_error_text(gif->Error));

  if (EGifPutImageDesc(gif, 0, 0, static_cast<int>(img.width), static_cast<int>(img.height), false,
                       indexed.map.get()) != GIF_OK)
    return err(gif_error_text(gif->Error));
  // The rows must add up to exactly the width × height announced in the descriptor.
  for (uint32_t y = 0; y < img.height; ++y) {
    if (EGifPutLine(gif, &indexed.pixels[static_cast<size_t>(y) * img.width], static_cast<int>(img.width)) !=
        GIF_OK)
      return err(gif_error_text(gif->Error));
  }
  return {};
}

Result<void, std::string> encode_all(FILE* file, const Path& dir, const std::vector<FrameRef>& frames) {
  // The logical screen holds the largest frame.
  uint32_t screen_w = 1, screen_h = 1;
  // The screen size is written ahead of all frames, so it has to be known before any is encoded.
  for (const auto& f : frames) {
    const auto size = VS_TRY(png_size(dir.join(f.file)));
    const auto [w, h] = gif_frame_size(size.first, size.second);
    screen_w = std::max(screen_w, w);
    screen_h = std::max(screen_h, h);
  }
  if (screen_w > kGifMaxSide || screen_h > kGifMaxSide)
    return err(std::string("the frames are too large for a GIF"));

  int code = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(EGifOpen(file, write_to_file, &code));
  if (!gif) return err(gif_error_text(code));
  EGifSetGifVersion(gif.get(), true);
  // No global palette is given, which is why put_frame must supply one with its image.
  if (EGifPutScreenDesc(gif.get(), static_cast<int>(screen_w), static_cast<int>(screen_h), 8, 0, nullptr) !=
      GIF_OK)
    return err(gif_error_text(gif->Error));
  VS_TRY_VOID(put_loop_forever(gif.get()));

  const std::vector<uint32_t> delays = gif_delays_ms(frames);
  for (size_t i = 0; i < frames.size(); ++i) {
    // One frame in memory at a time: read back, decode, narrow, encode.
    RgbaImage frame = VS_TRY(read_image_file(dir.join(frames[i].file)));
    // The same rule as in the first pass, applied to the decoded size, keeps the frame within the
    // screen reckoned there.
    const auto [w, h] = gif_frame_size(frame.width, frame.height);
    if (w != frame.width || h != frame.height) frame = resize_bilinear(frame, w, h);
    if (frame.width == 0 || frame.height == 0) return err(std::string("empty frame"));
    VS_TRY_VOID(put_frame(gif.get(), frame, delays[i]));
  }
  // Released first so that GifCloser does not close it a second time. This explicit close writes
  // the end of the GIF, and its failure must count as a failed recording.
  GifFileType* raw = gif.release();
  if (EGifCloseFile(raw, &code) != GIF_OK) return err(gif_error_text(code));
  return {};
}

}  // namespace

Result<void, std::string> write_recording_gif(const Path& dir, const std::vector<FrameRef>& frames,
                                              const Path& out) {
  if (frames.empty()) return err(std::string("no frames to animate"));
  // The temporary file shares the target's folder because a rename cannot cross file systems.
  const Path folder = out.parent().value_or(Path("."));
  const Path tmp = folder.join("." + std::string(out.file_name().value_or("recording.gif")) + "." +
                               uuid_v4().substr(0, 8) + ".tmp");
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  const int fd = ::open(tmp.str().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return err(os_error_text(errno));
  FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    // Saved at once, since close and unlink may change errno.
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.str().c_str());
    return err(os_error_text(e));
  }
  // Buffered in 8 KiB blocks.
  std::setvbuf(file, nullptr, _IOFBF, 8192);

  auto written = encode_all(file, dir, frames);
  const bool flushed = std::fflush(file) == 0;
  const int flush_errno = errno;
  // Runs even after a failed encoding, to release the descriptor; encode_all has ended the encoder
  // by then, so nothing writes to the FILE afterwards.
  const bool closed = std::fclose(file) == 0;
  // An encoding error takes precedence over a flush or close error, being the earlier cause. The
  // flush's errno was saved because fclose can overwrite it.
  if (written.ok() && (!flushed || !closed)) written = err(os_error_text(flushed ? errno : flush_errno));
  // Replaces an existing `out` in one step; on a failure before this, the old file remains as it
  // was.
  if (written.ok() && ::rename(tmp.str().c_str(), out.str().c_str()) != 0) written = err(os_error_text(errno));
  if (!written.ok()) ::unlink(tmp.str().c_str());
  return written;
}

}  // namespace vs::evidence
