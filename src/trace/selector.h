// One rung of a step's selector ladder, its tier and the adapter that made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "codec/json.h"

namespace vs::trace {

// The kinds of locator, from the most to the least robust.
enum class SelectorTier : uint8_t { A11y, NativeId, Structural, TextAnchor, VisualTemplate, AiRelocation };

// The driver family of a rung's provenance and of a trace's app.
enum class Adapter : uint8_t { Uia, SapCom, Web, Vision, Api, Agent, Multi };

// The tier's JSON name ("native_id"), as reports and heal compare it.
std::string_view tier_name(SelectorTier t);
// The adapter's JSON name ("sap-com") and display name ("SapCom").
std::string_view adapter_name(Adapter a);
std::string_view adapter_display(Adapter a);

struct Selector {
  SelectorTier tier = SelectorTier::A11y;
  Adapter provenance = Adapter::Web;
  std::optional<double> confidence;
  json::Object payload;
  bool operator==(const Selector&) const = default;
};

}  // namespace vs::trace
