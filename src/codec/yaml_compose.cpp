// The YAML composer: libyaml events to content, with plain-scalar resolution,
// alias expansion, depth and expansion limits, and positions.
#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "base/number.h"
#include "codec/yaml.h"
#include "codec/yaml_expansion.h"

namespace vs::yaml {

using codec::Content;
using codec::Mark;

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Digits in base 16, 8 or 2 (at least one, nothing else) into a u64.
std::optional<uint64_t> parse_radix(std::string_view s, unsigned base) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    const int digit = hex_digit(ch);
    if (digit < 0) return std::nullopt;
    const unsigned d = static_cast<unsigned>(digit);
    if (d >= base) return std::nullopt;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// An integer: [+-]? then decimal digits, or 0x / 0o / 0b and digits of that
// base. Values beyond the 64-bit ranges are not integers.
std::optional<Content> parse_int(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::optional<uint64_t> magnitude;
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    unsigned base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    magnitude = parse_radix(body.substr(2), base);
  } else if (is_digits(body)) {
    magnitude = parse_u64(body);
  }
  if (!magnitude) return std::nullopt;
  if (!negative) return Content::u64(*magnitude);
  constexpr uint64_t kMinMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  if (*magnitude > kMinMagnitude) return std::nullopt;
  if (*magnitude == kMinMagnitude) return Content::i64(std::numeric_limits<int64_t>::min());
  return Content::i64(-static_cast<int64_t>(*magnitude));
}

std::optional<double> parse_float(std::string_view text) {
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF"};
  static constexpr std::string_view kNan[] = {".nan", ".NaN", ".NAN"};
  for (auto n : kNan)
    if (text == n) return std::numeric_limits<double>::quiet_NaN();
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  for (auto n : kInf)
    if (body == n)
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
  // The decimal grammar only; the words inf and nan and values too large to
  // hold stay text.
  auto v = parse_f64(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Digits with a leading zero ("017", "-007") are text, neither decimal nor
// octal.
bool leading_zero_digits(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text.size() > 1 && text.front() == '0' && is_digits(text.substr(1));
}

}  // namespace

Content resolve_plain(std::string_view text) {
  Content c;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    c.kind = Content::Null;
  } else if (text == "true" || text == "True" || text == "TRUE") {
    c = Content::boolean(true);
  } else if (text == "false" || text == "False" || text == "FALSE") {
    c = Content::boolean(false);
  } else if (leading_zero_digits(text)) {
    c.kind = Content::Str;
  } else if (auto i = parse_int(text)) {
    c = std::move(*i);
  } else if (auto f = parse_float(text)) {
    c = Content::f64(*f);
  } else {
    c.kind = Content::Str;
  }
  c.s = std::string(text);
  c.style = Content::Plain;
  return c;
}

bool plain_is_string(std::string_view text) { return resolve_plain(text).kind == Content::Str; }

namespace {

std::string at(Mark m) {
  return " at line " + std::to_string(m.line) + " column " + std::to_string(m.col);
}

Mark mark_of(const yaml_mark_t& m) {
  return Mark{static_cast<uint32_t>(m.line + 1), static_cast<uint32_t>(m.column + 1)};
}

// The line and column of a byte offset (for reader errors, which libyaml
// reports by offset): columns count characters, CR LF is one break.
Mark mark_at_offset(std::string_view text, size_t offset) {
  Mark m{1, 1};
  offset = std::min(offset, text.size());
  for (size_t i = 0; i < offset; ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '\n' || (ch == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++m.line;
      m.col = 1;
    } else if (ch == '\r' || (ch & 0xC0) == 0x80) {
      // The CR of a CR LF pair, or a continuation byte.
    } else {
      ++m.col;
    }
  }
  return m;
}

// Walks a text from character index to byte offset. libyaml counts its
// marks' `index` in characters (a byte order mark at the start not
// counted); the scalars come in document order, so the walk only goes on.
class CharCursor {
 public:
  explicit CharCursor(std::string_view text) : text_(text) { restart(); }

  // The byte offset of the character at `index`, or the text's size.
  size_t offset(size_t index) {
    if (index < index_) restart();
    while (index_ < index && byte_ < text_.size()) {
      ++byte_;
      while (byte_ < text_.size() && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) ++byte_;
      ++index_;
    }
    return byte_;
  }

 private:
  void restart() {
    index_ = 0;
    byte_ = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  }
  std::string_view text_;
  size_t index_ = 0;
  size_t byte_ = 0;
};

// What the line holds after a scalar ending at byte `end`, when it goes on
// with blanks and a comment: those, without blanks at the line's end.
std::optional<std::string> comment_after(std::string_view text, size_t end) {
  size_t i = end;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == end || i >= text.size() || text[i] != '#') return std::nullopt;
  size_t stop = text.find_first_of("\r\n", i);
  if (stop == std::string_view::npos) stop = text.size();
  while (stop > i && (text[stop - 1] == ' ' || text[stop - 1] == '\t')) --stop;
  return std::string(text.substr(end, stop - end));
}

struct Event {
  yaml_event_t ev{};
  bool live = false;
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&ev);
    live = false;
  }
};

// A composed node with what alias checks need: its node count and height.
struct Node {
  Content c;
  size_t count = 1;
  size_t height = 0;
};

class Composer {
 public:
  Composer(std::string_view text, std::vector<TrailingComment>* comments)
      : text_(text), comments_(comments), cursor_(text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Composer() { yaml_parser_delete(&parser_); }
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  Result<Content, std::string> run(Expansion* expansion) {
    auto out = compose_document();
    if (out.ok() && expansion) {
      expansion->limit = expansion_limit();
      expansion->used = expanded_;
    }
    return out;
  }

 private:
  Result<Content, std::string> compose_document() {
    Event e;
    VS_TRY_VOID(next(e));  // stream start
    VS_TRY_VOID(next(e));
    if (e.ev.type == YAML_STREAM_END_EVENT) return Content::null();
    // A document start.
    VS_TRY_VOID(next(e));
    Node root = VS_TRY(node(e, 0));
    VS_TRY_VOID(next(e));  // document end
    VS_TRY_VOID(next(e));
    if (e.ev.type == YAML_DOCUMENT_START_EVENT)
      return err("expected a single document, found a second one" + at(mark_of(e.ev.start_mark)));
    return std::move(root.c);
  }

  yaml_parser_t parser_;
  std::string_view text_;
  std::vector<TrailingComment>* comments_;
  CharCursor cursor_;
  struct Anchored {
    Content c;
    size_t count;
    size_t height;
  };
  std::map<std::string, Anchored, std::less<>> anchors_;
  size_t expanded_ = 0;

  Result<void, std::string> next(Event& e) {
    e.reset();
    if (!yaml_parser_parse(&parser_, &e.ev)) return err(parse_error());
    e.live = true;
    return {};
  }

  std::string parse_error() const {
    const yaml_parser_t& p = parser_;
    std::string msg = p.problem ? p.problem : "unknown YAML error";
    if (p.error == YAML_MEMORY_ERROR) return "memory exhausted while reading YAML";
    if (p.error == YAML_READER_ERROR) return msg + at(mark_at_offset(text_, p.problem_offset));
    Mark pm = mark_of(p.problem_mark);
    msg += at(pm);
    if (p.context) {
      msg += ", ";
      msg += p.context;
      Mark cm = mark_of(p.context_mark);
      if (!(cm == pm)) msg += at(cm);
    }
    return msg;
  }

  // Aliases may add at most this many nodes in all, whatever the size of
  // the document.
  static constexpr size_t expansion_limit() { return Expansion::kLimit; }

  static Content with_mark(Content c, const yaml_mark_t& m) {
    c.has_marks = true;
    c.start = c.end = mark_of(m);
    return c;
  }

  // Notes a plain scalar that a comment follows on its line.
  void note_comment(const yaml_event_t& ev) {
    if (!comments_ || ev.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return;
    auto after = comment_after(text_, cursor_.offset(ev.end_mark.index));
    if (after) comments_->push_back(TrailingComment{mark_of(ev.start_mark), std::move(*after)});
  }

  void remember(const unsigned char* anchor, const Node& n) {
    if (!anchor) return;
    anchors_.insert_or_assign(reinterpret_cast<const char*>(anchor), Anchored{n.c, n.count, n.height});
  }

  // Composes the node whose first event is `e`; `depth` counts the
  // collections around it.
  Result<Node, std::string> node(Event& e, size_t depth) {
    const yaml_event_t& ev = e.ev;
    const Mark mark = mark_of(ev.start_mark);
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        std::string_view name = reinterpret_cast<const char*>(ev.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) return err("unknown anchor `" + std::string(name) + "`" + at(mark));
        if (depth + it->second.height > kMaxDepth) return err("recursion limit exceeded" + at(mark));
        expanded_ += it->second.count;
        if (expanded_ > expansion_limit()) return err("repetition limit exceeded" + at(mark));
        return Node{it->second.c, it->second.count, it->second.height};
      }
      case YAML_SCALAR_EVENT: {
        std::string_view text(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        std::string_view tag = ev.data.scalar.tag ? reinterpret_cast<const char*>(ev.data.scalar.tag) : "";
        Content c;
        switch (ev.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE:
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            c = Content::str(std::string(text));
            c.style = Content::Quoted;
            break;
          case YAML_LITERAL_SCALAR_STYLE:
          case YAML_FOLDED_SCALAR_STYLE:
            c = Content::str(std::string(text));
            c.style = Content::Block;
            break;
          default:
            // The non-specific tag "!" and the string tag make a plain
            // scalar text; other tags are looked through.
            if (tag == "!" || tag == kStrTag) {
              c = Content::str(std::string(text));
            } else {
              c = resolve_plain(text);
            }
            break;
        }
        c.tag = std::string(tag);
        note_comment(ev);
        // A long text weighs more, so that aliases of it are bounded by
        // the bytes they copy as well as by their number.
        Node n{with_mark(std::move(c), ev.start_mark), Expansion::weight(text.size()), 0};
        remember(ev.data.scalar.anchor, n);
        return n;
      }
      case YAML_SEQUENCE_START_EVENT: {
        if (depth + 1 > kMaxDepth) return err("recursion limit exceeded" + at(mark));
        Node n{with_mark(Content::seq(), ev.start_mark), 1, 1};
        if (ev.data.sequence_start.tag) n.c.tag = reinterpret_cast<const char*>(ev.data.sequence_start.tag);
        std::string anchor = ev.data.sequence_start.anchor
                                 ? reinterpret_cast<const char*>(ev.data.sequence_start.anchor)
                                 : "";
        Event child;
        for (;;) {
          VS_TRY_VOID(next(child));
          if (child.ev.type == YAML_SEQUENCE_END_EVENT) break;
          Node item = VS_TRY(node(child, depth + 1));
          n.count += item.count;
          n.height = std::max(n.height, item.height + 1);
          n.c.items.push_back(std::move(item.c));
        }
        if (!anchor.empty()) remember(reinterpret_cast<const unsigned char*>(anchor.c_str()), n);
        return n;
      }
      case YAML_MAPPING_START_EVENT: {
        if (depth + 1 > kMaxDepth) return err("recursion limit exceeded" + at(mark));
        Node n{with_mark(Content::map(), ev.start_mark), 1, 1};
        if (ev.data.mapping_start.tag) n.c.tag = reinterpret_cast<const char*>(ev.data.mapping_start.tag);
        std::string anchor = ev.data.mapping_start.anchor
                                 ? reinterpret_cast<const char*>(ev.data.mapping_start.anchor)
                                 : "";
        Event child;
        for (;;) {
          VS_TRY_VOID(next(child));
          if (child.ev.type == YAML_MAPPING_END_EVENT) break;
          Node key = VS_TRY(node(child, depth + 1));
          VS_TRY_VOID(next(child));
          Node value = VS_TRY(node(child, depth + 1));
          n.count += key.count + value.count;
          n.height = std::max({n.height, key.height + 1, value.height + 1});
          n.c.entries.emplace_back(std::move(key.c), std::move(value.c));
        }
        if (!anchor.empty()) remember(reinterpret_cast<const unsigned char*>(anchor.c_str()), n);
        return n;
      }
      default:
        return err("unexpected YAML event" + at(mark));
    }
  }
};

}  // namespace

Result<Content, std::string> compose(std::string_view text) { return Composer(text, nullptr).run(nullptr); }

Result<Content, std::string> compose(std::string_view text, Expansion& expansion) {
  return Composer(text, nullptr).run(&expansion);
}

Result<Content, std::string> compose(std::string_view text, Expansion& expansion,
                                     std::vector<TrailingComment>* comments) {
  return Composer(text, comments).run(&expansion);
}

}  // namespace vs::yaml
