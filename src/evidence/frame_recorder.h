// FrameRecorder: films a replay or a flow recording as a strip of still
// frames.
//
// At the moments the detail level asks for, the recorder takes a screenshot
// through the run's driver, paints over every region that must not be seen
// (the redaction rules and the password fields), draws the pointer and a
// click halo when asked to, and stores the frame as a PNG named by its time
// and the hash of its bytes. A frame with nothing to paint is made from the
// PNG the driver took (`start_capture`, else `capture_png`) without
// decoding it where its layout allows (unpainted_frame_png); any other is
// decoded, painted and encoded the fast way. At the end it can assemble
// the frames into a looping GIF paced like the run, and returns the
// recording's index.
//
// Recording is evidence only. Apart from creating the recording directory,
// every failure is absorbed (a frame is skipped, the GIF left out) and the
// recorder prints nothing. A started screenshot whose page changed while
// its regions were looked up (`PendingCapture::same_page`) is skipped as a
// failed one is: regions and picture could show different pages.
//
// Calling order: `with_options`; per step `step_started`, any number of
// `pointer_event`, `step_finished`; at the end `finish_with_driver` (or
// `finish` when no driver is left). A recorder dropped without finishing
// leaves its directory and the frames written so far, with no GIF and no
// index. One thread uses a recorder; it holds no locks. At `full` detail
// the end-of-step frame is finished while the run goes on: with a driver
// that starts its screenshots ahead (`start_capture`), the picture is
// taken over when the next frame is taken or the recording ends (the
// driver holds back everything but reads of the page until the picture is
// rendered), and the frame is painted, encoded and written on a thread of
// its own (the driver is not touched there). The recorder waits for it
// before a frame it stores at once, at the end, and when it is dropped.
//
// When frames are taken:
//
//   moment               full                        low
//   step_started         never                       at the first step, before any frame
//   pointer_event        with highlight_cursor, the first pointer frame of the step (both)
//   step_finished        unless a pointer frame      every fifth step
//                        was taken in the step
//   finish_with_driver   never                       when steps were closed after the last
//                                                    end-of-step frame (the final state)
//
// Detail `off` means no recorder; one created with it takes no frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "driver/app_driver.h"
#include "driver/records.h"
#include "driver/rgba_image.h"
#include "evidence/recording.h"
#include "evidence/redaction.h"

namespace vs::evidence {

// How much of a run is filmed.
enum class RecordingDetail : uint8_t { Full = 0, Low = 1, Off = 2 };

// "full", "low" or "off".
std::string_view detail_name(RecordingDetail d);
// Reads a detail from its name; anything else fails with
// "unknown recording detail '{}' (expected full, low, or off)".
Result<RecordingDetail, std::string> parse_recording_detail(std::string_view text);

// The recording settings of a run.
struct RecordingOptions {
  // Assemble "recording.gif" at the end.
  bool video = false;
  // Pointer events move a drawn pointer and mark clicks with a halo.
  bool highlight_cursor = false;
  RecordingDetail detail = RecordingDetail::Full;
  bool operator==(const RecordingOptions&) const = default;
};

// Where the drawn pointer stands, in pixels of the screenshot; `click` asks
// for the click halo on the next frame.
struct PointerMark {
  int32_t x = 0;
  int32_t y = 0;
  bool click = false;
  bool operator==(const PointerMark&) const = default;
};

// The point at x_pct and y_pct percent of the rectangle's box: each
// percentage clamped to 0..100, scaled to the width (height) less one, and
// rounded to the nearest pixel (halves away from zero); `click` is set.
PointerMark pointer_mark(const driver::Rect& rect, double x_pct, double y_pct);

// Draws the pointer onto the picture in place: with `click`, a yellow ring
// of radius 16..22 and a red ring of radius 7..11 blended around the point;
// then the arrow at twice its 13 × 16 sprite size, tip at the point, dark
// outline and white fill. Pixels outside the picture are skipped.
void draw_pointer(driver::RgbaImage& image, const PointerMark& mark);

class FrameWriter;

class FrameRecorder {
 public:
  // Creates `run_dir`/recording (with any missing parents) and a recorder
  // whose clock starts now; the error is the operating system's text.
  static Result<FrameRecorder, std::string> with_options(const Path& run_dir, std::vector<RedactionRule> rules,
                                                       RecordingOptions options);

  FrameRecorder(FrameRecorder&&) noexcept;
  FrameRecorder& operator=(FrameRecorder&&) noexcept;
  ~FrameRecorder();

  // Opens the step `id` (an open step not yet closed is dropped without a
  // timing) and takes the initial-state frame at detail `low`.
  void step_started(driver::AppDriver& driver, std::string_view id);
  // Moves the drawn pointer onto the target at the given percentages of its
  // box and takes a frame with the click halo: only with highlight_cursor,
  // and only for the first pointer frame of a step. True when a frame was
  // written. A target the driver cannot locate changes nothing.
  bool pointer_event(driver::AppDriver& driver, const driver::UiaSelector& target, double x_pct,
                     double y_pct);
  // Closes the open step: takes the end-of-step frame the detail asks for
  // and records the step's timing.
  void step_finished(driver::AppDriver& driver);
  // Takes the final-state frame the detail asks for (stretching the last
  // step's span over it), then `finish`.
  std::optional<Recording> finish_with_driver(driver::AppDriver& driver) &&;
  // Closes a step still open; without any frame removes the recording
  // directory and returns no index; with `video` assembles the GIF.
  std::optional<Recording> finish() &&;

  // The recording directory (the run directory joined with "recording").
  const Path& recording_dir() const { return recording_dir_; }
  // The frames written so far (waiting for those still being written).
  const std::vector<FrameRef>& frames();

 private:
  FrameRecorder(Path dir, std::vector<RedactionRule> rules, RecordingOptions options);

  // Milliseconds since creation, truncated; 0 should the clock read earlier.
  uint64_t elapsed_ms() const;
  // Whether a frame is written before `snap` returns, or on a thread of
  // its own while the run goes on (collected in order before the next
  // frame and at the end).
  enum class Storing : uint8_t { Now, Background };
  // Takes, masks, marks and stores one frame; true when it was written (in
  // the background: when its screenshot and regions were in hand).
  bool snap(driver::AppDriver& driver, Storing storing = Storing::Now);
  // Hands the started end-of-step picture, if any, to the writer.
  void hand_over_started();
  // `hand_over_started`, then waits for the frames being written in the
  // background and lists those written, in the order they were taken.
  void collect_stored();
  struct Frame;
  void store_in_background(std::shared_ptr<Frame> frame);
  void close_open_step();

  Path recording_dir_;
  std::string dir_name_{kRecordingDirName};
  std::vector<RedactionRule> rules_;
  std::vector<FrameRef> frames_;
  // End-of-step frames being encoded and written, oldest first; each ends
  // with its index entry, or none when it could not be written.
  std::deque<std::future<std::optional<FrameRef>>> storing_;
  // The thread that writes them, started with the first; it finishes what
  // it was given before it ends with the recorder.
  std::unique_ptr<FrameWriter> writer_;
  // The last end-of-step frame at `full`: its screenshot still with the
  // driver, its regions found.
  struct StartedFrame {
    driver::PendingCapture capture;
    uint64_t offset;
    std::vector<driver::Rect> regions;
    std::optional<PointerMark> pointer;
  };
  std::optional<StartedFrame> started_frame_;
  std::vector<StepTiming> steps_;
  std::optional<std::pair<std::string, uint64_t>> open_step_;
  std::chrono::steady_clock::time_point started_;
  uint64_t steps_finished_ = 0;
  uint64_t last_snapped_step_ = 0;
  std::optional<PointerMark> pointer_;
  RecordingOptions options_;
  bool pointer_snapped_ = false;
  bool drop_pending_ = false;
  bool capture_unsupported_ = false;
  // The driver answered `capture_png` with none: `capture` alone from then.
  bool png_unsupported_ = false;
};

}  // namespace vs::evidence
