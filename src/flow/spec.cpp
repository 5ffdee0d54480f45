// The flow spec record: its reading instantiations and JSON forms.
#include "flow/describe_spec.h"

VS_FLOW_SPEC_RECORDS(VS_CODEC_DEFINE)

namespace vs::flow {

std::string FlowSpec::to_json() const { return codec::to_json(*this); }

json::Value FlowSpec::to_value() const { return codec::to_value(*this); }

}  // namespace vs::flow
