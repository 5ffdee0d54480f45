// The readers of drafting from source code: the `.gitignore` patterns and
// their matching, the model's pick of files and its draft with citations,
// and the draft assembled from those lines.
//
// Input: split at the first "\n~~~\n": the ignore file before it, the reply
// after it (the whole input is both when there is no marker). The listed
// files are a fixed small set.
//
// Checked for each input:
// - no pattern is empty, a comment or a negation, or begins or ends with
//   "/";
// - the pick holds at most 12 distinct paths, all of them listed;
// - every drafted line has a text, and cites only a listed path;
// - an assembled draft, with a URL put in, loads as a flow spec with one
//   step per line.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flow/spec.h"
#include "fuzz_target.h"
#include "model/code_author.h"
#include "model/draft.h"

using namespace vs;

namespace {

const std::vector<std::string> kFiles = {"src/app.ts", "src/cart.ts", "src/generated/x.ts", "lib/a.min.js",
                                         "views/index.html"};

bool listed(const std::string& path) { return std::find(kFiles.begin(), kFiles.end(), path) != kFiles.end(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  constexpr std::string_view kSep = "\n~~~\n";
  const size_t marker = input.find(kSep);
  const std::string_view ignore = marker == std::string_view::npos ? input : input.substr(0, marker);
  const std::string_view reply = marker == std::string_view::npos ? input : input.substr(marker + kSep.size());

  const std::vector<std::string> patterns = model::ignore_patterns(ignore);
  for (const std::string& p : patterns) {
    FUZZ_CHECK(!p.empty() && p[0] != '#' && p[0] != '!' && p[0] != '/' && p.back() != '/', p);
  }
  for (const std::string& f : kFiles) (void)model::ignored(f, patterns);

  const std::vector<std::string> picked = model::read_pick(reply, kFiles);
  FUZZ_CHECK(picked.size() <= model::kMaxPickedFiles, std::to_string(picked.size()));
  FUZZ_CHECK(std::set<std::string>(picked.begin(), picked.end()).size() == picked.size(), "a file picked twice");
  for (const std::string& p : picked) FUZZ_CHECK(listed(p), p);

  std::vector<model::DraftLine> drafted;
  for (const model::CodeDraftLine& l : model::parse_draft(reply, kFiles)) {
    FUZZ_CHECK(!l.draft.text.empty(), "a drafted line without text");
    if (l.source) FUZZ_CHECK(listed(l.source->first), l.source->first);
    drafted.push_back(l.draft);
  }
  if (drafted.empty()) return 0;
  auto text = model::assemble("# fuzz", "name", "web", drafted);
  if (!text.ok()) return 0;
  const std::string with_url = model::insert_url(*text, reply.substr(0, 64));
  auto spec = flow::FlowSpec::parse(with_url);
  // The URL may be refused (a text that is no address); the steps may not.
  if (spec.ok()) FUZZ_CHECK(spec->steps.size() == drafted.size(), with_url);
  return 0;
}
