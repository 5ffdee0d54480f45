/*
 * Runs the two drafting commands: each prepares the environment, builds a model backend on a live
 * lookup, lets the model layer write the draft and then reports where it went. Progress goes to
 * standard error while the model works, which leaves standard output to the result. Both share
 * draft_line_value for the JSON form of a step. The document command also has a counting mode that
 * returns before any of this setup.
 */
#include "commands/drafting.h"

#include "codec/json.h"
#include "commands/console.h"
#include "commands/context_from_env.h"
#include "commands/suite_context.h"
#include "model/code_author.h"
#include "model/doc_author.h"
#include "model/draft.h"

namespace vs::commands {

namespace {

// The `observed` and `source` keys are left out when there is nothing to say, so a reader must
// treat them as optional. `observed` holds the line's raw text, while `text` holds the step
// wording derived from it.
json::Value draft_line_value(const model::DraftLine& line,
                             const std::optional<model::SourceRef>& source = std::nullopt) {
  json::Object o;
  o["kind"] = json::Value(model::draft_kind_name(line.kind));
  if (line.has_observed()) o["observed"] = json::Value(line.text);
  if (source) {
    json::Object s;
    s["file"] = json::Value(source->first);
    s["line"] = json::Value(static_cast<unsigned>(source->second));
    o["source"] = json::Value(std::move(s));
  }
  o["text"] = json::Value(line.step_text());
  return json::Value(std::move(o));
}

}  // namespace

Outcome cmd_author_from_doc(const DocDraftArgs& args) {
  // Returns before the configuration is read and before the option test below, so counting needs
  // only the document.
  if (args.check) {
    auto counts = model::inspect_doc(args.doc);
    if (!counts.ok()) return Outcome::error(counts.error().display());
    const auto [steps, with_expected] = *counts;
    if (args.json) {
      json::Object o;
      o["steps"] = json::Value(steps);
      o["with_expected"] = json::Value(with_expected);
      write_out(json::write(json::Value(std::move(o))) + "\n");
    } else {
      write_out(std::to_string(steps) + " steps, " + std::to_string(with_expected) + " with an expected result\n");
    }
    return Outcome::code(0);
  }

  // Must precede the backend, whose lookup reads the process environment and would otherwise miss
  // values from the configuration.
  seed_env_from_config();
  // These stay optional in the arguments because counting does without them; this test is what
  // permits the dereferences in the next statement.
  if (!args.app || !args.name || !args.out) return Outcome::error("--app, --name and --out are required to draft");
  const model::DocAuthorOptions options{args.doc, *args.app, *args.name, *args.out};
  const model::DraftingBackend backend{process_env()};
  auto drafted = model::author_from_doc_with_progress(options, backend, [](size_t index, size_t count) {
    // The index counts from zero: index 0 with a count of 5 prints `drafting step 1 of 5`.
    write_err("drafting step " + std::to_string(index + 1) + " of " + std::to_string(count) + "\n");
  });
  if (!drafted.ok()) return Outcome::error(drafted.error().display());

  if (args.json) {
    json::Object o;
    o["flow"] = json::Value(drafted->flow_path.display());
    json::Array steps;
    for (const model::DraftLine& line : drafted->lines) steps.push_back(draft_line_value(line));
    o["steps"] = json::Value(std::move(steps));
    // Unlike a step's optional keys, `values` is present in each document and is null when no
    // values file was written.
    o["values"] = drafted->values_path ? json::Value(drafted->values_path->display()) : json::Value();
    write_out(json::write(json::Value(std::move(o))) + "\n");
    return Outcome::code(0);
  }
  write_out("draft spec written to " + drafted->flow_path.display() +
            " \u2014 DRAFT; review every step (a flagged one needs the live app to resolve it, an assert is a "
            "light translation of the document's own wording), then `vornstead record`\n");
  if (drafted->values_path)
    write_out("business-data values written to " + drafted->values_path->display() +
              " \u2014 review them; secrets still belong in `vornstead config`\n");
  return Outcome::code(0);
}

Outcome cmd_author_from_code(const CodeDraftArgs& args) {
  seed_env_from_config();
  // Filled by position, and goal, app and name are all strings, so swapping two of them would
  // still compile.
  const model::CodeAuthorOptions options{args.repo, args.goal, args.app, args.name, args.out, args.url};
  const model::DraftingBackend backend{process_env()};
  auto drafted = model::author_from_code_with_progress(options, backend, [](const model::CodeAuthorEvent& e) {
    // Only a Reading event has its path printed; any other kind is shown as the drafting phase.
    if (e.kind == model::CodeAuthorEvent::Kind::Reading)
      write_err("reading " + e.path + "\n");
    else
      write_err("drafting steps\n");
  });
  if (!drafted.ok()) return Outcome::error(drafted.error().display());

  if (args.json) {
    json::Object o;
    o["flow"] = json::Value(drafted->path.display());
    json::Array steps;
    // Passing the source adds the cited file and line to the step, which the document command has
    // no counterpart for.
    for (const model::CodeDraftLine& line : drafted->lines) steps.push_back(draft_line_value(line.draft, line.source));
    o["steps"] = json::Value(std::move(steps));
    write_out(json::write(json::Value(std::move(o))) + "\n");
    return Outcome::code(0);
  }
  write_out("draft spec written to " + drafted->path.display() +
            " - DRAFT; review every step against the code it cites (a flagged one needs you or the live app), "
            "then `vornstead record`\n");
  return Outcome::code(0);
}

}  // namespace vs::commands
