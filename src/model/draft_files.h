// What the two drafting roads share besides the draft text: the model
// client they build from the backend settings, and the writing of their
// files.
//
// Contract: any thread; the file functions make one attempt each and
// leave nothing half-written behind.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/result.h"
#include "model/backend.h"
#include "model/client.h"

namespace vs::model {

// The model backend of a drafting run, read once by the caller.
struct DraftingBackend {
  EnvLookup env;
};

// The backend-kind message of a drafting run without a usable backend.
inline constexpr std::string_view kNoDraftingBackend =
    "no usable model backend configured (run `vornstead config ai` or set VORNSTEAD_AI_API_KEY / "
    "ANTHROPIC_API_KEY / OPENAI_API_KEY)";

// The client the settings in `env` configure, every later lookup (the
// Anthropic base URL at call time) going through `env` too. A bad
// configuration is its error; no usable backend is a Backend error of
// fault NotConfigured with kNoDraftingBackend.
Result<std::unique_ptr<ModelClient>, AgentError> drafting_client(const EnvLookup& env);

// Whether write_draft can put a file at `path`, asked before a drafting run
// spends any model call: the folder it names exists, is a folder and may be
// written in, and `path` itself is no folder. The error is the errno the
// write would meet (ENOENT, ENOTDIR, EACCES, EROFS, EISDIR, ...). Writes
// nothing.
Result<void, int> check_draft_target(const Path& path);

// Replaces the file at `path` with `text` through a temporary file beside
// it and a rename (mode 0644 less the umask). The error is the operating
// system's text.
Result<void, std::string> write_draft(const Path& path, std::string_view text);

// Creates `path` exclusively with mode 0600 and writes `text` into it; an
// existing file (or link) there is never touched (EEXIST). On a failed
// write the new file is removed again. The error is the errno.
Result<void, int> create_private_file(const Path& path, std::string_view text);

}  // namespace vs::model
