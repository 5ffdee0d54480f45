#include "trace/describe_header.h"

VS_CODEC_INSTANTIATE(vs::trace::SessionCookie);
VS_CODEC_INSTANTIATE(vs::trace::SessionSetup);
VS_CODEC_INSTANTIATE(vs::trace::Identities);
VS_CODEC_INSTANTIATE(vs::trace::MockRule);
VS_CODEC_INSTANTIATE(std::vector<vs::trace::MockRule>);
VS_CODEC_INSTANTIATE(vs::trace::ViewportSetup);
VS_CODEC_INSTANTIATE(vs::trace::ClockSetup);
VS_CODEC_INSTANTIATE(vs::trace::RandomSetup);
VS_CODEC_INSTANTIATE(vs::trace::BrowserSetup);
VS_CODEC_INSTANTIATE(vs::trace::Control);
// The optional blocks of flow specs and manifests (null: no block).
VS_CODEC_INSTANTIATE(std::optional<vs::trace::SessionSetup>);
VS_CODEC_INSTANTIATE(std::optional<vs::trace::BrowserSetup>);
VS_CODEC_INSTANTIATE(std::optional<vs::trace::Control>);
