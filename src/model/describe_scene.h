// The description of SceneElement, shared by the two .cpp files that write
// it (the element alone and inside a clarification). Include only from .cpp
// files: it pulls in codec/describe.h.
#pragma once

#include "codec/describe.h"
#include "model/scene.h"

namespace vs::codec {

template <>
struct Record<model::SceneElement> {
  using T = model::SceneElement;
  static constexpr std::string_view name = "SceneElement";
  static constexpr auto fields = std::tuple{
      field("target", &T::target),    field("tag", &T::tag).opt(),
      field("label", &T::label).opt(), field("text", &T::text).opt(),
      field("type", &T::type).opt(),   field("rule", &T::rule).opt(),
      field("invalid", &T::invalid).opt()};
};

}  // namespace vs::codec
