// The engine's own version against a suite's `min_version`, as written in a
// manifest: compared part by part as numbers.
#include <gtest/gtest.h>

#include <string>

#include "base/version.h"
#include "flow/spec_error.h"
#include "flow/suite.h"

namespace {

using namespace vs::flow;

// Gives "ok", the check's own error text, or a parse error marked with "! ", so a manifest that
// fails to load can't pass for a version refusal.
std::string version_check(std::string_view manifest) {
  auto m = SuiteManifest::parse(manifest);
  if (!m.ok()) return "! " + m.error().text();
  auto r = m->check_min_version(vs::kEngineVersion);
  return r.ok() ? "ok" : r.error();
}

TEST(EngineVersion, AgainstMinVersion) {
  // The refusal texts below quote this version, and the neighbouring cases are chosen around it.
  EXPECT_EQ(vs::kEngineVersion, "0.23.21");
  EXPECT_EQ(version_check("min_version: 0.23.21\n"), "ok");
  // As text, "9" sorts after "23"; as numbers, 9 < 23, so this minimum is met.
  EXPECT_EQ(version_check("min_version: 0.9.99\n"), "ok");
  EXPECT_EQ(version_check("min_version: 0.0.0\n"), "ok");
  EXPECT_EQ(version_check("stop_on_failure: true\n"), "ok");
  EXPECT_EQ(version_check("min_version: 0.23.22\n"),
            "this suite needs vornstead >= 0.23.22, but this is vornstead 0.23.21 — upgrade vornstead (or lower the "
            "suite's min_version)");
  EXPECT_EQ(version_check("min_version: 0.24.0\n"),
            "this suite needs vornstead >= 0.24.0, but this is vornstead 0.23.21 — upgrade vornstead (or lower the "
            "suite's min_version)");
  // No "! " here: the manifest parses, and the two-part version is refused only by the check.
  EXPECT_EQ(version_check("min_version: 1.0\n"), "invalid version `1.0` (expected X.Y.Z)");
}

}  // namespace
