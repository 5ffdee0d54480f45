// The animated GIF of a run recording: the stored frames, narrowed to at
// most 880 pixels, each reduced to its own palette, paced like the real run
// and looping forever.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "evidence/recording.h"

namespace vs::evidence {

// Frames wider than this are scaled down to it in the GIF.
inline constexpr uint32_t kGifMaxWidth = 880;
// The shortest and longest delay between two frames, and the last frame's.
inline constexpr uint32_t kGifMinDelayMs = 350;
inline constexpr uint32_t kGifMaxDelayMs = 1400;
inline constexpr uint32_t kGifLastDelayMs = 2000;

// The size a frame of w × h takes in the GIF: unchanged up to 880 pixels
// wide, else 880 × max(1, h × 880 / w) (integer division).
std::pair<uint32_t, uint32_t> gif_frame_size(uint32_t w, uint32_t h);

// The display time of each frame in milliseconds: the gap to the next
// frame's offset clamped to 350..1400, and 2000 for the last.
std::vector<uint32_t> gif_delays_ms(const std::vector<FrameRef>& frames);

// Writes `out` from the frames' PNG files in `dir`, in order, each at the
// top-left corner with its delay (rounded to the GIF's hundredths of a
// second), the animation looping endlessly. The file is written beside
// itself under a temporary name and renamed into place only when complete;
// on any failure (a frame that cannot be read, decoded or encoded, a write
// error) the temporary file is removed and the error's text returned.
Result<void, std::string> write_recording_gif(const Path& dir, const std::vector<FrameRef>& frames,
                                              const Path& out);

}  // namespace vs::evidence
