// Business-data values: the values a flow types or checks. They are read
// once at the command boundary into the run context (`read_values`, which
// touches no environment variable), then placed into the process
// environment for the duration of one command (or one suite flow) and put
// back afterwards (`place_values`): the flow's `${NAME}` references, its
// hooks and the child processes it starts read them there.
//
// They come from a values file (the spec's stem plus ".values.yaml" beside
// the spec, or the file named by `--vars`) and from `--var KEY=VALUE`
// options; `--var` wins over the file, which wins over the suite context
// and the rest of the environment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/path.h"
#include "base/result.h"
#include "driver/run_context.h"

namespace vs::commands {

// The business-data options of `record`, `run` and `heal`.
struct ValuesArgs {
  // `--vars`: the values file; when absent the spec's default values file
  // is used if one exists.
  std::optional<Path> vars;
  // `--var` items in the order given, each expected as "KEY=VALUE".
  std::vector<std::string> var;
};

// The environment changes made for one command. Each name is remembered
// once, with the value it had before the first change (raw bytes, or unset);
// discarding the overlay (destruction, or `restore`) puts every name back,
// the last recorded first. Movable, so a preparation step can hand it to
// the command that owns it.
class EnvOverlay {
 public:
  EnvOverlay() : saver_(std::make_unique<EnvSaver>()) {}
  EnvOverlay(EnvOverlay&&) noexcept = default;
  EnvOverlay& operator=(EnvOverlay&&) noexcept = default;
  ~EnvOverlay() = default;

  // Records the name's previous value once, then sets it. A value holding a
  // NUL character (or a name the environment cannot hold) is refused with
  // the environment layer's text and nothing changes.
  Result<void, std::string> set(std::string_view name, std::string_view value);
  // The names touched so far, in the order first touched.
  const std::vector<std::string>& names() const { return names_; }
  bool empty() const { return names_.empty(); }
  // Restores every recorded name now; the overlay is empty afterwards.
  void restore();

 private:
  std::unique_ptr<EnvSaver> saver_;
  std::vector<std::string> names_;
};

// Whether a values file may set this variable. Engine, provider and loader
// settings are refused: `VORNSTEAD_*` (but `VORNSTEAD_SQL_*`, which are
// business data), `OPENAI_*`, `ANTHROPIC_*`, `CHROME`, `PATH`, `HOME`,
// `LD_*`, `PYTHON*`, the proxy variables (any letter case) and
// `SSL_CERT_FILE`. `--var` may set them: it is typed by the person running
// the command.
bool values_file_may_set(std::string_view name);

using BusinessValues = std::vector<driver::BusinessValue>;

// Reads one values file and appends its entries, in document order, to
// `out`. Fails with "reading {}: {}", "parsing {}: {}", "values file {}
// must be a YAML mapping", "values file {} has a non-string key", "values
// file {} key `{}` is invalid (must match [A-Za-z_][A-Za-z0-9_]*)", "values
// file {} key `{}` must be a string, number, or bool", or the refusal of a
// protected variable or of a NUL character; on failure `out` is as it was.
Result<void, std::string> read_values_file(const Path& path, BusinessValues& out);

// The values for the spec at `spec`: the `--vars` file (which must exist) or
// else the default values file when anything stands at its path, then each
// `--var` in order. Reads files only, never the environment. `--var` errors
// name the item's key, never its value.
Result<BusinessValues, std::string> read_values(const Path& spec, const ValuesArgs& values);

// Places the values into the environment in order (under the engine-wide
// lock) and returns the overlay that puts them back. A value the
// environment refuses restores everything set so far and fails with
// "values file {} key `{}`: {}" or "--var `{}=…`: {}".
Result<EnvOverlay, std::string> place_values(const BusinessValues& values);

// `read_values`, then `place_values`: on failure nothing stays set.
Result<EnvOverlay, std::string> apply_values_context(const Path& spec, const ValuesArgs& values);

}  // namespace vs::commands
