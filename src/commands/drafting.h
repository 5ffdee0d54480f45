// `vornstead author-from-doc` and `vornstead author-from-code`: drafting
// a flow spec with the model, from a test-run document or from an
// application's source code.
//
// The handlers seed the environment from the configuration file, read the
// model backend from the environment once and hand it down; they print the
// progress lines on standard error as the drafting reports them and the
// result on standard output (one compact JSON line with `--json`). Every
// failure is an error text (exit 2 through the entry). Caller's thread.
#pragma once

#include <optional>
#include <string>

#include "base/path.h"
#include "commands/outcome.h"

namespace vs::commands {

struct DocDraftArgs {
  Path doc;
  std::optional<std::string> app;
  std::optional<std::string> name;
  std::optional<Path> out;
  // Only count the document's step blocks: no model, nothing written.
  bool check = false;
  bool json = false;
};

Outcome cmd_author_from_doc(const DocDraftArgs& args);

struct CodeDraftArgs {
  Path repo;
  std::string goal;
  std::string app = "web";
  std::string name;
  Path out;
  std::optional<std::string> url;
  bool json = false;
};

Outcome cmd_author_from_code(const CodeDraftArgs& args);

}  // namespace vs::commands
