// The readers of drafting from a document: the step blocks of the
// document's text and the model's reply to one step, with the values file
// and the draft made from what they give.
//
// Input: split at the first "\n~~~\n": the document's text before it, the
// reply after it (the whole input is both when there is no marker).
//
// Checked for each input:
// - every field of a step block is free of line breaks and of leading,
//   trailing and doubled blanks;
// - a reply that reads gives values with names, and when they agree their
//   values file reads back as the same names, sorted, with the same values;
// - its lines assemble into a draft that loads as a flow spec with one step
//   per line (or the assembly is refused with a spec error).
#include <map>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "codec/yaml.h"
#include "flow/spec.h"
#include "fuzz_target.h"
#include "model/doc_author.h"
#include "model/draft.h"

using namespace vs;

namespace {

bool collapsed(const std::string& s) {
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ') return false;
  return s.find("  ") == std::string::npos && s.find('\n') == std::string::npos;
}

void check_values(const std::vector<model::BusinessValue>& values) {
  auto text = model::values_yaml(values);
  if (!text.ok()) {
    FUZZ_CHECK(text.error().kind == model::DocAuthorError::Kind::ConflictingValues, text.error().display());
    return;
  }
  std::map<std::string, std::string> expected;
  bool readable = true;
  for (const model::BusinessValue& v : values) {
    FUZZ_CHECK(!v.name.empty(), "a value without a name");
    expected[v.name] = v.value;
    readable = readable && is_valid_utf8(v.value);
  }
  // A value that is not UTF-8 makes a file no reader takes; the file is
  // then only required to be written.
  if (!readable) return;
  auto doc = yaml::compose(*text);
  FUZZ_CHECK(doc.ok(), *text + "\n" + doc.error());
  FUZZ_CHECK(doc->kind == codec::Content::Map && doc->entries.size() == expected.size(), *text);
  auto want = expected.begin();
  for (const auto& [key, value] : doc->entries) {
    FUZZ_CHECK(key.s == want->first && value.kind == codec::Content::Str && value.s == want->second, *text);
    ++want;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  constexpr std::string_view kSep = "\n~~~\n";
  const size_t marker = input.find(kSep);
  const std::string_view doc = marker == std::string_view::npos ? input : input.substr(0, marker);
  const std::string_view reply = marker == std::string_view::npos ? input : input.substr(marker + kSep.size());

  if (auto steps = model::hp_alm::parse(doc)) {
    FUZZ_CHECK(!steps->empty(), "step blocks found but none kept");
    for (const model::DocStepRecord& s : *steps) {
      FUZZ_CHECK(collapsed(s.name) && collapsed(s.description) && collapsed(s.expected) && collapsed(s.actual),
                 s.name + "|" + s.description + "|" + s.expected + "|" + s.actual);
      (void)model::doc_step_prompt(s);
    }
  }

  auto t = model::read_translation(reply);
  if (!t.ok()) {
    FUZZ_CHECK(t.error().kind == model::DocAuthorError::Kind::InvalidValue, t.error().display());
    return 0;
  }
  check_values(t->values);
  if (t->lines.empty()) return 0;
  auto draft = model::assemble("# fuzz", "name", "web", t->lines);
  if (!draft.ok()) return 0;
  auto spec = flow::FlowSpec::parse(*draft);
  FUZZ_CHECK(spec.ok(), *draft + "\n" + spec.error().text());
  FUZZ_CHECK(spec->steps.size() == t->lines.size(), *draft);
  return 0;
}
