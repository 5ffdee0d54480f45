// The recording index: its three JSON forms and its reading rules.
#include "evidence/recording.h"

#include <gtest/gtest.h>

namespace vs::evidence {
namespace {

// One step has a reason for dropped frames and the other has none, so a single value covers both
// the written and the omitted form of that optional. Format and dir are not set here; the texts
// below show their defaults.
Recording sample() {
  Recording r;
  r.frames = {{0, "frame-00000000-00000000000000aa.png"}, {1250, "frame-00001250-0123456789abcdef.png"}};
  r.steps = {{"s0001", 0, 1200, std::string("redaction")}, {"s0002", 1200, 1300, std::nullopt}};
  r.gif = "recording.gif";
  return r;
}

TEST(RecordingIndex, CompactTextKeepsFieldOrder) {
  // The comparison is of the whole text, so field order is part of the contract: gif comes last,
  // and s0002 has no frames_dropped key instead of a null.
  EXPECT_EQ(recording_json(sample()),
            R"({"format":"filmstrip/1","dir":"recording","frames":[)"
            R"({"offset_ms":0,"file":"frame-00000000-00000000000000aa.png"},)"
            R"({"offset_ms":1250,"file":"frame-00001250-0123456789abcdef.png"}],"steps":[)"
            R"({"id":"s0001","start_ms":0,"end_ms":1200,"frames_dropped":"redaction"},)"
            R"({"id":"s0002","start_ms":1200,"end_ms":1300}],"gif":"recording.gif"})");
}

TEST(RecordingIndex, AbsentGifIsLeftOutAndEmptyListsAreWritten) {
  Recording r;
  // The empty lists have to be written because the reader refuses an index without frames or
  // steps. A missing gif is accepted.
  EXPECT_EQ(recording_json(r), R"({"format":"filmstrip/1","dir":"recording","frames":[],"steps":[]})");
}

TEST(RecordingIndex, PrettyText) {
  Recording r;
  r.frames = {{7, "frame-00000007-0000000000000001.png"}};
  r.steps = {{"s0001", 0, 9, std::nullopt}};
  // Two spaces per level, one space after each colon and no newline at the end.
  EXPECT_EQ(recording_json(r, json::Style::Pretty),
            "{\n"
            "  \"format\": \"filmstrip/1\",\n"
            "  \"dir\": \"recording\",\n"
            "  \"frames\": [\n"
            "    {\n"
            "      \"offset_ms\": 7,\n"
            "      \"file\": \"frame-00000007-0000000000000001.png\"\n"
            "    }\n"
            "  ],\n"
            "  \"steps\": [\n"
            "    {\n"
            "      \"id\": \"s0001\",\n"
            "      \"start_ms\": 0,\n"
            "      \"end_ms\": 9\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(RecordingIndex, GenericValueSortsKeysAndCarriesTheSameValues) {
  const json::Value v = recording_value(sample());
  // Sorting applies at every level: gif moves between frames and steps, and end_ms comes before
  // start_ms.
  EXPECT_EQ(json::write(v),
            R"({"dir":"recording","format":"filmstrip/1","frames":[)"
            R"({"file":"frame-00000000-00000000000000aa.png","offset_ms":0},)"
            R"({"file":"frame-00001250-0123456789abcdef.png","offset_ms":1250}],"gif":"recording.gif","steps":[)"
            R"({"end_ms":1200,"frames_dropped":"redaction","id":"s0001","start_ms":0},)"
            R"({"end_ms":1300,"id":"s0002","start_ms":1200}]})");
  // Reading back from the sorted form shows that the reader goes by key, not by position.
  auto back = recording_from_value(v);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, sample());
}

TEST(RecordingIndex, WrittenTextReadsBackEqual) {
  for (auto style : {json::Style::Compact, json::Style::Pretty}) {
    auto back = read_recording(recording_json(sample(), style));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, sample());
  }
}

TEST(RecordingIndex, NullOptionalsAndUnknownKeysRead) {
  // The unknown keys sit in a step, at the top level and in a frame, one of them holding a nested
  // object. The format comes last, so nothing may depend on seeing it first.
  auto r = read_recording(
      R"({"steps":[{"id":"a","end_ms":5,"start_ms":1,"frames_dropped":null,"note":1}],"gif":null,)"
      R"("x":{"y":[]},"frames":[{"file":"f.png","offset_ms":3,"z":true}],"dir":"rec","format":"filmstrip/1"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->gif.has_value());
  EXPECT_EQ(r->dir, "rec");
  ASSERT_EQ(r->steps.size(), 1u);
  // The text gives end_ms before start_ms; a reader filling fields by position would swap 1 and 5.
  EXPECT_EQ(r->steps[0], (StepTiming{"a", 1, 5, std::nullopt}));
  EXPECT_EQ(r->frames, (std::vector<FrameRef>{{3, "f.png"}}));
}

TEST(RecordingIndex, ReadingFailsWithTheReadersError) {
  struct Case {
    const char* text;
    const char* error_start;
  };
  // A repeated key is refused even when both values agree. Null is refused for frames, although
  // gif accepts it. The number 18446744073709551616 is 2^64, one above the u64 maximum, so it is
  // reported as floating point, while -1 is an integer with a bad value.
  const Case cases[] = {
      {R"({"format":"filmstrip/1","dir":"recording","frames":[]})", "missing field `steps`"},
      {R"({"format":"filmstrip/1","dir":"recording","steps":[]})", "missing field `frames`"},
      {R"({"format":"filmstrip/1","dir":"recording","frames":[],"steps":[{"id":"a","start_ms":0}]})",
       "missing field `end_ms`"},
      {R"({"format":"filmstrip/1","dir":"recording","frames":[{"file":"f"}],"steps":[]})",
       "missing field `offset_ms`"},
      {R"({"format":"f","format":"f","dir":"d","frames":[],"steps":[]})", "duplicate field `format`"},
      {R"({"format":"f","dir":"d","frames":[{"offset_ms":-1,"file":"f"}],"steps":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"format":"f","dir":"d","frames":[{"offset_ms":1.5,"file":"f"}],"steps":[]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"format":"f","dir":"d","frames":[{"offset_ms":18446744073709551616,"file":"f"}],"steps":[]})",
       "invalid type: floating point"},
      {R"({"format":"f","dir":7,"frames":[],"steps":[]})", "invalid type: integer `7`, expected a string"},
      {R"({"format":"f","dir":"d","frames":null,"steps":[]})", "invalid type: null, expected a sequence"},
      {R"({"format":"f","dir":"d","frames":[],"steps":[],"gif":3})", "invalid type: integer `3`"},
  };
  for (const auto& c : cases) {
    auto r = read_recording(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    // The table can leave out the position at the end of the message.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.text << "\n  -> " << r.error();
    // No text contains a newline, so the line is 1 in each case; the column is not pinned.
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace vs::evidence
