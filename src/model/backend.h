// The model backend's settings and the error record of the model client and
// of model step authoring.
//
// `BackendConfig` is read from environment variables once, at the command
// boundary: `from_env` takes a lookup function (the command boundary passes
// one that reads the process environment through the engine-wide lock,
// commands/context_from_env.h; tests pass a map), so nothing here reads the
// environment on its own.
//
// Contract: plain values, pure functions, any thread. `from_env` fails only
// with an `AgentError` of kind `Backend`; it never makes a network call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vs::model {

// The wire protocol a provider speaks.
enum class Protocol : uint8_t { AnthropicMessages, OpenAiChat };

// The providers, in this order; `provider_table()` holds their names,
// protocols and default models.
enum class ModelProvider : uint8_t { Anthropic, OpenAi, OpenAiCompatible };

struct ProviderInfo {
  ModelProvider provider;
  std::string_view name;  // as VORNSTEAD_AI_PROVIDER takes it and identity() reports it
  Protocol protocol;
  std::string_view default_model;
};

// One row per provider, in declaration order.
const ProviderInfo (&provider_table())[3];
const ProviderInfo& provider_info(ModelProvider p);
// Exact, case-sensitive match of a provider name.
std::optional<ModelProvider> provider_from_name(std::string_view name);

// The public endpoints used when no base URL is configured: OpenAI's with
// its "/v1" path, Anthropic's as scheme and host only.
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com";

// The error of the model client and of step authoring. `kind` is what
// callers branch on; `fault` says which failure it was: one of the call's
// faults for Backend, one of the authoring faults (or None) for Authoring,
// None for PreviousStep.
struct AgentError {
  enum class Kind : uint8_t { Backend, Authoring, PreviousStep };
  enum class Fault : uint8_t {
    None,
    UnknownProvider,       // configuration: VORNSTEAD_AI_PROVIDER not recognised
    BaseUrlRequired,       // configuration: openai-compatible without a base URL
    NoApiKey,              // call: anthropic without a key
    NoBaseUrl,             // call: openai without a base URL
    Transport,             // call: no response, or an unusable 2xx body
    HttpStatus,            // call: a status outside 200-299
    OutputBudget,          // call: anthropic spent its token budget on no text
    UnexpectedShape,       // call: a 2xx reply without an answer where it belongs
    NotConfigured,         // a caller found no usable backend
    Refused,               // authoring: the model's second reply was refused too
    UnsafeCapture,         // authoring: a capture name in the context is not safe
    CaptureAmbiguity,      // authoring: the step's capture reference is ambiguous;
                           // the message is the ambiguity's JSON reason
  };

  Kind kind = Kind::Backend;
  Fault fault = Fault::None;
  // Authoring, PreviousStep: the step text.
  std::string step;
  // Backend, Authoring: the message; PreviousStep: the page's report.
  std::string message;

  static AgentError backend(Fault fault, std::string message);
  static AgentError authoring(std::string_view step, std::string message,
                               Fault fault = Fault::None);
  static AgentError previous_step(std::string_view step, std::string report);

  // "backend configuration error: {}", "authoring failed for step '{}': {}",
  // "cannot record '{}': the previous step left a problem behind — the page
  // reports: {}".
  std::string display() const;
  bool operator==(const AgentError&) const = default;
};

// Looks up one environment variable: its value, or none when it is unset or
// not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct BackendConfig {
  ModelProvider provider = ModelProvider::Anthropic;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  // Present only when not blank; kept untrimmed.
  std::optional<std::string> workspace_id;

  // Reads VORNSTEAD_AI_PROVIDER, VORNSTEAD_AI_BASE_URL, VORNSTEAD_AI_MODEL,
  // VORNSTEAD_AI_WORKSPACE_ID and VORNSTEAD_AI_API_KEY (falling back to
  // OPENAI_API_KEY or ANTHROPIC_API_KEY by provider), in that order.
  static Result<BackendConfig, AgentError> from_env(const EnvLookup& env);

  // openai-compatible: a base URL is present; anthropic and openai: a key
  // is present (an empty key counts).
  bool configured() const;
  // The model every call sends: `model`, else the provider's default.
  std::string model_name() const;

  bool operator==(const BackendConfig&) const = default;
};

}  // namespace vs::model
