// The typed parameter views, read from and written into the stored open
// object through their descriptions in trace/describe.h.
#include "trace/params.h"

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

#undef VS_PARAMS_VIEW

TypeTextOptions type_text_options(const TypeTextParams& p) {
  // The view holds no dialog, so reading it cannot fail.
  auto options = read_params<TypeTextOptions>(p.extra);
  return options.ok() ? std::move(options).value() : TypeTextOptions{};
}

ElementExpectation expectation_of(const json::Value& expect) {
  if (!expect.is_object()) return ElementExpectation{};
  // The view holds no dialog, so reading it cannot fail.
  auto e = read_params<ElementExpectation>(expect.as_object());
  return e.ok() ? std::move(e).value() : ElementExpectation{};
}

double Number::to_f64() const {
  return std::visit([](auto v) { return static_cast<double>(v); }, value);
}

}  // namespace vs::trace
