// Fuzz target (draft, not built): the typed views of open action parameters
// read from any JSON object. Checks beyond "no crash": a view that reads,
// written back into the object and read again, is the same view; it reads
// the same from the object it writes alone; writing it keeps a member no
// view names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/json.h"
#include "trace/params.h"

namespace {

template <class V>
void check_view(const vs::json::Object& params) {
  auto first = vs::trace::read_params<V>(params);
  if (!first.ok()) return;
  vs::json::Object written = params;
  vs::trace::write_params(*first, written);
  auto again = vs::trace::read_params<V>(written);
  if (!again.ok() || !(*again == *first)) std::abort();
  auto alone = vs::trace::read_params<V>(vs::trace::params_object(*first));
  if (!alone.ok() || !(*alone == *first)) std::abort();
  // A member no view names survives the write.
  vs::json::Object other = {{"\x01kept", vs::json::Value(true)}};
  vs::trace::write_params(*first, other);
  if (other.count("\x01kept") != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = vs::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok() || !parsed->is_object()) return 0;
  const vs::json::Object& o = parsed->as_object();
  check_view<vs::trace::LaunchParams>(o);
  check_view<vs::trace::ClickParams>(o);
  check_view<vs::trace::PointerParams>(o);
  check_view<vs::trace::DragParams>(o);
  check_view<vs::trace::ScrollParams>(o);
  check_view<vs::trace::CaptureParams>(o);
  check_view<vs::trace::CaptureDownloadParams>(o);
  check_view<vs::trace::SetCheckedParams>(o);
  check_view<vs::trace::TypeTextOptions>(o);
  check_view<vs::trace::ElementExpectation>(o);
  return 0;
}
