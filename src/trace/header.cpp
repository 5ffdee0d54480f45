/*
 * Renders a trace header as one JSON line or a generic value, leaving both conversions to the
 * codec.
 */
#include "trace/describe_header.h"

VS_TRACE_HEADER_RECORDS(VS_CODEC_DEFINE)

namespace vs::trace {

std::string_view backend_name(AgentBackend b) { return codec::name_of(b); }

std::string header_line(const Header& h) { return codec::to_json(h); }
json::Value header_value(const Header& h) { return codec::to_value(h); }

}  // namespace vs::trace
