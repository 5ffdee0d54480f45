#include "commands/prepare.h"

#include "commands/run_context.h"
#include "commands/suite_context.h"
#include "flow/queries.h"

namespace vs::commands {

Result<PreparedSpec, std::string> load_prepared_spec(const Path& path, const ValuesArgs& values,
                                                     driver::RunContext& context) {
  auto loaded = flow::FlowSpec::load(path);
  if (!loaded) return err(loaded.error().text());
  auto suite = apply_suite_context(path, *context.secrets);
  if (!suite) return err(std::move(suite).error());
  auto read = read_values(path, values);
  if (!read) return err(std::move(read).error());
  context.values = std::move(*read);
  auto overlay = place_values(context.values);
  if (!overlay) return err(std::move(overlay).error());
  context.browser = read_browser_settings();

  PreparedSpec prepared{std::move(*loaded), std::move(*overlay)};
  const std::optional<SuiteContext>& ctx = *suite;
  // A spec's own browser block is never merged with the suite's.
  if (!prepared.spec.browser && ctx && ctx->manifest.browser) prepared.spec.browser = ctx->manifest.browser;
  const trace::Identities* identities = ctx ? &ctx->manifest.identities : nullptr;
  if (auto session = flow::dereference_session(prepared.spec, identities); !session) {
    prepared.overlay.restore();
    return err(std::move(session).error());
  }
  return prepared;
}

}  // namespace vs::commands
