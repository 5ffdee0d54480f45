/*
 * Turns environment settings into a backend configuration and builds the error records that report
 * what went wrong. A single provider table supplies names, protocols and default models; name
 * lookup, key choice and model choice all read it. `from_env` settles the provider first, because
 * the base URL and the fallback key depend on it. A missing key is not an error there:
 * `configured` reports it afterwards.
 */
#include "model/backend.h"

#include "base/format.h"
#include "base/unicode.h"

namespace vs::model {

namespace {

// `provider_info` indexes this table by enum value, so the rows must keep the order of
// ModelProvider.
constexpr ProviderInfo kProviders[3] = {
    {ModelProvider::Anthropic, "anthropic", Protocol::AnthropicMessages, "claude-sonnet-5"},
    {ModelProvider::OpenAi, "openai", Protocol::OpenAiChat, "gpt-5"},
    {ModelProvider::OpenAiCompatible, "openai-compatible", Protocol::OpenAiChat, "gpt-5"},
};

}  // namespace

// The reference keeps the array's length in its type, so callers can loop over it directly.
const ProviderInfo (&provider_table())[3] { return kProviders; }

const ProviderInfo& provider_info(ModelProvider p) { return kProviders[static_cast<size_t>(p)]; }

// "OpenAI" finds nothing, since the table holds "openai".
std::optional<ModelProvider> provider_from_name(std::string_view name) {
  for (const ProviderInfo& row : kProviders)
    if (row.name == name) return row.provider;
  return std::nullopt;
}

// The step stays empty, as a configuration or call failure belongs to no step.
AgentError AgentError::backend(Fault fault, std::string message) {
  return AgentError{Kind::Backend, fault, {}, std::move(message)};
}

AgentError AgentError::authoring(std::string_view step, std::string message, Fault fault) {
  return AgentError{Kind::Authoring, fault, std::string(step), std::move(message)};
}

// The page's report travels in `message`, so `display` can fill both texts alike.
AgentError AgentError::previous_step(std::string_view step, std::string report) {
  return AgentError{Kind::PreviousStep, Fault::None, std::string(step), std::move(report)};
}

std::string AgentError::display() const {
  switch (kind) {
    case Kind::Backend: return "backend configuration error: " + message;
    case Kind::Authoring: return fmt("authoring failed for step '{}': {}", {step, message});
    case Kind::PreviousStep:
      return fmt("cannot record '{}': the previous step left a problem behind — the page reports: {}",
                 {step, message});
  }
  // Reached only if `kind` holds none of its three enumerators.
  return message;
}

Result<BackendConfig, AgentError> BackendConfig::from_env(const EnvLookup& env) {
  BackendConfig cfg;

  auto provider_text = env("VORNSTEAD_AI_PROVIDER");
  // An empty value counts as unset and leaves the default, Anthropic.
  if (provider_text && !provider_text->empty()) {
    auto p = provider_from_name(*provider_text);
    if (!p)
      return err(AgentError::backend(
          AgentError::Fault::UnknownProvider,
          fmt("unknown VORNSTEAD_AI_PROVIDER '{}' (expected 'anthropic', 'openai', or legacy "
              "'openai-compatible')",
              {*provider_text})));
    cfg.provider = *p;
  }

  // A configured base URL wins for each provider. With none, Anthropic's stays unset here, which
  // lets the client look up ANTHROPIC_BASE_URL at call time.
  if (auto base = env("VORNSTEAD_AI_BASE_URL")) {
    cfg.base_url = std::move(base);
  } else if (cfg.provider == ModelProvider::OpenAi) {
    cfg.base_url = std::string(kOpenAiDefaultBaseUrl);
  } else if (cfg.provider == ModelProvider::OpenAiCompatible) {
    return err(AgentError::backend(
        AgentError::Fault::BaseUrlRequired,
        "VORNSTEAD_AI_BASE_URL is required for the legacy openai-compatible provider; use "
        "VORNSTEAD_AI_PROVIDER=openai for the public OpenAI API"));
  }

  cfg.model = env("VORNSTEAD_AI_MODEL");

  if (auto ws = env("VORNSTEAD_AI_WORKSPACE_ID"); ws && !is_blank(*ws)) cfg.workspace_id = std::move(ws);

  // This key wins over the provider's own variable; even an empty value stops the fallback.
  if (auto key = env("VORNSTEAD_AI_API_KEY")) {
    cfg.api_key = std::move(key);
  } else {
    // Chosen by protocol, so openai-compatible falls back to OPENAI_API_KEY too.
    const char* own = provider_info(cfg.provider).protocol == Protocol::AnthropicMessages
                          ? "ANTHROPIC_API_KEY"
                          : "OPENAI_API_KEY";
    cfg.api_key = env(own);
  }
  return cfg;
}

// An openai-compatible server may need no key, and `build_request` then leaves out the
// authorization header.
bool BackendConfig::configured() const {
  if (provider == ModelProvider::OpenAiCompatible) return base_url.has_value();
  return api_key.has_value();
}

std::string BackendConfig::model_name() const {
  if (model) return *model;
  return std::string(provider_info(provider).default_model);
}

}  // namespace vs::model
