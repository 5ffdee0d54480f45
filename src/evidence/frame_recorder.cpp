#include "evidence/frame_recorder.h"

#include <array>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/hash.h"
#include "evidence/gif.h"
#include "evidence/image.h"

namespace vs::evidence {

namespace {

// The arrow: "#" outline, "W" fill, "." leaves the pixel alone; the tip is
// row 0, column 0.
constexpr std::array<std::string_view, 16> kPointerSprite = {
    "##...........", "#W#..........", "#WW#.........", "#WWW#........",
    "#WWWW#.......", "#WWWWW#......", "#WWWWWW#.....", "#WWWWWWW#....",
    "#WWWW#####...", "#WW#W#.......", "#W#.#W#......", "##..#W#......",
    "#....#W#.....", ".....#W#.....", ".....#W#.....", "......##.....",
};

// Pixel access that skips everything outside the picture.
uint8_t* pixel(driver::RgbaImage& img, int64_t x, int64_t y) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height) return nullptr;
  return img.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
}

void blend(driver::RgbaImage& img, int64_t x, int64_t y, Rgba colour, unsigned weight) {
  uint8_t* p = pixel(img, x, y);
  if (!p) return;
  auto mix = [&](uint8_t c, uint8_t into) {
    return static_cast<uint8_t>((unsigned{c} * (255 - weight) + unsigned{into} * weight) / 255);
  };
  p[0] = mix(p[0], colour.r);
  p[1] = mix(p[1], colour.g);
  p[2] = mix(p[2], colour.b);
  p[3] = 255;
}

void ring(driver::RgbaImage& img, int64_t px, int64_t py, int reach, int inner_sq, int outer_sq, Rgba colour,
          unsigned weight) {
  for (int dy = -reach; dy <= reach; ++dy)
    for (int dx = -reach; dx <= reach; ++dx) {
      const int d = dx * dx + dy * dy;
      if (d >= inner_sq && d <= outer_sq) blend(img, px + dx, py + dy, colour, weight);
    }
}

int32_t saturate_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// A percentage as a fraction 0..1; NaN counts as 0.
double fraction(double pct) {
  if (!(pct > 0)) return 0;
  if (pct > 100) return 1;
  return pct / 100;
}

std::string frame_name(uint64_t offset_ms, std::string_view png) {
  std::string digits = std::to_string(offset_ms);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return fmt("frame-{}-{}.png", {digits, fnv1a64_hex(png)});
}

}  // namespace

std::string_view detail_name(RecordingDetail d) {
  switch (d) {
    case RecordingDetail::Full: return "full";
    case RecordingDetail::Low: return "low";
    case RecordingDetail::Off: return "off";
  }
  return "full";
}

Result<RecordingDetail, std::string> parse_recording_detail(std::string_view text) {
  for (auto d : {RecordingDetail::Full, RecordingDetail::Low, RecordingDetail::Off})
    if (text == detail_name(d)) return d;
  return err(fmt("unknown recording detail '{}' (expected full, low, or off)", {text}));
}

PointerMark pointer_mark(const driver::Rect& rect, double x_pct, double y_pct) {
  const double span_x = rect.width > 0 ? static_cast<double>(rect.width) - 1 : 0;
  const double span_y = rect.height > 0 ? static_cast<double>(rect.height) - 1 : 0;
  const auto dx = static_cast<int64_t>(std::round(fraction(x_pct) * span_x));
  const auto dy = static_cast<int64_t>(std::round(fraction(y_pct) * span_y));
  return PointerMark{saturate_i32(int64_t{rect.x} + dx), saturate_i32(int64_t{rect.y} + dy), true};
}

void draw_pointer(driver::RgbaImage& image, const PointerMark& mark) {
  const int64_t px = mark.x;
  const int64_t py = mark.y;
  if (mark.click) {
    ring(image, px, py, 22, 256, 484, Rgba{255, 210, 0, 255}, 220);
    ring(image, px, py, 11, 49, 121, Rgba{255, 45, 45, 255}, 245);
  }
  for (size_t r = 0; r < kPointerSprite.size(); ++r) {
    for (size_t c = 0; c < kPointerSprite[r].size(); ++c) {
      const char ch = kPointerSprite[r][c];
      if (ch != '#' && ch != 'W') continue;
      const uint8_t v = ch == '#' ? 15 : 255;
      for (int64_t oy = 0; oy < 2; ++oy)
        for (int64_t ox = 0; ox < 2; ++ox) {
          uint8_t* p = pixel(image, px + 2 * static_cast<int64_t>(c) + ox, py + 2 * static_cast<int64_t>(r) + oy);
          if (!p) continue;
          p[0] = p[1] = p[2] = v;
          p[3] = 255;
        }
    }
  }
}

FrameRecorder::FrameRecorder(Path dir, std::vector<RedactionRule> rules, RecordingOptions options)
    : recording_dir_(std::move(dir)),
      rules_(std::move(rules)),
      started_(std::chrono::steady_clock::now()),
      options_(options) {}

Result<FrameRecorder, std::string> FrameRecorder::with_options(const Path& run_dir, std::vector<RedactionRule> rules,
                                                           RecordingOptions options) {
  Path dir = run_dir.join(Path(kRecordingDirName));
  VS_TRY_VOID(create_dir_all(dir.str()));
  return FrameRecorder(std::move(dir), std::move(rules), options);
}

uint64_t FrameRecorder::elapsed_ms() const {
  const auto now = std::chrono::steady_clock::now();
  if (now < started_) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count());
}

// One thread that runs the frame tasks it is given, in order; it finishes
// them all before it ends.
class FrameWriter {
 public:
  using Task = std::packaged_task<std::optional<FrameRef>()>;
  FrameWriter() : thread_([this] { run(); }) {}
  ~FrameWriter() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  std::future<std::optional<FrameRef>> post(Task task) {
    std::future<std::optional<FrameRef>> done = task.get_future();
    {
      std::lock_guard lk(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return done;
  }

 private:
  void run() {
    for (;;) {
      Task task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

FrameRecorder::FrameRecorder(FrameRecorder&&) noexcept = default;
FrameRecorder& FrameRecorder::operator=(FrameRecorder&&) noexcept = default;
FrameRecorder::~FrameRecorder() = default;

// One frame whose screenshot and regions are in hand, to be painted,
// encoded and written. Needs nothing of the driver, so it may be stored on
// a thread of its own.
struct FrameRecorder::Frame {
  Path dir;
  uint64_t offset;
  std::optional<std::string> taken;
  std::optional<driver::RgbaImage> image;
  std::vector<driver::Rect> regions;
  std::optional<PointerMark> pointer;

  // Paints, encodes and writes the frame, once; none when it cannot be
  // stored.
  std::optional<FrameRef> store() {
    std::optional<std::string> png;
    if (taken && regions.empty() && !pointer) png = unpainted_frame_png(*taken);
    if (!png) {
      if (!image) {
        auto decoded = decode_image(*taken);
        if (!decoded.ok()) return std::nullopt;
        image = std::move(decoded).value();
      }
      evidence::apply(*image, regions);
      if (pointer) draw_pointer(*image, *pointer);
      auto encoded = encode_png(*image, PngEffort::Fast);
      if (!encoded.ok()) return std::nullopt;
      png = std::move(encoded).value();
    }
    std::string name = frame_name(offset, *png);
    if (!atomic_write(dir.join(Path(name)).str(), *png).ok()) return std::nullopt;
    return FrameRef{offset, std::move(name)};
  }
};

void FrameRecorder::store_in_background(std::shared_ptr<Frame> frame) {
  try {
    if (!writer_) writer_ = std::make_unique<FrameWriter>();
    storing_.push_back(writer_->post(FrameWriter::Task([frame] { return frame->store(); })));
    return;
  } catch (const std::system_error&) {
    // No thread to spare: stored here and now, still listed in its turn.
  }
  std::promise<std::optional<FrameRef>> done;
  done.set_value(frame->store());
  storing_.push_back(done.get_future());
}

void FrameRecorder::hand_over_started() {
  if (!started_frame_) return;
  StartedFrame started = std::move(*started_frame_);
  started_frame_.reset();
  auto png = started.capture.take();
  // A screenshot that failed is a skipped frame; nothing is marked.
  if (!png.ok() || !png->has_value()) return;
  store_in_background(std::make_shared<Frame>(Frame{recording_dir_, started.offset, std::move(**png), std::nullopt,
                                                    std::move(started.regions), started.pointer}));
}

void FrameRecorder::collect_stored() {
  hand_over_started();
  while (!storing_.empty()) {
    std::optional<FrameRef> frame;
    try {
      frame = storing_.front().get();
    } catch (...) {
      // A frame that could not be made (no memory) is skipped like any
      // other failed frame.
    }
    storing_.pop_front();
    if (frame) frames_.push_back(std::move(*frame));
  }
}

const std::vector<FrameRef>& FrameRecorder::frames() {
  collect_stored();
  return frames_;
}

bool FrameRecorder::snap(driver::AppDriver& driver, Storing storing) {
  if (capture_unsupported_) return false;
  // Frames are listed in the order they were taken: the last end-of-step
  // picture goes to the writer first, and a frame stored now waits for
  // those before it.
  hand_over_started();
  if (storing == Storing::Now) collect_stored();
  const uint64_t offset = elapsed_ms();
  // The screenshot: the driver's own PNG bytes where it hands them over
  // (decoded only when something must be painted on the frame), else its
  // picture. A driver that can start the screenshot ahead renders it while
  // the regions to mask are looked up; both only read the page.
  std::optional<std::string> taken;
  std::optional<driver::RgbaImage> image;
  std::optional<Result<std::vector<driver::Rect>, driver::DriverError>> rects;
  if (!png_unsupported_) {
    auto started = driver.start_capture();
    if (!started.ok()) return false;
    driver::DriverResult<std::optional<std::string>> png{std::optional<std::string>()};
    if (started->has_value()) {
      rects = resolve_rects(driver, rules_);
      // The page changed while the regions were looked up (the step's
      // action loaded another): regions and picture may show different
      // pages, so the frame is skipped as a failed capture is.
      if (!(*started)->same_page()) return false;
      if (storing == Storing::Background && rects->ok()) {
        // The end-of-step picture is handed over when the next frame is
        // taken or the recording ends; until then the driver lets only
        // reads of the page go ahead of it.
        started_frame_ = StartedFrame{std::move(**started), offset, std::move(*rects).value(), pointer_};
        return true;
      }
      png = (*started)->take();
    } else {
      png = driver.capture_png();
    }
    if (!png.ok()) return false;
    if (png->has_value())
      taken = std::move(**png);
    else
      png_unsupported_ = true;
  }
  if (!taken) {
    auto shot = driver.capture();
    if (!shot.ok()) return false;
    if (!shot->has_value()) {
      capture_unsupported_ = true;
      return false;
    }
    image = std::move(**shot);
  }
  // Every region to mask must be known before anything of the frame is
  // kept: a frame whose regions cannot be resolved is withheld, never
  // stored unmasked.
  if (!rects) rects = resolve_rects(driver, rules_);
  if (!rects->ok()) {
    // A screenshot that does not decode is a failed capture, not a
    // withheld frame.
    if (taken && !decode_image(*taken).ok()) return false;
    drop_pending_ = true;
    return false;
  }
  auto frame = std::make_shared<Frame>(
      Frame{recording_dir_, offset, std::move(taken), std::move(image), std::move(*rects).value(), pointer_});
  if (storing == Storing::Background) {
    // The end-of-step frame is encoded and written while the run goes on.
    store_in_background(std::move(frame));
    return true;
  }
  std::optional<FrameRef> stored = frame->store();
  if (!stored) return false;
  frames_.push_back(std::move(*stored));
  return true;
}

void FrameRecorder::step_started(driver::AppDriver& driver, std::string_view id) {
  open_step_.emplace(std::string(id), elapsed_ms());
  pointer_snapped_ = false;
  if (options_.detail == RecordingDetail::Low && steps_finished_ == 0 && frames_.empty()) snap(driver);
}

bool FrameRecorder::pointer_event(driver::AppDriver& driver, const driver::UiaSelector& target, double x_pct,
                                double y_pct) {
  if (!options_.highlight_cursor || options_.detail == RecordingDetail::Off || pointer_snapped_) return false;
  auto rect = driver.element_rect(target);
  if (!rect.ok() || !rect->has_value()) return false;
  pointer_ = pointer_mark(**rect, x_pct, y_pct);
  const bool written = snap(driver);
  if (written) pointer_snapped_ = true;
  // The pointer stays where it is for every later frame, without the halo.
  pointer_->click = false;
  return written;
}

void FrameRecorder::close_open_step() {
  if (!open_step_) return;
  StepTiming t{std::move(open_step_->first), open_step_->second, elapsed_ms(), std::nullopt};
  if (drop_pending_) t.frames_dropped = std::string(kFramesDroppedRedaction);
  drop_pending_ = false;
  open_step_.reset();
  steps_.push_back(std::move(t));
}

void FrameRecorder::step_finished(driver::AppDriver& driver) {
  if (steps_finished_ < std::numeric_limits<uint64_t>::max()) ++steps_finished_;
  bool take = false;
  switch (options_.detail) {
    case RecordingDetail::Full: take = !pointer_snapped_; break;
    case RecordingDetail::Low: take = steps_finished_ % 5 == 0; break;
    case RecordingDetail::Off: break;
  }
  // At `full` the end-of-step frame is stored in the background: its
  // outcome decides nothing at that detail.
  const Storing storing = options_.detail == RecordingDetail::Full ? Storing::Background : Storing::Now;
  if (take && snap(driver, storing)) last_snapped_step_ = steps_finished_;
  close_open_step();
}

std::optional<Recording> FrameRecorder::finish_with_driver(driver::AppDriver& driver) && {
  if (options_.detail == RecordingDetail::Low && steps_finished_ > 0 && steps_finished_ != last_snapped_step_ &&
      snap(driver)) {
    last_snapped_step_ = steps_finished_;
    // The final frame falls inside the last step's span.
    if (!steps_.empty()) steps_.back().end_ms = elapsed_ms();
  }
  return std::move(*this).finish();
}

std::optional<Recording> FrameRecorder::finish() && {
  close_open_step();
  collect_stored();
  if (frames_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(recording_dir_.str()), ec);
    return std::nullopt;
  }
  Recording out;
  out.format = std::string(kRecordingFormat);
  out.dir = dir_name_;
  if (options_.video) {
    const Path gif = recording_dir_.join(Path(kRecordingGifName));
    if (write_recording_gif(recording_dir_, frames_, gif).ok()) out.gif = std::string(kRecordingGifName);
  }
  out.frames = std::move(frames_);
  out.steps = std::move(steps_);
  return out;
}

}  // namespace vs::evidence
