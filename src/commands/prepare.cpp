/*
 * Layers suite context, business values and settings over a loaded spec; a failing VS_TRY step
 * returns its error at once.
 */
#include "commands/prepare.h"

#include "commands/console.h"
#include "commands/context_from_env.h"
#include "commands/suite_context.h"
#include "flow/queries.h"

namespace vs::commands {

Result<PreparedSpec, std::string> load_prepared_spec(const Path& path, const ValuesArgs& values,
                                                     driver::RunContext& context) {
  std::vector<flow::SpecWarning> warnings;
  flow::FlowSpec loaded = VS_TRY(flow::FlowSpec::load(path, warnings).map_err(&flow::SpecError::text));
  const std::optional<SuiteContext> ctx = VS_TRY(apply_suite_context(path, *context.secrets));
  context.values = VS_TRY(read_values(path, values));
  auto overlay = VS_TRY(place_values(context.values));
  read_settings(context);

  // The overlay moves into the result, so whoever holds the prepared spec also keeps the values in
  // place.
  PreparedSpec prepared{std::move(loaded), std::move(warnings), std::move(overlay)};
  if (ctx) flow::adopt_suite_browser(prepared.spec, ctx->manifest.browser);
  // Points into ctx, so it must not outlive this call. It is null without a suite, and
  // dereference_session is called either way.
  const trace::Identities* identities = ctx ? &ctx->manifest.identities : nullptr;
  if (auto session = flow::dereference_session(prepared.spec, identities); !session) {
    prepared.overlay.restore();
    return err(std::move(session).error());
  }
  return prepared;
}

void warn_about_spec(const std::vector<flow::SpecWarning>& warnings) {
  for (const flow::SpecWarning& w : warnings) write_err("WARNING: " + w.display() + "\n");
}

}  // namespace vs::commands
