/*
 * Connects actions to the JSON codec and builds the module's small lookups on it. The three hooks
 * turn an action's kind into the concrete payload type and hand the work to that type's codec; the
 * name, step and dialog functions below then mostly delegate to the codec layer or the parameter
 * views.
 */
#include "trace/describe.h"

namespace vs::codec {

// The payload codecs of an action, declared with its description.
Result<trace::Action, DeError> AdjacentEnum<trace::Action>::read_payload(size_t idx, const Content& c,
                                                                          const Road& r) {
  // The unnamed pointer argument only carries the payload type chosen by `idx`. A payload that
  // fails to read returns its error before any action is made.
  return with_payload_type(idx, [&]<class P>(P*) -> Result<T, DeError> {
    auto p = Codec<P>::read(c, r);
    if (!p.ok()) return err(std::move(p).error());
    return make(idx, std::move(p).value());
  });
}

Content AdjacentEnum<trace::Action>::write_payload(const T& a) {
  return visit_payload(a, [](const auto& p) { return Codec<std::decay_t<decltype(p)>>::write(p); });
}

void AdjacentEnum<trace::Action>::debug_payload(std::string& out, const T& a) {
  visit_payload(a, [&](const auto& p) { Codec<std::decay_t<decltype(p)>>::debug(out, p); });
}

}  // namespace vs::codec

VS_TRACE_STEP_RECORDS(VS_CODEC_DEFINE)

namespace vs::trace {

std::string_view tier_name(SelectorTier t) { return codec::name_of(t); }
std::string_view adapter_name(Adapter a) { return codec::name_of(a); }
std::string_view adapter_display(Adapter a) { return codec::debug_name_of(a); }

std::string_view kind_name(const Assertion& a) { return codec::tag_of(a); }
std::string_view kind_name(const Condition& c) { return codec::tag_of(c); }
// The enumerator's value is the index, so the names must stay in the order of `Action::Kind`.
std::string_view kind_name(Action::Kind k) {
  return codec::AdjacentEnum<Action>::names[static_cast<size_t>(k)];
}

Action Action::open(Kind kind, json::Object params) { return Action{kind, std::move(params)}; }

// An action without open parameters reads as an empty object and so has no dialog; a malformed
// dialog comes back as the error.
Result<std::optional<Dialog>, std::string> read_dialog(const Action& a) {
  static const json::Object none;
  const json::Object* params = a.open_params();
  return VS_TRY(read_params<PointerParams>(params ? *params : none)).dialog;
}

// Folds a read error into "no dialog"; callers that must tell the two apart need `read_dialog`.
std::optional<Dialog> dialog_of(const Action& a) {
  auto d = read_dialog(a);
  return d.ok() ? std::move(d).value() : std::nullopt;
}

json::Value dialog_value(const Dialog& d) { return codec::to_value(d); }

std::string step_line(const Step& s) { return codec::to_json(s); }
json::Value step_value(const Step& s) { return codec::to_value(s); }

Result<Step, std::string> step_from_value(const json::Value& v) {
  return codec::from_value<Step>(v).map_err(&codec::DeError::msg);
}

std::string numbered_id(char letter, uint64_t n) {
  std::string digits = std::to_string(n);
  // The test also keeps the unsigned subtraction from wrapping. With letter 's', 7 gives "s0007"
  // and 12345 gives "s12345", so ids sort as text only up to 9999.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return std::string(1, letter) + digits;
}

}  // namespace vs::trace
