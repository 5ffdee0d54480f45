// Masking resolved secrets in a text the run stores (a page's HTML, its
// console lines, a report), the input being a secret on the first line and
// the text after it. Masking changes the text exactly when the secret
// occurs in it; and the secret, written into the text in each spelling a
// stored file gives it (as it is, HTML-escaped, inside a JSON string,
// percent-encoded), is found there.
#include <string>

#include "base/unicode.h"
#include "codec/json.h"
#include "fuzz_target.h"
#include "report/html.h"
#include "trace/leak_scan.h"

using namespace vs;

namespace {

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  const std::string_view secret = input.substr(0, eol);
  const std::string_view text = input.substr(eol + 1);
  trace::SecretSet set;
  set.add(secret);
  const std::string scrubbed = set.scrub(text);
  if (set.size() == 0) {
    FUZZ_CHECK(scrubbed == text, scrubbed);
    return 0;
  }
  // A secret that reads "<masked>" is replaced by the same text.
  if (secret != trace::SecretSet::kMask)
    FUZZ_CHECK(set.occurs_in(text) == (scrubbed != text), scrubbed);
  if (!is_valid_utf8(secret)) return 0;
  const std::string json = json::write(json::Value(std::string(secret)));
  const std::string spellings[] = {std::string(secret), report::html_escape(secret), json.substr(1, json.size() - 2),
                                   percent_encoded(secret)};
  for (const std::string& spelling : spellings) {
    const std::string within = std::string(text) + spelling + std::string(text);
    FUZZ_CHECK(set.occurs_in(within), spelling);
  }
  return 0;
}
