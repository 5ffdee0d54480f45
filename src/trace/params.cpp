// The typed parameter views, read from and written into the stored open
// object through their descriptions in trace/describe.h.
#include "trace/params.h"

#include <map>
#include <type_traits>

#include "trace/describe.h"

namespace vs::trace {
namespace {

template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

// A declared dialog that does not read refuses the whole view; any other
// member that does not read counts as absent.
template <class T>
constexpr bool refuses_unreadable = std::is_same_v<T, Dialog>;

// A map of texts is read member by member: its text members are kept.
template <class T>
constexpr bool is_text_map = std::is_same_v<T, std::map<std::string, std::string>>;

}  // namespace

template <class V>
Result<V, std::string> read_params(const json::Object& params) {
  V out{};
  std::optional<std::string> refused;
  codec::detail::each_field<V>([&](const auto& f) {
    using Field = typename std::decay_t<decltype(f)>::value_type;
    // A member that is there is read as the field's value type: null is a
    // value of the wrong type, not absence.
    using Inner = typename Unwrapped<Field>::type;
    if (refused) return;
    if (f.presence == codec::Presence::Def) out.*(f.member) = f.default_value();
    auto it = params.find(std::string(f.key));
    if (it == params.end()) return;
    if constexpr (is_text_map<Inner>) {
      Inner texts;
      if (it->second.is_object())
        for (const auto& [key, value] : it->second.as_object())
          if (value.is_string()) texts.emplace(key, value.as_string());
      out.*(f.member) = std::move(texts);
      return;
    }
    auto v = codec::Codec<Inner>::read(json::to_content(it->second), codec::Road::json_value());
    if (v.ok()) {
      out.*(f.member) = std::move(v).value();
    } else if constexpr (refuses_unreadable<Inner>) {
      refused = std::move(v).error().msg;
    }
  });
  if (refused) return err(std::move(*refused));
  return out;
}

template <class V>
void write_params(const V& view, json::Object& params) {
  codec::detail::each_field<V>([&](const auto& f) {
    using Field = typename std::decay_t<decltype(f)>::value_type;
    const Field& v = view.*(f.member);
    std::string key(f.key);
    if (f.skipped(v)) {
      params.erase(key);
      return;
    }
    params.insert_or_assign(std::move(key), json::from_content(codec::Codec<Field>::write(v)));
  });
}

#define VS_PARAMS_VIEW(V)                                                   \
  template Result<V, std::string> read_params<V>(const json::Object&); \
  template void write_params<V>(const V&, json::Object&)

VS_PARAMS_VIEW(LaunchParams);
VS_PARAMS_VIEW(ClickParams);
VS_PARAMS_VIEW(PointerParams);
VS_PARAMS_VIEW(DragParams);
VS_PARAMS_VIEW(ScrollParams);
VS_PARAMS_VIEW(CaptureParams);
VS_PARAMS_VIEW(CaptureDownloadParams);
VS_PARAMS_VIEW(SetCheckedParams);
VS_PARAMS_VIEW(TypeTextOptions);
VS_PARAMS_VIEW(ElementExpectation);
VS_PARAMS_VIEW(ApiExpectation);
VS_PARAMS_VIEW(ValueExpectation);
VS_PARAMS_VIEW(SelectorPayload);

#undef VS_PARAMS_VIEW

namespace {

// A view that holds no dialog, read from an object: reading it cannot fail.
template <class V>
V view_of(const json::Object& o) {
  auto v = read_params<V>(o);
  return v.ok() ? std::move(v).value() : V{};
}

template <class V>
V expectation_view(const std::optional<json::Value>& expect) {
  if (!expect || !expect->is_object()) return V{};
  return view_of<V>(expect->as_object());
}

}  // namespace

ElementExpectation expectation_of(const json::Value& expect) {
  if (!expect.is_object()) return ElementExpectation{};
  return view_of<ElementExpectation>(expect.as_object());
}

ApiExpectation api_expectation_of(const std::optional<json::Value>& expect) {
  return expectation_view<ApiExpectation>(expect);
}

ValueExpectation value_expectation_of(const std::optional<json::Value>& expect) {
  return expectation_view<ValueExpectation>(expect);
}

SelectorPayload payload_of(const Selector& rung) { return view_of<SelectorPayload>(rung.payload); }

TypeTextOptions type_text_options(const TypeTextParams& p) { return view_of<TypeTextOptions>(p.extra); }

double Number::to_f64() const {
  return std::visit([](auto v) { return static_cast<double>(v); }, value);
}

void for_each_selector_ref(json::Value& v, const std::function<bool(json::Value& ref)>& rewrite) {
  if (v.is_array()) {
    for (json::Value& item : v.as_array()) for_each_selector_ref(item, rewrite);
    return;
  }
  if (!v.is_object()) return;
  for (auto& [key, item] : v.as_object()) {
    if (key == "selector_ref" && rewrite(item)) continue;
    for_each_selector_ref(item, rewrite);
  }
}

}  // namespace vs::trace
