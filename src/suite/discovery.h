// Which flows a suite runs and in which order: the walk that finds the
// `*.flow.yaml` specs below a suite directory, the manifest's `order`,
// `flows` and `depends_on`, and the rule that blocks a flow when an earlier
// outcome forbids running it.
//
// A spec list holds paths formed as the suite directory (exactly as the
// user named it) joined with the spec's path inside it; the list has no
// duplicates and its order is the run order. Paths compare component by
// component (base/path.h), so "a//b.flow.yaml" equals "a/./b.flow.yaml"
// while "./a.flow.yaml" differs from "a.flow.yaml".
//
// Everything here runs on the caller's thread, prints nothing and keeps no
// state between calls; the walk reads the file system, the selection
// resolves paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "flow/suite.h"
#include "report/report.h"
#include "suite/errors.h"

namespace vs::suite {

// The state directory that the walk never enters.
inline constexpr std::string_view kStateDirName = ".vornstead";

// Appends every `*.flow.yaml` below `dir` to `specs`, depth first, each
// directory's entries in ascending byte order of their names (so a
// directory `a` comes before a file `a.flow.yaml`, and `A` before `a`).
// Symbolic links are followed; a link back to a directory on the current
// path (the same device and inode as the suite directory or one of the
// directories walked into to reach it) is not walked, so a cycle of links
// ends. Any other directory is walked under every name that reaches it: a
// link to a sibling lists the sibling's specs under both names. Entries whose metadata cannot be read (dangling links), names that
// are not UTF-8 and directories named ".vornstead" are passed over
// silently. Fails with ReadingDir ("reading {dir}: {os error}") when a
// directory of the tree cannot be listed; the list may then hold the specs
// found so far.
Result<void, SuiteError> discover_specs(const Path& dir, std::vector<Path>& specs);

// Stable-sorts `specs` by the position of the first `order` entry that
// names each (relative to `dir`); unlisted specs keep their order after the
// listed ones. Entries that name no spec are ignored.
void order_specs(std::vector<Path>& specs, const Path& dir, const flow::SuiteManifest& manifest);

// With `flows`, replaces the list by exactly those specs in that order
// (FlowsWithOrder, NotRelative, SelectedMissing, SelectedTwice, or Os when
// a path cannot be resolved); then checks every `depends_on` entry against
// the final list (NotRelative, DependencyNotSelected, DependencyOrder).
// Never reorders. On failure the list may already be replaced.
Result<void, SuiteError> select_specs(std::vector<Path>& specs, const Path& dir,
                                      const flow::SuiteManifest& manifest);

// The reference as a relative path when it ends with ".flow.yaml", holds no
// backslash and every component is a plain name (no root, no leading ".",
// no ".."); NotRelative otherwise.
Result<Path, SuiteError> relative_path(std::string_view reference);

// The reason the flow at `spec` may not run, given the reports of the flows
// handled so far (one per spec, in list order): "suite stopped after a
// previous flow failed" under `stop_on_failure` once any report failed,
// else "prerequisite `{}` did not pass; dependent flow was not executed"
// for the first prerequisite without a passed, not skipped report; none
// when the flow may run.
std::optional<std::string> blocked_reason(const Path& spec, const Path& dir, const flow::SuiteManifest& manifest,
                                          const std::vector<Path>& specs,
                                          const std::vector<report::RunReport>& reports);

}  // namespace vs::suite
