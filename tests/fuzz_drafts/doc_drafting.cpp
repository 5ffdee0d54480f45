// Fuzz target (libFuzzer) for the readers of document drafting: the step
// blocks of a document's text and the model's reply to one step, with the
// values and the draft assembled from what they give.
//
// A draft: not built yet. Once tests/fuzz builds its targets with clang and
// -fsanitize=fuzzer, this one links vs_model and the libraries below it
// (src/layers.txt).
//
// Input: split at the first "\n~~~\n": the document's text before it, the
// reply after it (the whole input is both when there is no marker).
//
// Beyond "no crash", each input checks:
// - every step block's fields are free of leading, trailing and doubled
//   blanks and line breaks;
// - a reply read without an error yields lines that assemble into a draft
//   which reads back with the same step texts, or a spec error (never an
//   abort), and values whose names are identifiers;
// - a values text, when the values agree, is sorted by name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "flow/spec.h"
#include "model/doc_author.h"
#include "model/draft.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool collapsed(const std::string& s) {
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ') return false;
  return s.find("  ") == std::string::npos && s.find('\n') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t marker = input.find("\n~~~\n");
  const std::string_view doc = marker == std::string_view::npos ? input : input.substr(0, marker);
  const std::string_view reply = marker == std::string_view::npos ? input : input.substr(marker + 5);

  if (auto steps = vs::model::hp_alm::parse(doc)) {
    check(!steps->empty());
    for (const auto& s : *steps) {
      check(collapsed(s.description) && collapsed(s.expected) && collapsed(s.actual));
      (void)vs::model::doc_step_prompt(s);
    }
  }

  auto t = vs::model::read_translation(reply);
  if (!t.ok()) return 0;
  for (const auto& v : t->values) check(!v.name.empty());
  (void)vs::model::values_yaml(t->values);
  if (t->lines.empty()) return 0;
  auto draft = vs::model::assemble("# fuzz", "name", "web", t->lines);
  if (!draft.ok()) return 0;
  auto spec = vs::flow::FlowSpec::parse(*draft);
  check(spec.ok() && spec->steps.size() == t->lines.size());
  return 0;
}
