// Value references inside flow specs and traces.
//
// `${NAME}` is a secret reference: it stands for the process environment
// variable NAME and is resolved only at the moment a value is used, so specs
// and traces never hold the value itself. `${captured.NAME}` is a capture
// reference: it stands for a value the same run remembered earlier (a
// capture step, an API check). Both forms stay unresolved in every stored
// record.
//
// Every function that resolves `${NAME}` takes the run's SecretSet
// (trace/leak_scan.h): each value it resolves (4 characters or more) joins
// that set, so that the run's failure texts, reports and dumps can be masked
// later. The set belongs to the run's context, not to the process.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "codec/json.h"

namespace vs::trace {

class SecretSet;

// A `${NAME}` reference whose environment variable is unset or holds a value
// that is not valid UTF-8.
struct MissingSecret {
  std::string name;

  // "secret ${NAME} is not set in the environment".
  std::string display() const;
  bool operator==(const MissingSecret&) const = default;
};

// A reference found at the text that follows a "${": the NAME (a view into
// the given text) and the bytes it takes including the closing "}".
struct ParsedRef {
  std::string_view name;
  size_t consumed = 0;
};

// Reads a NAME closed by "}" from the text that follows a "${". The text up
// to the first "}" must be an ASCII letter or "_" followed by ASCII letters,
// digits or "_"; anything else is no reference.
std::optional<ParsedRef> parse_ref(std::string_view after_open);

// Replaces every `${NAME}` by the environment value of NAME in one left-to-
// right pass; inserted values are never scanned again. A "${" that opens no
// reference stays as written. The leftmost unresolvable reference fails.
// Values resolved before a failure have already joined `secrets`.
Result<std::string, MissingSecret> resolve_refs(std::string_view text, SecretSet& secrets);

// A copy of `v` with every text resolved by resolve_refs (object keys are
// copied unchanged); arrays in order, objects in ascending key order, and
// the first failure stops the walk.
Result<json::Value, MissingSecret> resolve_refs_in_json(const json::Value& v, SecretSet& secrets);

// Absent stays absent; a present directory goes through resolve_refs.
Result<std::optional<std::string>, MissingSecret> resolve_downloads_dir(
    const std::optional<std::string>& dir, SecretSet& secrets);

// Whether the text holds at least one well-formed `${NAME}`. Does not read
// the environment.
bool has_refs(std::string_view text);

// The NAMEs of all references in order of appearance, repeats included.
std::vector<std::string_view> ref_names(std::string_view text);

// Session values after resolution: cookies as (name, value, domain) in the
// block's order and local-storage pairs in ascending key order.
struct ResolvedCookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  bool operator==(const ResolvedCookie&) const = default;
};
struct ResolvedSession {
  std::vector<ResolvedCookie> cookies;
  std::vector<std::pair<std::string, std::string>> local_storage;
};

// Captured values of a run: capture name to remembered text.
using CaptureMap = std::map<std::string, std::string>;

namespace captures {

// Replaces every `${captured.NAME}` (NAME: anything up to the first "}") by
// the value remembered under NAME; values are inserted as they are and never
// scanned again, and `${NAME}` secret references are left untouched. Errors:
// "unterminated ${captured.…} reference in '{}'" with the whole input, and
// "capture '{}' was never remembered ({})" with "no captures in scope" or
// "in scope: a, b".
Result<std::string, std::string> substitute(std::string_view text, const CaptureMap& captured);

// A copy of `v` with every text substituted (keys unchanged, arrays in
// order, objects in ascending key order); the first error stops the walk.
Result<json::Value, std::string> substitute_json(const json::Value& v, const CaptureMap& captured);

}  // namespace captures

// The error of expanding both kinds of reference: a capture error text, or
// the missing secret.
struct CaptureError {
  std::string message;
  bool operator==(const CaptureError&) const = default;
};
using RefError = std::variant<CaptureError, MissingSecret>;
// A capture error text as a RefError (a map_err mapper for the texts of
// captures::substitute).
inline RefError capture_ref_error(std::string message) { return RefError(CaptureError{std::move(message)}); }
// The error's text: the capture message or the MissingSecret display.
std::string ref_error_text(const RefError& e);

// Expands `${captured.NAME}` and `${NAME}` together in one pass over the
// template: captured text and environment values are inserted verbatim and
// never scanned again, so a captured value holding "${X}" stays literal. A
// capture error anywhere in the text is reported ahead of a missing secret.
Result<std::string, RefError> expand_refs(std::string_view text, const CaptureMap& captured,
                                          SecretSet& secrets);

// expand_refs over the URL of a request. A reference in the URL's base
// (before the first "/", "?" or "#" that follows the scheme's "://"; a
// reference written before any "://" stands for the scheme and host, and
// the base ends with it) stands for the whole address or its base and goes
// in as it is; one after the base sits in a path segment, a query value or
// the fragment and is percent-encoded (every byte but letters, digits,
// "-", ".", "_" and "~"), so a value holding "/", "?", "&", "+", "#" or
// "%" keeps its meaning and cannot change the path or add parameters. An
// encoded secret value joins `secrets` beside the value itself.
Result<std::string, RefError> expand_url_refs(std::string_view text, const CaptureMap& captured,
                                              SecretSet& secrets);

// The same over every text of a JSON value (keys unchanged). Every capture
// reference of the whole value is checked before any secret is resolved.
Result<json::Value, RefError> expand_refs_in_json(const json::Value& v, const CaptureMap& captured,
                                                  SecretSet& secrets);

}  // namespace vs::trace
