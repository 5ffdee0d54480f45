// Drafting a flow spec from a test-run document: a PDF export of manual
// test cases in which every step is a block with a step name, a
// Description, an Expected outcome and an Actual result.
//
// The document's text is extracted (poppler), cut into step blocks, and
// each block is translated by the model into the step grammar, one call per
// block; the lines are assembled into a draft (model/draft.h) and the
// business data the model reported is written to a values file beside it.
//
// Contract:
// - Runs on the caller's thread, one model call at a time, each bounded by
//   the client's time-out; the progress callback is called synchronously
//   before each step's call. No retry: the first failure ends the run.
// - The model backend is read through the given lookup (the command reads
//   the environment once and passes it); nothing here reads the process
//   environment.
// - Replies are only read, never executed; lines with unknown prefixes are
//   ignored.
// - Files: before the first model call the run checks that the draft can
//   be written at its path and that no values file stands beside it (one
//   that exists is never replaced: the run then makes no call and writes
//   nothing at all). Nothing is written until every step is translated,
//   the draft loads as a flow spec and the values are consistent.
//   The draft replaces any file at its path through a temporary file and a
//   rename; the values file is created exclusively with mode 0600. No
//   folder is created.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "flow/spec_error.h"
#include "model/backend.h"
#include "model/draft.h"
#include "model/draft_files.h"

namespace vs::model {

struct DocAuthorOptions {
  // The PDF document to read.
  Path doc;
  // The app kind and the name written into the draft.
  std::string app;
  std::string name;
  // Where the draft is written.
  Path out;
};

// One step block of the document; every field has its runs of white space
// collapsed to single blanks and is empty when the block has no such field.
struct DocStepRecord {
  std::string name;
  std::string description;
  std::string expected;
  std::string actual;
  bool operator==(const DocStepRecord&) const = default;
};

// A business-data value the model reported.
struct BusinessValue {
  std::string name;
  std::string value;
  bool operator==(const BusinessValue&) const = default;
};

// What one step's reply gives, in reply order.
struct DocTranslation {
  std::vector<DraftLine> lines;
  std::vector<BusinessValue> values;
  bool operator==(const DocTranslation&) const = default;
};

struct DocAuthorResult {
  Path flow_path;
  std::vector<DraftLine> lines;
  // Absent when the model reported no value.
  std::optional<Path> values_path;
};

struct DocAuthorError {
  // In this order; callers branch on the kind.
  enum class Kind : uint8_t {
    TextExtraction,     // path, detail: the extractor's error
    NoStepBlocks,
    NoSteps,
    DraftParse,         // spec
    InvalidValue,       // detail: the text after "VALUE:"
    ConflictingValues,  // detail: the name; first, second: the two values
    Agent,              // agent
    Io,                 // path, detail: the operating system's error text
    ValuesFileExists,   // path: the values file that is left alone
  };
  Kind kind = Kind::NoSteps;
  std::string path;
  std::string detail;
  std::string first;
  std::string second;
  std::optional<flow::SpecError> spec;
  std::optional<AgentError> agent;

  static DocAuthorError io(const Path& path, std::string os_text);
  // The one display text of each kind.
  std::string display() const;
};

using DocProgress = std::function<void(size_t index, size_t count)>;

// The whole drafting run. `progress` may be empty.
Result<DocAuthorResult, DocAuthorError> author_from_doc_with_progress(const DocAuthorOptions& options,
                                                                      const DraftingBackend& backend,
                                                                      const DocProgress& progress);

// The number of step blocks of the document and how many of them have an
// expected text that is not blank. No model call, no backend.
Result<std::pair<size_t, size_t>, DocAuthorError> inspect_doc(const Path& doc);

// The text of every page of a PDF, pages separated by a line break.
Result<std::string, DocAuthorError> extract_pdf_text(const Path& path);

namespace hp_alm {
// The step blocks of a document's text, in document order; none when the
// text holds no "Step Name :" line.
std::optional<std::vector<DocStepRecord>> parse(std::string_view text);
}  // namespace hp_alm

// The system text of every step's call.
const std::string& doc_system_prompt();
// The user text of one step's call.
std::string doc_step_prompt(const DocStepRecord& step);

// One reply read into lines and values; an invalid VALUE line fails with
// InvalidValue.
Result<DocTranslation, DocAuthorError> read_translation(std::string_view reply);

// The values file's text: the names in byte order, one "NAME: value" entry
// per line as the YAML writer quotes it. A name reported twice with
// different values fails with ConflictingValues.
Result<std::string, DocAuthorError> values_yaml(const std::vector<BusinessValue>& values);

// The draft's file name less ".flow.yaml", ".yaml" or ".yml" (the first
// that ends it), plus ".values.yaml", in the draft's folder.
Path default_values_path(const Path& draft);

}  // namespace vs::model
