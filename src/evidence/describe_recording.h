// The descriptions of the recording index records. Heavy: include only from
// .cpp files that read or write these records through the codec templates
// (the run report embeds a `Recording`).
#pragma once

#include "codec/describe.h"
#include "evidence/recording.h"

namespace vs::codec {

template <>
struct Record<evidence::FrameRef> {
  using T = evidence::FrameRef;
  static constexpr std::string_view name = "FrameRef";
  static constexpr auto fields = std::tuple{field("offset_ms", &T::offset_ms), field("file", &T::file)};
};

template <>
struct Record<evidence::StepTiming> {
  using T = evidence::StepTiming;
  static constexpr std::string_view name = "StepTiming";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("start_ms", &T::start_ms), field("end_ms", &T::end_ms),
                 field("frames_dropped", &T::frames_dropped).opt()};
};

template <>
struct Record<evidence::Recording> {
  using T = evidence::Recording;
  static constexpr std::string_view name = "Recording";
  static constexpr auto fields =
      std::tuple{field("format", &T::format), field("dir", &T::dir), field("frames", &T::frames),
                 field("steps", &T::steps), field("gif", &T::gif).opt()};
};

}  // namespace vs::codec

// The records whose codecs evidence/recording.cpp instantiates.
#define VS_EVIDENCE_RECORDING_RECORDS(R) \
  R(vs::evidence::FrameRef) \
  R(vs::evidence::StepTiming) \
  R(vs::evidence::Recording)
VS_EVIDENCE_RECORDING_RECORDS(VS_CODEC_EXTERN)
