#include "model/draft.h"

#include <array>
#include <cstdio>

#include "flow/spec.h"

namespace vs::model {

namespace {

struct KindRow {
  DraftLine::Kind kind;
  std::string_view name;
  // The sentence a line of this kind becomes around its observed text;
  // empty: the text itself.
  std::string_view step_prefix;
  // The comment block written before the line's list item.
  std::string_view todo;
};

constexpr std::array<KindRow, 4> kKinds{{
    {DraftLine::Kind::Action, "action", "", ""},
    {DraftLine::Kind::Assert, "assert", "", ""},
    {DraftLine::Kind::Flagged, "flagged",
     "resolve the action needed here against the live screen \u2014 a keyboard-only action like Enter may be "
     "the cause. Observed: ",
     "  # TODO: unexplained step here \u2014 flagged for the live\n"
     "  # authoring agent to resolve when `vornstead record` runs, not\n"
     "  # dropped silently. Rewrite by hand first if you already know\n"
     "  # what this should be.\n"},
    {DraftLine::Kind::OutOfScope, "out_of_scope",
     "manual step \u2014 outside the app under test, vornstead cannot automate this here. Observed: ",
     "  # TODO: out-of-scope step here \u2014 this action targets a\n"
     "  # different app/tool than the one under test, so vornstead\n"
     "  # cannot automate it here. Flagged rather than dropped\n"
     "  # silently; handle it manually, or move it to a separate\n"
     "  # flow targeting that app.\n"},
}};

const KindRow& row(DraftLine::Kind kind) { return kKinds[static_cast<size_t>(kind)]; }

void append_escape(std::string& out, const char* format, unsigned code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, code);
  out += buf;
}

// The code point of the well-formed UTF-8 sequence at `i` and its length,
// or length 0 when the bytes there are not one.
std::pair<unsigned, size_t> decode_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  // The lead byte gives the length. Continuation bytes have no length here, nor do C0 and C1,
  // which could only start an overlong form.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return {0, 0};
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For E2 80 A8 the value grows from 0x2 to 0x80 to 0x2028.
  unsigned cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values beyond Unicode: E0 80 80 decodes to 0, which is
  // below the 0x800 that three bytes require.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Characters other than C0 and DEL that a YAML reader folds as a line
// break or refuses as unprintable inside a double-quoted scalar.
bool needs_unicode_escape(unsigned cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
         cp == 0xFFFF;
}

}  // namespace

std::string_view draft_kind_name(DraftLine::Kind kind) { return row(kind).name; }

std::string DraftLine::step_text() const {
  const KindRow& r = row(kind);
  if (r.step_prefix.empty()) return text;
  return std::string(r.step_prefix) + text;
}

std::string yaml_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes below 0x80 never occur inside a multi-byte sequence, so they can be handled one at a
    // time.
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            append_escape(out, "\\x%02X", c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    auto [cp, len] = decode_at(text, i);
    // Only one byte is passed on, and decoding resumes at the next, so a valid character right
    // after a broken one is still recognised.
    if (len == 0) {
      out += static_cast<char>(c);
      ++i;
    } else if (needs_unicode_escape(cp)) {
      // Four digits suffice because needs_unicode_escape accepts nothing above 0xFFFF.
      append_escape(out, "\\u%04X", cp);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

std::string comment_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Each character is replaced by itself, so CR LF becomes two blanks.
    if (c == '\n' || c == '\r') {
      out += ' ';
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      auto [cp, len] = decode_at(text, i);
      if (len != 0 && (cp == 0x85 || cp == 0x2028 || cp == 0x2029)) {
        out += ' ';
        i += len;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

Result<std::string, flow::SpecError> assemble(std::string_view header, std::string_view name,
                                              std::string_view app, const std::vector<DraftLine>& lines) {
  std::string text;
  text.append(header);
  // The leading line break closes the header's last comment line; without it, "name:" would become
  // part of that comment.
  text += "\nname: " + yaml_quote(name) + "\napp: " + yaml_quote(app) + "\nsteps:\n";
  for (const DraftLine& line : lines) {
    text.append(row(line.kind).todo);
    text += "  - ";
    // Turns the item into a mapping, as in - assert: "page shows Widgets Overview", while other
    // kinds stay plain strings.
    if (line.kind == DraftLine::Kind::Assert) text += "assert: ";
    text += yaml_quote(line.step_text()) + "\n";
  }
  // Parsing serves only as a check: the parsed spec is dropped and the text itself returned,
  // comments included.
  auto parsed = flow::FlowSpec::parse(text);
  if (!parsed.ok()) return err(std::move(parsed).error());
  return text;
}

}  // namespace vs::model
