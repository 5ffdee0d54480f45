// The one road to a language model: the `ModelClient` interface and its
// HTTP implementation for the Anthropic messages and the OpenAI
// chat-completions protocols.
//
// Contract:
// - `complete` blocks the caller's thread for one request and its reply,
//   bounded by the client's time-out (180 s by default) from connecting to
//   reading the last byte. There is no retry and no streaming; every
//   failure is an `AgentError` of kind `Backend`.
// - A client is used from one thread at a time. It owns its configuration
//   and a connection pool (connections to the model server are reused
//   between calls) and holds no other state between calls, except that the
//   plain-http warning below is printed at most once per client.
// - TLS is always verified against the system's CA store. Sending an API
//   key over plain http to a host that is not loopback prints one
//   "warning: …" line (through `ClientOptions::warn`) before the request.
// - The API key never appears in an error text: every text quoting a
//   server's reply (error bodies and 2xx shape errors alike) has each
//   occurrence of the key replaced by "<redacted>".
// - Replies are read with a 10 MiB cap and parsed with a nesting limit of
//   128; error bodies are quoted to at most 1000 characters and "…".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http.h"
#include "base/result.h"
#include "codec/json.h"
#include "model/backend.h"

namespace vs::model {

// The one-call model interface. Implementations: HttpModelClient, and the
// scripted clients of tests.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  // The model's answer text to one system text and one user text.
  virtual Result<std::string, AgentError> complete(std::string_view system, std::string_view user) = 0;
  // The provider's name ("anthropic", "openai", "openai-compatible") and
  // the model name every call sends.
  virtual std::pair<std::string, std::string> identity() const = 0;
};

inline constexpr std::chrono::milliseconds kModelCallTimeout{180'000};
inline constexpr size_t kReplyCap = 10'485'760;
inline constexpr size_t kErrorBodyChars = 1000;
inline constexpr uint64_t kAnthropicMaxTokens = 16384;
inline constexpr uint64_t kOpenAiMaxCompletionTokens = 16384;
inline constexpr uint64_t kCompatibleMaxTokens = 1024;

struct ClientOptions {
  // Bounds one whole call.
  std::chrono::milliseconds timeout = kModelCallTimeout;
  // Where ANTHROPIC_BASE_URL is read at every anthropic call without a
  // configured base URL (the command boundary hands it down); empty: the
  // lookup the configuration came from (from_env_result), else unset.
  EnvLookup env;
  // Receives the one warning line (no line break); empty: standard error.
  std::function<void(std::string_view)> warn;
};

class HttpModelClient final : public ModelClient {
 public:
  explicit HttpModelClient(BackendConfig config, ClientOptions options = {});

  // The client the environment configures: null when it configures none,
  // an error for a bad configuration.
  static Result<std::unique_ptr<HttpModelClient>, AgentError> from_env_result(
      const EnvLookup& env, ClientOptions options = {});
  // As from_env_result, a bad configuration also giving null.
  static std::unique_ptr<HttpModelClient> from_env(const EnvLookup& env, ClientOptions options = {});

  Result<std::string, AgentError> complete(std::string_view system, std::string_view user) override;
  std::pair<std::string, std::string> identity() const override;

  const BackendConfig& config() const { return config_; }
  std::string model() const { return config_.model_name(); }

 private:
  BackendConfig config_;
  ClientOptions options_;
  http::ConnectionPool pool_;
  std::atomic<bool> warned_{false};
};

// The pieces of one call, exposed for tests and fuzzing.

// The request of one call: URL, headers in the order sent, compact body
// with its keys in byte order. `anthropic_base_env` is the value of
// ANTHROPIC_BASE_URL at the time of the call. Fails with "no API key for
// anthropic backend" or "openai backend needs a base url".
Result<http::Request, AgentError> build_request(const BackendConfig& config,
                                                const std::optional<std::string>& anthropic_base_env,
                                                std::string_view system, std::string_view user);

// "anthropic" for the messages protocol, "openai-compatible" for both
// chat-completions providers.
std::string_view protocol_label(ModelProvider provider);

// The one "warning: …" line for sending `key` to `url`, when the URL is
// plain http to a host that is not loopback and the key is not empty.
std::optional<std::string> plain_http_key_warning(std::string_view url,
                                                  const std::optional<std::string>& key);

// A response turned into a JSON value, or the call's error (see the
// contract above for the texts). `key` is hidden in every quoted body.
Result<json::Value, AgentError> json_or_error(std::string_view label,
                                              const std::optional<std::string>& key,
                                              const http::Response& response);

// The answer text of a parsed reply.
Result<std::string, AgentError> anthropic_answer(const json::Value& reply, std::string_view model,
                                                 const std::optional<std::string>& key);
Result<std::string, AgentError> openai_answer(const json::Value& reply,
                                              const std::optional<std::string>& key);

// A response read as the provider's reply: json_or_error, then the answer.
Result<std::string, AgentError> read_reply(const BackendConfig& config, const http::Response& response);

// Every occurrence of `key` (as written, and as it appears inside a JSON
// string) replaced by "<redacted>"; an absent or empty key changes nothing.
std::string redact_key(std::string_view text, const std::optional<std::string>& key);

}  // namespace vs::model
