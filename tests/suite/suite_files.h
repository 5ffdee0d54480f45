// Small suites for the tests: api flows (a spec and its recorded trace)
// written into a folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/files.h"

namespace vs::test {

// The whole file; a missing one reads as "".
inline void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An api flow `name` in `dir` whose one step GETs `{base}{target}`; `expect`
// is the step's expectation record in the trace, `extra` more top-level
// spec keys. Without `traced` only the spec is written.
inline void api_flow(const std::string& dir, const std::string& name, const std::string& target,
                     const std::string& extra = "",
                     const std::string& expect = R"({"body_contains":"ok","timeout_ms":0})", bool traced = true,
                     const std::string& base = "${SUITE_URL}") {
  write(dir + "/" + name + ".flow.yaml", "name: " + name + "\napp: api\n" + extra +
                                             "steps:\n  - assert_api:\n      request: GET " + base + target +
                                             "\n      status: 200\n");
  if (!traced) return;
  write(dir + "/" + name + ".trace.jsonl",
        R"({"format":"vornstead-trace","version":1,"trace_id":"0b9d6f0e-5c2a-4e71-9a43-8f1d2c6b7a1)" + name +
            R"(","recorded_at":"2026-01-15T09:00:00Z","spec":{"name":")" + name +
            R"("},"app":{"name":"api","adapter":"api"},"env":{"os":"linux","resolution":[1280,720]}})"
            "\n"
            R"({"id":"s0001","intent":"api GET )" + base + target +
            R"(","action":{"type":"assert","params":{"kind":"api","request":{"method":"GET","url":")" + base +
            target + R"("},"status":200,"expect":)" + expect +
            R"(}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})"
            "\n");
}

// The expectation of a step that captures the body's `id` as `order`.
inline const std::string kCaptureOrder = R"({"capture":{"order":"id"},"timeout_ms":0})";

}  // namespace vs::test
