/*
 * Gathers business values into one ordered list, then places them in the environment with a way
 * back. Precedence comes from order alone: file entries go first, --var items follow, and a later
 * set of the same name overwrites the earlier one. Syntax, type and name checks belong to the
 * reading half, so a malformed item is refused before any variable changes. The placing half works
 * through EnvOverlay, whose lifetime decides how long the values stay.
 */
#include "commands/values.h"

#include <sys/stat.h>

#include <array>

#include "base/format.h"
#include "base/fs.h"
#include "base/unicode.h"
#include "codec/content.h"
#include "codec/yaml.h"
#include "commands/suite_context.h"
#include "trace/paths.h"

namespace vs::commands {

Result<void, std::string> EnvOverlay::set(std::string_view name, std::string_view value) {
  // A moved-from overlay has a null saver; making one here keeps such an object usable.
  if (!saver_) saver_ = std::make_unique<EnvSaver>();
  VS_TRY_VOID(saver_->try_set(name, value));
  // Reached only after the variable was set, so a refused name is not listed. The search keeps a
  // name set twice at its first position.
  for (const auto& n : names_)
    if (n == name) return {};
  names_.emplace_back(name);
  return {};
}

void EnvOverlay::restore() {
  saver_.reset();  // the saver puts every name back, last recorded first
  // Built only after the old saver is gone: a plain assignment would construct the new one while
  // the old one's changes were still in place.
  saver_ = std::make_unique<EnvSaver>();
  names_.clear();
}

bool values_file_may_set(std::string_view name) {
  // substr clamps to the name's length, so a name shorter than the prefix, such as `LD`, just
  // compares unequal.
  auto starts = [&](std::string_view p) { return name.substr(0, p.size()) == p; };
  // Decides the whole prefix at once: VORNSTEAD_SQL_USER may be set, VORNSTEAD_HEADED may not.
  if (starts("VORNSTEAD_")) return starts("VORNSTEAD_SQL_");
  if (starts("OPENAI_") || starts("ANTHROPIC_") || starts("LD_") || starts("PYTHON")) return false;
  if (name == "CHROME" || name == "PATH" || name == "HOME" || name == "SSL_CERT_FILE") return false;
  static constexpr std::array<std::string_view, 5> kProxies = {"http_proxy", "https_proxy", "all_proxy",
                                                              "no_proxy", "ftp_proxy"};
  // Only the proxy names are compared without regard to case, so HTTPS_PROXY and https_proxy are
  // both refused.
  const std::string lower = ascii_lower(name);
  for (auto p : kProxies)
    if (lower == p) return false;
  return true;
}

namespace {

// A tag that the YAML core schema does not resolve by itself ("!ref");
// the non-specific "!" and the core "tag:yaml.org,2002:*" tags are not
// custom.
bool custom_tag(const codec::Content& c) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  return !c.tag.empty() && c.tag != "!" && c.tag.rfind("tag:yaml.org,2002:", 0) != 0;
}

// A text that holds no YAML document at all: nothing but white space,
// comments and line ends.
bool holds_no_document(std::string_view text) {
  // A line holding just "---" counts as content here, so such a file is left to the YAML parser.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    if (!line.empty() && line[0] != '#') return false;
    pos = end + 1;
  }
  return true;
}

// The environment text of one value, or none for a value that cannot be
// one (null, collections, custom-tagged values).
std::optional<std::string> value_text(const codec::Content& v) {
  // Tested before the kind, since a tagged scalar such as `!ref x` would otherwise pass as plain
  // text.
  if (custom_tag(v)) return std::nullopt;
  switch (v.kind) {
    case codec::Content::Str: return v.s;
    case codec::Content::Bool: return std::string(v.b ? "true" : "false");
    case codec::Content::U64: return std::to_string(v.u);
    case codec::Content::I64: return std::to_string(v.i);
    // std::to_string would print a fixed six decimals and turn 1e-7 into 0.000000.
    case codec::Content::F64: return yaml::number_text(yaml::Value(v.f));
    default: return std::nullopt;
  }
}

}  // namespace

Result<void, std::string> read_values_file(const Path& path, BusinessValues& out) {
  const std::string shown = path.display();
  const std::string text = VS_TRY(read_text_file(path.str(), limits::kValuesFile).map_err(prefixed("reading " + shown + ": ")));
  // An empty or comment-only file is an error, not an empty set of values.
  if (holds_no_document(text)) return err(fmt("parsing {}: {}", {shown, "EOF while parsing a value"}));
  const codec::Content doc = VS_TRY(yaml::compose(text).map_err(prefixed("parsing " + shown + ": ")));
  // The generic reading refuses what composing keeps (a key given twice).
  VS_TRY_VOID(yaml::from_content(doc).map_err(prefixed("parsing " + shown + ": ")));

  if (doc.kind != codec::Content::Map) return err(fmt("values file {} must be a YAML mapping", {shown}));
  // Entries collect here and reach `out` only after the last one has passed its checks.
  BusinessValues read;
  for (const auto& [key, value] : doc.entries) {
    if (key.kind != codec::Content::Str) return err(fmt("values file {} has a non-string key", {shown}));
    const std::string& name = key.s;
    if (!valid_env_name(name))
      return err(fmt("values file {} key `{}` is invalid (must match [A-Za-z_][A-Za-z0-9_]*)", {shown, name}));
    auto text_value = value_text(value);
    if (!text_value)
      return err(fmt("values file {} key `{}` must be a string, number, or bool", {shown, name}));
    if (!values_file_may_set(name))
      return err(fmt("values file {} key `{}` names an engine, provider or loader setting, which a values "
                     "file may not set (pass it with --var or set it in the environment)",
                     {shown, name}));
    if (text_value->find('\0') != std::string::npos)
      return err(fmt("values file {} key `{}` holds a NUL character, which the environment cannot carry",
                     {shown, name}));
    read.push_back(driver::BusinessValue{name, std::move(*text_value), shown});
  }
  for (auto& v : read) out.push_back(std::move(v));
  return {};
}

Result<BusinessValues, std::string> read_values(const Path& spec, const ValuesArgs& values) {
  BusinessValues out;
  // A file given by `--vars` replaces the default one; the two are not merged.
  if (values.vars) {
    VS_TRY_VOID(read_values_file(*values.vars, out));
  } else {
    Path def = trace::default_values_path(spec);
    struct stat st {};
    // Whatever stands at the path counts, not just a regular file, so an unsuitable entry reaches
    // the reader instead of being skipped. stat follows links, so a dangling link counts as
    // absent.
    if (stat(def.str().c_str(), &st) == 0) VS_TRY_VOID(read_values_file(def, out));
  }
  for (const auto& item : values.var) {
    // Split at the first "=": `A=b=c` gives the value `b=c`, `A=` an empty value, and `=x` an
    // empty key, which the name check refuses.
    size_t eq = item.find('=');
    if (eq == std::string::npos) return err(fmt("--var `{}` must be KEY=VALUE", {item}));
    std::string key = item.substr(0, eq);
    std::string_view value = std::string_view(item).substr(eq + 1);
    // The value is never echoed: it may be a credential.
    if (!valid_env_name(key))
      return err(fmt("--var `{}=\u2026` has invalid key `{}` (must match [A-Za-z_][A-Za-z0-9_]*)", {key, key}));
    if (value.find('\0') != std::string_view::npos)
      return err(fmt("--var `{}=\u2026` holds a NUL character, which the environment cannot carry", {key}));
    // The absent file marks the value as coming from `--var`, which place_values uses to choose
    // its error text.
    out.push_back(driver::BusinessValue{std::move(key), std::string(value), std::nullopt});
  }
  return out;
}

Result<EnvOverlay, std::string> place_values(const BusinessValues& values) {
  EnvOverlay overlay;
  for (const auto& v : values) {
    if (auto s = overlay.set(v.name, v.value); !s) {
      // Returning drops the overlay, which restores what it set.
      if (v.file) return err(fmt("values file {} key `{}`: {}", {*v.file, v.name, s.error()}));
      return err(fmt("--var `{}=\u2026`: {}", {v.name, s.error()}));
    }
  }
  // Moving the overlay out hands over the saver, so the values stay set until the caller drops or
  // restores it.
  return overlay;
}

Result<EnvOverlay, std::string> apply_values_context(const Path& spec, const ValuesArgs& values) {
  // A reading error returns before an overlay exists, so there is nothing to undo.
  return place_values(VS_TRY(read_values(spec, values)));
}

}  // namespace vs::commands
