// Fuzz target (libFuzzer) for the readers of source drafting: the
// `.gitignore` patterns and their matching, the model's pick of files and
// its draft with citations, and the draft assembled from those lines.
//
// A draft: not built yet. Once tests/fuzz builds its targets with clang and
// -fsanitize=fuzzer, this one links vs_model and the libraries below it
// (src/layers.txt).
//
// Input: split at the first "\n~~~\n": the ignore file before it, the reply
// after it (the whole input is both when there is no marker). The listed
// files are a fixed small set.
//
// Beyond "no crash", each input checks:
// - no pattern is empty or starts with "#", "!" or "/", none ends in "/";
// - the pick holds at most 12 distinct paths, all of them listed;
// - every drafted line has a non-empty text, and a citation only to a
//   listed path;
// - the assembled draft, with a URL inserted, reads back or is refused with
//   a spec error (never an abort).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flow/spec.h"
#include "model/code_author.h"
#include "model/draft.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<std::string> kFiles = {"src/app.ts", "src/cart.ts", "src/generated/x.ts", "lib/a.min.js",
                                         "views/index.html"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t marker = input.find("\n~~~\n");
  const std::string_view ignore = marker == std::string_view::npos ? input : input.substr(0, marker);
  const std::string_view reply = marker == std::string_view::npos ? input : input.substr(marker + 5);

  const auto patterns = vs::model::ignore_patterns(ignore);
  for (const auto& p : patterns) {
    check(!p.empty() && p[0] != '#' && p[0] != '!' && p[0] != '/' && p.back() != '/');
  }
  for (const auto& f : kFiles) (void)vs::model::ignored(f, patterns);

  const auto picked = vs::model::read_pick(reply, kFiles);
  check(picked.size() <= vs::model::kMaxPickedFiles);
  check(std::set<std::string>(picked.begin(), picked.end()).size() == picked.size());
  for (const auto& p : picked) check(std::find(kFiles.begin(), kFiles.end(), p) != kFiles.end());

  const auto lines = vs::model::parse_draft(reply, kFiles);
  std::vector<vs::model::DraftLine> drafted;
  for (const auto& l : lines) {
    check(!l.draft.text.empty());
    if (l.source) check(std::find(kFiles.begin(), kFiles.end(), l.source->first) != kFiles.end());
    drafted.push_back(l.draft);
  }
  if (drafted.empty()) return 0;
  auto text = vs::model::assemble("# fuzz", "name", "web", drafted);
  if (!text.ok()) return 0;
  (void)vs::flow::FlowSpec::parse(vs::model::insert_url(*text, reply.substr(0, 64)));
  return 0;
}
