/*
 * Writes recording indexes as JSON and reads them back; each function is a thin call into the
 * codec.
 */
#include "evidence/describe_recording.h"

VS_EVIDENCE_RECORDING_RECORDS(VS_CODEC_DEFINE)

namespace vs::evidence {

std::string recording_json(const Recording& r, json::Style style) { return codec::to_json(r, style); }

json::Value recording_value(const Recording& r) { return codec::to_value(r); }

Result<Recording, std::string> read_recording(std::string_view text) {
  return codec::from_json_text<Recording>(text);
}

Result<Recording, std::string> recording_from_value(const json::Value& v) {
  // Keeps the error's message alone, to fit the string error type.
  return codec::from_value<Recording>(v).map_err(&codec::DeError::msg);
}

}  // namespace vs::evidence
