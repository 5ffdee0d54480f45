// The typed views of open action parameters, expectations and selector
// payloads, read from any JSON object. A
// view that reads, written back into the object and read again, is the same
// view; it reads the same from the object it writes alone; and writing it
// keeps a member no view names.
#include "codec/json.h"
#include "fuzz_target.h"
#include "trace/params.h"

using namespace vs;

namespace {

template <class V>
void check_view(const json::Object& params) {
  auto first = trace::read_params<V>(params);
  if (!first.ok()) return;
  json::Object written = params;
  trace::write_params(*first, written);
  auto again = trace::read_params<V>(written);
  FUZZ_CHECK(again.ok(), again.error());
  FUZZ_CHECK(*again == *first, json::write(json::Value(written)));
  auto alone = trace::read_params<V>(trace::params_object(*first));
  FUZZ_CHECK(alone.ok(), alone.error());
  FUZZ_CHECK(*alone == *first, json::write(json::Value(trace::params_object(*first))));
  json::Object other = {{"\x01kept", json::Value(true)}};
  trace::write_params(*first, other);
  FUZZ_CHECK(other.count("\x01kept") == 1, json::write(json::Value(other)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = json::parse(fuzz::as_text(data, size));
  if (!parsed.ok() || !parsed->is_object()) return 0;
  const json::Object& o = parsed->as_object();
  check_view<trace::LaunchParams>(o);
  check_view<trace::ClickParams>(o);
  check_view<trace::PointerParams>(o);
  check_view<trace::DragParams>(o);
  check_view<trace::ScrollParams>(o);
  check_view<trace::CaptureParams>(o);
  check_view<trace::CaptureDownloadParams>(o);
  check_view<trace::SetCheckedParams>(o);
  check_view<trace::TypeTextOptions>(o);
  check_view<trace::ElementExpectation>(o);
  check_view<trace::ApiExpectation>(o);
  check_view<trace::ValueExpectation>(o);
  check_view<trace::SelectorPayload>(o);
  return 0;
}
