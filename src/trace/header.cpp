#include "trace/describe_header.h"

VS_CODEC_INSTANTIATE(vs::trace::SpecRef);
VS_CODEC_INSTANTIATE(vs::trace::WindowGeometry);
VS_CODEC_INSTANTIATE(vs::trace::AppInfo);
VS_CODEC_INSTANTIATE(vs::trace::AgentBackend);
VS_CODEC_INSTANTIATE(vs::trace::AgentInfo);
VS_CODEC_INSTANTIATE(vs::trace::EnvInfo);
VS_CODEC_INSTANTIATE(vs::trace::RecordingRef);
VS_CODEC_INSTANTIATE(vs::trace::Header);

namespace vs::trace {

std::string_view backend_name(AgentBackend b) { return codec::name_of(b); }

std::string header_line(const Header& h) { return codec::to_json(h); }
json::Value header_value(const Header& h) { return codec::to_value(h); }

}  // namespace vs::trace
