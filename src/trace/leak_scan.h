// The secret-leak scan and the run-wide set of resolved secret values.
//
// A flow spec can declare, with `assert_no_secret_leak` steps, secrets that
// must never show up in what the application displays or emits. At the end
// of a run the caller hands the texts it observed (a corpus of labelled
// texts) to scan_corpus, which resolves each declared secret and searches
// the corpus for its value.
//
// Independently of any declaration, every `${NAME}` value resolved during a
// recording or a run is remembered in that run's SecretSet (held by its run
// context, never process-wide), and every text the run stores, shows or
// sends to a model is scrubbed with it. Scrubbing finds a value however the
// text spells its characters: as written, or escaped the way stored texts
// escape them (HTML character references in page dumps and reports, JSON
// string escapes, percent-encoding in addresses), so a value that holds
// "&", "<", "\"" or "+" is masked in a page dump or an address as well.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json.h"

namespace vs::trace {

// Values shorter than this many characters are neither scanned for nor
// masked: they would match ordinary text.
inline constexpr size_t kMinSecretChars = 4;

// One `assert_no_secret_leak` step of a spec.
struct LeakAssertion {
  // The references as the author wrote them (normally one `${NAME}` each).
  std::vector<std::string> declared;
  // The 1-based position of the step among the spec's top-level steps.
  uint64_t step = 0;
  bool operator==(const LeakAssertion&) const = default;
};

// One observed text and the label that says where it came from.
struct CorpusEntry {
  std::string label;
  std::string text;
};
using Corpus = std::vector<CorpusEntry>;

// Whether a flow of this app kind yields texts the scan can search: the
// kinds with a readable output in trace/app_kinds.def, compared byte for
// byte.
bool has_readable_corpus(std::string_view app_kind);

class SecretSet;

// Scans the corpus for the values of every declared secret. Nothing when no
// assertion fails; otherwise the failure text of the first failing assertion
// (a missing secret, a value too short to scan for, or the leaks found).
// Reads the environment; the values it resolves join `secrets`.
std::optional<std::string> scan_corpus(const std::vector<LeakAssertion>& assertions,
                                       const Corpus& corpus, SecretSet& secrets);

// A thread-safe set of secret values to mask. Values of fewer than
// kMinSecretChars characters are not kept. One set belongs to one run (or
// one recording) and lives as long as its run context: two runs in one
// process never share a set. A value is never removed, so a value masked
// once stays masked for the rest of the run.
class SecretSet {
 public:
  static constexpr std::string_view kMask = "<masked>";

  SecretSet() = default;
  SecretSet(const SecretSet&) = delete;
  SecretSet& operator=(const SecretSet&) = delete;

  // Keeps a value; `name`, when given, is the `${NAME}` it was resolved
  // from (the first name given for a value is kept).
  void add(std::string_view value, std::string_view name = {});
  // The text with every occurrence of a kept value replaced by "<masked>".
  // An occurrence is the value's characters in order, each one either as
  // written or in one of the escaped spellings below, which may mix:
  //   HTML    "&amp;" "&lt;" "&gt;" "&quot;" "&apos;" "&nbsp;" (and the
  //           upper-case AMP, LT, GT, QUOT), "&#38;", "&#x26;"
  //   JSON    \" \\ \/ \b \f \n \r \t, \u0026
  //           (a surrogate pair above U+FFFF)
  //   URL     "%26" (either letter case; each byte of a multi-byte
  //           character), "+" for a space
  // An escape is masked whole, never cut, so an escaped text stays well
  // formed. One left-to-right pass; where values overlap at a position the
  // longest occurrence is masked, and the mask itself is never scanned
  // again.
  std::string scrub(std::string_view text) const;
  // Scrubs a text in place; false when nothing was masked.
  bool scrub_in_place(std::string& text) const;
  // A copy of a JSON value with every text and every object key scrubbed.
  json::Value scrub_value(const json::Value& v) const;

  // Whether the text holds a kept value, in any spelling scrub finds.
  bool occurs_in(std::string_view text) const;

  // The kept values that were resolved from a `${NAME}`, as (value, NAME),
  // longest value first, then by bytes.
  std::vector<std::pair<std::string, std::string>> named_values() const;

  // Every kept value, longest first, then by bytes (to hand the set to a
  // process of our own, which adds them to a set of its own).
  std::vector<std::string> values() const;

  // Whether the value itself is kept.
  bool contains(std::string_view value) const;
  size_t size() const;
  void clear();

 private:
  // One character of a kept value: its code point (kInvalidUnit for a byte
  // that is not UTF-8, which matches only as written) and its bytes.
  struct Unit {
    char32_t cp;
    uint32_t offset;
    uint32_t size;
  };
  struct Kept {
    std::string value;
    std::vector<Unit> units;
    std::string name;
  };

  // Kept longest first, then by bytes, without repeats.
  mutable std::mutex mu_;
  std::vector<Kept> values_;
  // The bytes an occurrence can start with: a value's first byte, and the
  // first byte of every escape.
  std::array<bool, 256> first_bytes_{};

  // The end of the longest occurrence of any kept value at `pos`, or 0.
  size_t match_end_locked(std::string_view text, size_t pos) const;
  std::string scrub_locked(std::string_view text, bool* changed) const;
  json::Value scrub_value_locked(const json::Value& v) const;
};

}  // namespace vs::trace
