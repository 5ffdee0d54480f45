/*
 * Turns a PDF of manual test steps into a draft flow spec and, when the model reports business
 * data, a values file beside it. A run cuts the PDF text into step blocks, sends them to the model
 * one by one, and reads the replies into draft lines and values that pile up across steps.
 * Failures from each stage leave as one DocAuthorError, whose kind decides which of its fields are
 * filled. The order of stages matters: backend, document and output paths are checked before the
 * first model call, and all content is settled before the first write.
 */
#include "model/doc_author.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <climits>
#include <map>
#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "base/fs.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "codec/content.h"
#include "codec/yaml.h"
#include "model/client.h"
#include "model/draft_files.h"

namespace vs::model {

namespace {

// The blank goes in only before a second or later word, so the result has none at either end, and
// text of nothing but white space gives an empty string. That lets parse tell a blank field by
// emptiness alone.
std::string collapse(std::string_view text) {
  std::string out;
  for (std::string_view word : split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

// Ends without a line break because assemble starts its own text with one before "name:". Each
// line must keep its leading "#", or the draft would no longer load as a flow spec.
const std::string kHeaderTail =
    "# Review every step below before `vornstead record` - a flagged\n"
    "# step (marked TODO) needs the live app to resolve it, and any\n"
    "# assert here is a light translation of the document's own\n"
    "# 'Expected' text, not a guarantee it's phrased the way you'd\n"
    "# want.";

// The prefixes a reply line may begin with, each with what it gives.
enum class ReplyPrefix : uint8_t { Step, Unexplained, OutOfScope, Assert, Value };
struct PrefixRow {
  std::string_view prefix;
  ReplyPrefix kind;
};
// The order of rows does not affect the result, since no prefix is the beginning of another. A new
// prefix needs a row here, a case in read_translation and a mention in doc_system_prompt.
constexpr PrefixRow kPrefixes[] = {
    {"STEP:", ReplyPrefix::Step},           {"UNEXPLAINED:", ReplyPrefix::Unexplained},
    {"OUT_OF_SCOPE:", ReplyPrefix::OutOfScope}, {"ASSERT:", ReplyPrefix::Assert},
    {"VALUE:", ReplyPrefix::Value},
};

// Accepts an ASCII letter or underscore followed by letters, digits or underscores: ORDER_1
// passes, 1ORDER and ORDER-1 do not. Lower case passes too, although the prompt asks for upper
// case. The ranges are spelled out so that the locale has no influence.
bool valid_value_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// Sets only the kind; the caller fills the fields that the kind uses, as listed at the enum.
DocAuthorError doc_author_error(DocAuthorError::Kind kind) {
  DocAuthorError e;
  e.kind = kind;
  return e;
}

DocAuthorError doc_author_agent_error(AgentError a) {
  DocAuthorError e = doc_author_error(DocAuthorError::Kind::Agent);
  e.agent = std::move(a);
  return e;
}

// The refusal of a run whose values file is already there (any entry,
// a dangling link included): a drafted values file never replaces one.
std::optional<DocAuthorError> existing_values_file(const Path& draft) {
  // Derives the path exactly as the later write does, so the check and the write always concern
  // the same file.
  const Path values = default_values_path(draft);
  struct stat st {};
  // lstat looks at the entry itself, where stat would follow a link and report a dangling one as
  // absent. Any failure of lstat counts as "not there"; the exclusive creation at the end of the
  // run still refuses an entry that exists.
  if (::lstat(values.str().c_str(), &st) != 0) return std::nullopt;
  DocAuthorError e = doc_author_error(DocAuthorError::Kind::ValuesFileExists);
  e.path = values.display();
  return e;
}

// The error function is a setting of the whole process, so it is installed once, even when several
// threads extract at the same time. The replacement discards poppler's messages, which would
// otherwise go to standard error; failures are reported through DocAuthorError instead.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

DocAuthorError DocAuthorError::io(const Path& path, std::string os_text) {
  DocAuthorError e = doc_author_error(Kind::Io);
  e.path = path.display();
  e.detail = std::move(os_text);
  return e;
}

std::string DocAuthorError::display() const {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // kind added without a text. The return after the switch serves only a value outside the enum.
  switch (kind) {
    case Kind::TextExtraction: return "failed extracting text from '" + path + "': " + detail;
    case Kind::NoStepBlocks:
      return "no 'Step Name :' blocks found in the document \u2014 nothing to draft";
    case Kind::NoSteps: return "no steps were translated from the document's fields \u2014 nothing to draft";
    case Kind::DraftParse:
      return "model produced a draft that does not parse as a flow spec: " + (spec ? spec->text() : "");
    case Kind::InvalidValue: return "model produced invalid business-data value `" + detail + "`";
    case Kind::ConflictingValues:
      return "model produced conflicting values for `" + detail + "`: `" + first + "` and `" + second + "`";
    case Kind::Agent: return agent ? agent->display() : "";
    case Kind::Io: return "io error at '" + path + "': " + detail;
    case Kind::ValuesFileExists:
      return "a values file already exists at '" + path +
             "' \u2014 nothing was written; move it aside (or merge by hand) and draft again";
  }
  return "";
}

Result<std::string, DocAuthorError> extract_pdf_text(const Path& path) {
  auto fail = [&](std::string detail) {
    DocAuthorError e = doc_author_error(DocAuthorError::Kind::TextExtraction);
    e.path = path.display();
    e.detail = std::move(detail);
    return e;
  };
  // The document below reads from this buffer without taking it over, so the buffer must outlive
  // it. Declaring bytes before doc ensures that, as locals are destroyed in reverse order.
  auto bytes = read_file(path.str(), limits::kSourceDocument);
  if (!bytes.ok()) return err(fail(bytes.error()));
  // The poppler call takes the length as an int; a larger size would be changed by the cast below.
  if (bytes->size() > static_cast<size_t>(INT_MAX)) return err(fail("the document is too large to read"));
  silence_poppler();
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size())));
  if (!doc) return err(fail("not a readable PDF document"));
  // A document that needs a password still loads as an object, but locked, so a null check alone
  // does not catch it.
  if (doc->is_locked()) return err(fail("the document is encrypted"));
  std::string text;
  for (int i = 0; i < doc->pages(); ++i) {
    // create_page hands over ownership, hence the unique_ptr. A page that cannot be created is
    // skipped and the rest of the document is still read.
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    // An empty rectangle selects the whole page. Raw order keeps the text in the sequence of the
    // page's content stream instead of imitating the visual layout; parse relies on the labels of
    // a step following one another.
    poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
    // Pages end in a form feed; a page without an end of its own is
    // separated from the next by a line break.
    if (!text.empty() && text.back() != '\n' && text.back() != '\f') text += '\n';
    text.append(utf8.begin(), utf8.end());
  }
  return lossy_utf8(text);
}

namespace hp_alm {

// Works in two passes: first it finds where each step name starts, then it cuts the text from one
// start to the next and searches each block for its fields. With starts at 10 and 200 in a text of
// 350 bytes, the blocks are [10, 200) and [200, 350). Text before the first step name is ignored.
std::optional<std::vector<DocStepRecord>> parse(std::string_view text) {
  static const re2::RE2 step_name(R"((?m)^Step Name\s*:\s*(.+)$)");
  // Each field ends at the label that follows it, so a description is found only when "Expected"
  // comes after it, and an expected text only when "Actual" does. The (?s) flag lets a field run
  // over several lines, and the lazy group stops at the first closing label.
  static const re2::RE2 description(R"((?s)Description:\s*(.*?)\s*\bExpected\b)");
  static const re2::RE2 expected(R"((?s)\bExpected\b\s*(.*?)\s*\bActual\b)");
  // The last field has no label that must follow it, so the end of the block closes it as well.
  static const re2::RE2 actual(R"((?s)\bActual\b\s*(.*?)\s*(?:\bRun Step Attachments\b|\z))");

  // Every step-name match: where it starts and its name.
  std::vector<std::pair<size_t, std::string_view>> starts;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= text.size() &&
         step_name.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    // The groups are views into the input, so subtracting the start of the text gives the byte
    // offset of the match.
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    starts.emplace_back(start, std::string_view(groups[1].data(), groups[1].size()));
    // A match is never empty (it holds "Step Name" at least).
    pos = start + groups[0].size();
  }
  if (starts.empty()) return std::nullopt;

  // A missing label gives an empty string, not a failure, so a block with only a step name still
  // yields a record. For "Description: Enter  OR\nExpected Page opens Actual ok" the three fields
  // become "Enter OR", "Page opens" and "ok".
  auto field = [](const re2::RE2& re, std::string_view block) {
    re2::StringPiece in(block.data(), block.size()), g[2];
    if (!re.Match(in, 0, block.size(), re2::RE2::UNANCHORED, g, 2)) return std::string();
    return collapse(std::string_view(g[1].data(), g[1].size()));
  };
  std::vector<DocStepRecord> steps;
  for (size_t i = 0; i < starts.size(); ++i) {
    // The last block has no successor and runs to the end of the text.
    const size_t end = i + 1 < starts.size() ? starts[i + 1].first : text.size();
    const std::string_view block = text.substr(starts[i].first, end - starts[i].first);
    steps.push_back(DocStepRecord{collapse(starts[i].second), field(description, block), field(expected, block),
                                  field(actual, block)});
  }
  return steps;
}

}  // namespace hp_alm

// Uses the same extraction and parsing as a drafting run, so the first number is also the number
// of model calls a complete run would make.
Result<std::pair<size_t, size_t>, DocAuthorError> inspect_doc(const Path& doc) {
  std::string text = VS_TRY(extract_pdf_text(doc));
  auto steps = hp_alm::parse(text);
  if (!steps) return err(doc_author_error(DocAuthorError::Kind::NoStepBlocks));
  size_t with_expected = 0;
  for (const DocStepRecord& s : *steps) with_expected += is_blank(s.expected) ? 0 : 1;
  return std::pair<size_t, size_t>{steps->size(), with_expected};
}

// This text and read_translation form one protocol: the prefixes and the replies NO_ACTION and
// NONE must be spelled alike in both. A change on one side alone makes lines vanish as unknown, or
// turns such a marker into a draft step.
const std::string& doc_system_prompt() {
  static const std::string prompt =
      "You translate ONE step of a manual test case into the step grammar of a UI test recorder. The step "
      "is given as a Description of the action taken and an Expected outcome. This is closer to "
      "translation than to inference: keep to what the step says.\n"
      "\n"
      "Describe the action(s) the Description implies, each on its own line prefixed `STEP: `, using ONLY "
      "these forms. A label is always the element's visible text in double quotes (unquoted text is read "
      "as a literal internal element id and never matches a label). A typed value or an option is plain "
      "text, never quoted: for a field labelled Order Type where OR was typed, write Type OR into the "
      "\"Order Type\" field, not \"OR\". Press Enter is its own form for a key name and is never quoted, "
      "unlike pressing a labelled button.\n"
      "- \"Go to /nVA01\" (a transaction code in the command field)\n"
      "- Type <value> into the \"<label>\" field\n"
      "- Press Enter (bare, no quotes - a key name, not a button label)\n"
      "- Press the \"<label>\" button\n"
      "- Select <option> from the \"<label>\" field\n"
      "\n"
      "If the Description states no discrete action at all (purely informational, e.g. a note or a "
      "pass/fail observation with nothing to do), respond with exactly: STEP: NO_ACTION\n"
      "\n"
      "If the action happens in another app or tool than the one under test (opening a downloaded file in "
      "a spreadsheet program, sending an email, checking a file system), do not drop it and do not force "
      "it into the forms above. Respond with exactly one line: `OUT_OF_SCOPE: ` followed by a short "
      "factual restatement of what the Description asks for.\n"
      "\n"
      "If the action is in the app under test but fits no form, or names more than one plausible target, "
      "do not guess. Respond with exactly one line: `UNEXPLAINED: ` followed by a short factual "
      "restatement of what the Description asks for.\n"
      "\n"
      "Translate the Expected outcome into assert prose prefixed `ASSERT: ` (e.g. `ASSERT: page shows "
      "Widgets Overview`): light copy-editing, not invention. If Expected is empty or not a meaningful, "
      "checkable outcome, respond with exactly: ASSERT: NONE\n"
      "\n"
      "Concrete, non-secret business data that should be reusable across runs (material number, "
      "supplier, plant, customer, order id, dates, quantities, document numbers) becomes a placeholder "
      "${UPPER_SNAKE_CASE} in the STEP or ASSERT text plus one line VALUE: UPPER_SNAKE_CASE=the literal "
      "value. Do not emit VALUE lines for passwords, tokens, API keys, or login credentials; those belong "
      "in `vornstead config` or the caller's secret environment.\n"
      "\n"
      "Respond with ONLY the STEP:/UNEXPLAINED:/ASSERT:/VALUE: line(s) \u2014 no prose, no quotes, no "
      "numbering, no code fences.";
  return prompt;
}

// An empty actual result is sent as "(none)", while an empty description or expected text stays
// empty; the system prompt tells the model how to answer an empty Expected.
std::string doc_step_prompt(const DocStepRecord& step) {
  return "Step: " + step.name + "\nDescription: " + step.description + "\nExpected: " + step.expected +
         "\nActual (UAT run notes, context only - do not turn this into the assert): " +
         (step.actual.empty() ? std::string("(none)") : step.actual);
}

// Reads the reply line by line. "STEP: Press Enter", "ASSERT: NONE" and "VALUE: PLANT=1000" on
// three lines give one action, no assertion and one value.
Result<DocTranslation, DocAuthorError> read_translation(std::string_view reply) {
  DocTranslation t;
  size_t pos = 0;
  // The bound is inclusive so that an empty reply, or one ending in a line break, passes through
  // as a blank line, which matches no prefix. Setting pos to nl + 1 after the last line takes it
  // beyond the size and ends the loop.
  while (pos <= reply.size()) {
    size_t nl = reply.find('\n', pos);
    if (nl == std::string_view::npos) nl = reply.size();
    const std::string_view line = trim(reply.substr(pos, nl - pos));
    pos = nl + 1;
    for (const PrefixRow& p : kPrefixes) {
      if (line.substr(0, p.prefix.size()) != p.prefix) continue;
      const std::string rest(trim(line.substr(p.prefix.size())));
      switch (p.kind) {
        case ReplyPrefix::Step:
          // NO_ACTION is the agreed answer for a step with nothing to do, so it adds no line. The
          // comparison is exact, including case.
          if (!rest.empty() && rest != "NO_ACTION") t.lines.push_back(DraftLine::action(rest));
          break;
        case ReplyPrefix::Unexplained: t.lines.push_back(DraftLine::flagged(rest)); break;
        case ReplyPrefix::OutOfScope: t.lines.push_back(DraftLine::out_of_scope(rest)); break;
        case ReplyPrefix::Assert:
          if (!rest.empty() && rest != "NONE") t.lines.push_back(DraftLine::assertion(rest));
          break;
        case ReplyPrefix::Value: {
          // Only the first "=" separates, so "DOC = A=1" gives the name DOC and the value "A=1".
          // An empty value is accepted.
          const size_t eq = rest.find('=');
          const std::string name(eq == std::string::npos ? std::string_view() : trim(std::string_view(rest).substr(0, eq)));
          // One bad VALUE line fails the whole reply instead of being dropped, because a step may
          // already refer to its placeholder.
          if (eq == std::string::npos || !valid_value_name(name)) {
            DocAuthorError e = doc_author_error(DocAuthorError::Kind::InvalidValue);
            e.detail = rest;
            return err(std::move(e));
          }
          t.values.push_back(BusinessValue{name, std::string(trim(std::string_view(rest).substr(eq + 1)))});
          break;
        }
      }
      // Leaves the prefix loop once a row has matched; the break statements above only leave the
      // switch.
      break;
    }
  }
  return t;
}

// Merges the values of all steps. PLANT=1000 reported twice gives one entry; PLANT=1000 and then
// PLANT=2000 fails, with 1000 as first and 2000 as second.
Result<std::string, DocAuthorError> values_yaml(const std::vector<BusinessValue>& values) {
  std::map<std::string, std::string> by_name;
  for (const BusinessValue& v : values) {
    // emplace leaves an existing entry untouched, so it->second below is still the value reported
    // first.
    auto [it, inserted] = by_name.emplace(v.name, v.value);
    if (!inserted && it->second != v.value) {
      DocAuthorError e = doc_author_error(DocAuthorError::Kind::ConflictingValues);
      e.detail = v.name;
      e.first = it->second;
      e.second = v.value;
      return err(std::move(e));
    }
  }
  codec::Content map = codec::Content::map();
  for (const auto& [name, value] : by_name) map.entries.emplace_back(codec::Content::str(name), codec::Content::str(value));
  return yaml::write(map);
}

Path default_values_path(const Path& draft) {
  std::string name(draft.file_name().value_or(""));
  // The longest suffix must come first: order.flow.yaml becomes order.values.yaml, whereas trying
  // ".yaml" first would give order.flow.values.yaml. A name with none of these endings is kept
  // whole, so draft.txt becomes draft.txt.values.yaml.
  for (std::string_view suffix : {".flow.yaml", ".yaml", ".yml"}) {
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  return draft.with_file_name(name + ".values.yaml");
}

Result<DocAuthorResult, DocAuthorError> author_from_doc_with_progress(const DocAuthorOptions& options,
                                                                      const DraftingBackend& backend,
                                                                      const DocProgress& progress) {
  // The backend is checked before the document is opened.
  auto client = drafting_client(backend.env);
  if (!client.ok()) return err(doc_author_agent_error(std::move(client).error()));

  std::string text = VS_TRY(extract_pdf_text(options.doc));
  auto steps = hp_alm::parse(text);
  if (!steps) return err(doc_author_error(DocAuthorError::Kind::NoStepBlocks));

  // Where the files go is settled before the first model call: a run that
  // could not write them would spend every call for nothing.
  if (auto target = check_draft_target(options.out); !target)
    return err(DocAuthorError::io(options.out, os_error_text(target.error())));
  if (auto existing = existing_values_file(options.out)) return err(std::move(*existing));

  std::vector<DraftLine> lines;
  std::vector<BusinessValue> values;
  const size_t n = steps->size();
  for (size_t i = 0; i < n; ++i) {
    // The index counts from zero and is reported before the call: three steps give (0, 3), (1, 3)
    // and (2, 3), with no closing call at (3, 3).
    if (progress) progress(i, n);
    // Each call carries only its own step, so the model does not see earlier steps or the value
    // names it chose for them.
    auto reply = (*client)->complete(doc_system_prompt(), doc_step_prompt((*steps)[i]));
    if (!reply.ok()) return err(doc_author_agent_error(std::move(reply).error()));
    DocTranslation t = VS_TRY(read_translation(*reply));
    for (auto& l : t.lines) lines.push_back(std::move(l));
    for (auto& v : t.values) values.push_back(std::move(v));
  }
  // Reached when every reply held only NO_ACTION, NONE, values or unknown lines. Values alone do
  // not make a draft.
  if (lines.empty()) return err(doc_author_error(DocAuthorError::Kind::NoSteps));

  // The path passes through comment_text because a line break in a file name would end the comment
  // and put the rest into the YAML.
  const std::string header = "# DRAFT generated by `vornstead author-from-doc` from " + comment_text(options.doc.display()) +
                             ".\n" + kHeaderTail;
  auto draft = assemble(header, options.name, options.app, lines);
  if (!draft.ok()) {
    DocAuthorError e = doc_author_error(DocAuthorError::Kind::DraftParse);
    e.spec = std::move(draft).error();
    return err(std::move(e));
  }

  // Everything is settled before the first byte is written: the values and
  // their file's absence included.
  std::optional<Path> values_path;
  std::string values_text;
  if (!values.empty()) {
    values_text = VS_TRY(values_yaml(values));
    values_path = default_values_path(options.out);
    // Checked a second time because the model calls take time, and a values file may have appeared
    // meanwhile. At this point nothing has been written yet.
    if (auto existing = existing_values_file(options.out)) return err(std::move(*existing));
  }

  // The draft is written first, so when creating the values file fails afterwards, the run returns
  // an error although the draft is already in place.
  if (auto w = write_draft(options.out, *draft); !w.ok())
    return err(DocAuthorError::io(options.out, std::move(w).error()));
  if (values_path) {
    // Created exclusively: a file that appeared since the check above is
    // left alone and reported as an I/O error.
    if (auto w = create_private_file(*values_path, values_text); !w.ok())
      return err(DocAuthorError::io(*values_path, os_error_text(w.error())));
  }
  // lines can be moved out here because assemble only read them.
  return DocAuthorResult{options.out, std::move(lines), std::move(values_path)};
}

}  // namespace vs::model
