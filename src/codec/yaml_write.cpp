// The YAML writer: content to block-style text through libyaml's emitter,
// with our resolver deciding which strings must be quoted to read back as
// text.
#include <yaml.h>

#include <cmath>

#include "base/number.h"
#include "base/unicode.h"
#include "codec/yaml.h"

namespace vs::yaml {

using codec::Content;

namespace {

// "017", "-007": text to our reader, but a number to many others.
bool leading_zero_number(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.size() < 2 || s.front() != '0') return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Line breaks other than LF (CR, NEL, LS, PS) would be changed by a reader
// in plain, quoted or block scalars; only the double-quoted style escapes
// them.
bool has_other_break(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find("\xC2\x85") != std::string_view::npos ||
         s.find("\xE2\x80\xA8") != std::string_view::npos ||
         s.find("\xE2\x80\xA9") != std::string_view::npos;
}

class Emitter {
 public:
  Emitter() {
    yaml_emitter_initialize(&e_);
    yaml_emitter_set_output(&e_, &Emitter::sink, &out_);
    // Non-ASCII text as itself, not as escapes; no folding of long lines.
    yaml_emitter_set_unicode(&e_, 1);
    yaml_emitter_set_width(&e_, -1);
    yaml_emitter_set_indent(&e_, 2);
    yaml_emitter_set_break(&e_, YAML_LN_BREAK);
  }
  ~Emitter() { yaml_emitter_delete(&e_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  void begin() {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    emit(ev);
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    emit(ev);
  }

  std::string finish() {
    yaml_event_t ev;
    yaml_document_end_event_initialize(&ev, 1);
    emit(ev);
    yaml_stream_end_event_initialize(&ev);
    emit(ev);
    yaml_emitter_flush(&e_);
    return std::move(out_);
  }

  void node(const Content& c) {
    switch (c.kind) {
      case Content::Null: plain("null"); return;
      case Content::Bool: plain(c.b ? "true" : "false"); return;
      case Content::U64: plain(std::to_string(c.u)); return;
      case Content::I64: plain(std::to_string(c.i)); return;
      case Content::F64: plain(number_text(Value(c.f))); return;
      case Content::Str: text(c.s, false); return;
      case Content::Seq: {
        yaml_event_t ev;
        yaml_sequence_start_event_initialize(
            &ev, nullptr, nullptr, 1, c.items.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
        emit(ev);
        for (const auto& item : c.items) node(item);
        yaml_sequence_end_event_initialize(&ev);
        emit(ev);
        return;
      }
      case Content::Map: {
        yaml_event_t ev;
        yaml_mapping_start_event_initialize(
            &ev, nullptr, nullptr, 1, c.entries.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
        emit(ev);
        for (const auto& [k, v] : c.entries) {
          node(k);
          node(v);
        }
        yaml_mapping_end_event_initialize(&ev);
        emit(ev);
        return;
      }
    }
  }

  // A string scalar. `one_line` asks for a form that fits on one line.
  void text(std::string_view raw, bool one_line) {
    std::string s = is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
    yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
    int plain_implicit = 1;
    if (has_other_break(s)) {
      style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    } else if (s.find('\n') != std::string::npos) {
      // libyaml picks the chomping indicator from the trailing line feeds
      // and falls back to double quotes where a block cannot hold the text.
      style = one_line ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_LITERAL_SCALAR_STYLE;
    } else if (!plain_is_string(s) || leading_zero_number(s)) {
      // Not plain: libyaml then single-quotes it (double-quotes it when it
      // needs escapes). This also keeps an empty text from coming out bare.
      plain_implicit = 0;
    }
    yaml_event_t ev;
    yaml_scalar_event_initialize(&ev, nullptr, nullptr, reinterpret_cast<const yaml_char_t*>(s.data()),
                                 static_cast<int>(s.size()), plain_implicit, 1, style);
    emit(ev);
  }

 private:
  yaml_emitter_t e_;
  std::string out_;
  bool ok_ = true;

  static int sink(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  void plain(const std::string& s) {
    yaml_event_t ev;
    yaml_scalar_event_initialize(&ev, nullptr, nullptr, reinterpret_cast<const yaml_char_t*>(s.data()),
                                 static_cast<int>(s.size()), 1, 1, YAML_PLAIN_SCALAR_STYLE);
    emit(ev);
  }

  // The emitter takes the event over (and frees it) whether or not it
  // succeeds; after a failure the rest is dropped.
  void emit(yaml_event_t& ev) {
    if (!ok_) {
      yaml_event_delete(&ev);
      return;
    }
    if (!yaml_emitter_emit(&e_, &ev)) ok_ = false;
  }
};

}  // namespace

std::string write(const Content& c) {
  Emitter e;
  e.begin();
  e.node(c);
  std::string out = e.finish();
  // libyaml closes the document with "..." once it has written a block that
  // keeps its final line feeds ("|+"). The marker matters only when that
  // block ends the text (its kept empty lines would take in text appended
  // later), and such a text ends in an empty line.
  constexpr std::string_view kEnd = "\n...\n";
  if (out.size() > kEnd.size() && out.ends_with(kEnd) &&
      !std::string_view(out).substr(0, out.size() - 4).ends_with("\n\n"))
    out.resize(out.size() - 4);
  return out;
}

std::string write_value(const Value& v) { return write(to_content(v)); }

std::string scalar(std::string_view text) {
  Emitter e;
  e.begin();
  e.text(text, true);
  std::string out = e.finish();
  // A lone scalar may be followed by a document end marker; only the
  // scalar's own line is wanted.
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

}  // namespace vs::yaml
