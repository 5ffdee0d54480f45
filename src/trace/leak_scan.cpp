#include "trace/leak_scan.h"

#include <algorithm>

#include "base/unicode.h"
#include "trace/app_kind.h"
#include "trace/refs.h"

namespace vs::trace {

bool has_readable_corpus(std::string_view kind) { return app_kind(kind).readable(); }

std::optional<std::string> scan_corpus(const std::vector<LeakAssertion>& assertions,
                                       const Corpus& corpus, SecretSet& secrets) {
  for (const auto& a : assertions) {
    const std::string step = std::to_string(a.step);
    // (declared reference, label) of every leak of this assertion.
    std::vector<std::pair<std::string_view, std::string_view>> leaks;
    for (const auto& declared : a.declared) {
      auto value = resolve_refs(declared, secrets);
      if (!value.ok()) return value.error().display();
      if (char_count(*value) < kMinSecretChars) {
        return "assert_no_secret_leak (step " + step + "): " + declared +
               " resolves to a value shorter than the " + std::to_string(kMinSecretChars) +
               "-character minimum needed to scan for it precisely; a secret that short cannot "
               "be asserted without false positives";
      }
      for (const auto& entry : corpus) {
        if (entry.text.find(*value) != std::string::npos) {
          leaks.emplace_back(declared, entry.label);
          break;
        }
      }
    }
    if (leaks.empty()) continue;
    std::stable_sort(leaks.begin(), leaks.end());
    std::string list;
    for (const auto& [declared, label] : leaks) {
      if (!list.empty()) list += "; ";
      list += declared;
      list += " in ";
      list += label;
    }
    return "assert_no_secret_leak (step " + step + "): a declared secret appeared in the run output: " +
           list;
  }
  return std::nullopt;
}

void SecretSet::add(std::string_view value) {
  if (char_count(value) < kMinSecretChars) return;
  std::lock_guard lock(mu_);
  // Longest first, then by bytes: the first value that matches at a
  // position is the longest one there.
  auto before = [](const std::string& a, std::string_view b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return std::string_view(a) < b;
  };
  auto it = std::lower_bound(values_.begin(), values_.end(), value, before);
  if (it != values_.end() && *it == value) return;
  values_.insert(it, std::string(value));
  first_bytes_[static_cast<unsigned char>(value[0])] = true;
}

std::string SecretSet::scrub_locked(std::string_view text, bool* changed) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool masked = false;
    if (first_bytes_[static_cast<unsigned char>(text[i])]) {
      const std::string_view rest = text.substr(i);
      for (const auto& v : values_) {
        if (rest.starts_with(v)) {
          out += kMask;
          i += v.size();
          masked = true;
          if (changed) *changed = true;
          break;
        }
      }
    }
    if (!masked) out += text[i++];
  }
  return out;
}

std::string SecretSet::scrub(std::string_view text) const {
  std::lock_guard lock(mu_);
  if (values_.empty()) return std::string(text);
  return scrub_locked(text, nullptr);
}

bool SecretSet::scrub_in_place(std::string& text) const {
  std::lock_guard lock(mu_);
  if (values_.empty()) return false;
  bool changed = false;
  std::string out = scrub_locked(text, &changed);
  if (changed) text = std::move(out);
  return changed;
}

json::Value SecretSet::scrub_value_locked(const json::Value& v) const {
  switch (v.kind()) {
    case json::Value::String:
      return json::Value(scrub_locked(v.as_string(), nullptr));
    case json::Value::Array: {
      json::Array out;
      out.reserve(v.as_array().size());
      for (const auto& item : v.as_array()) out.push_back(scrub_value_locked(item));
      return json::Value(std::move(out));
    }
    case json::Value::Object: {
      json::Object out;
      // Two keys may scrub to the same text; the later one is kept, as a
      // generic object keeps the last of repeated keys.
      for (const auto& [k, item] : v.as_object()) {
        out.insert_or_assign(scrub_locked(k, nullptr), scrub_value_locked(item));
      }
      return json::Value(std::move(out));
    }
    default:
      return v;
  }
}

json::Value SecretSet::scrub_value(const json::Value& v) const {
  std::lock_guard lock(mu_);
  if (values_.empty()) return v;
  return scrub_value_locked(v);
}

bool SecretSet::contains(std::string_view value) const {
  std::lock_guard lock(mu_);
  return std::find(values_.begin(), values_.end(), value) != values_.end();
}

size_t SecretSet::size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

void SecretSet::clear() {
  std::lock_guard lock(mu_);
  values_.clear();
  first_bytes_.fill(false);
}

}  // namespace vs::trace
