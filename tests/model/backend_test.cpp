// Reading the model backend from the environment and choosing a client.
#include <gtest/gtest.h>

#include <map>

#include "model/backend.h"
#include "model/client.h"

namespace vs::model {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function holds its own copy of the map, so it stays valid after a temporary such as
// lookup({{...}}) is gone. A missing name gives nullopt, while a name set to "" gives an empty
// string; the tests below depend on that difference. The key is built as a std::string because
// this map's find does not accept a string_view.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

using Opt = std::optional<std::string>;

// One environment and the configuration expected from it. In the rows, {} for an Opt means the
// field must be absent, while "" means it must be present and empty, so the two cannot be swapped.
struct ConfigCase {
  const char* what;
  Env env;
  ModelProvider provider;
  Opt base_url;
  Opt model;
  Opt api_key;
  Opt workspace_id;
  bool configured;
};

TEST(BackendConfig, ReadsTheVariablesWithTheirFallbacks) {
  // The openai rows expect this default when no base URL is set. The anthropic rows expect an
  // absent base URL instead, because that fallback is left to the client at call time.
  const std::string openai_base(kOpenAiDefaultBaseUrl);
  // A key decides whether anthropic and openai count as configured, and even an empty one is
  // enough; openai-compatible gets there with just a base URL. Blank text is dropped only for the
  // workspace: " \t " becomes absent, yet " ws-1 " keeps its spaces and an empty model stays "".
  const ConfigCase cases[] = {
      {"nothing set", {}, ModelProvider::Anthropic, {}, {}, {}, {}, false},
      {"empty provider is anthropic", {{"VORNSTEAD_AI_PROVIDER", ""}, {"ANTHROPIC_API_KEY", "a"}},
       ModelProvider::Anthropic, {}, {}, "a", {}, true},
      {"anthropic never reads OPENAI_API_KEY", {{"OPENAI_API_KEY", "o"}},
       ModelProvider::Anthropic, {}, {}, {}, {}, false},
      {"openai never reads ANTHROPIC_API_KEY",
       {{"VORNSTEAD_AI_PROVIDER", "openai"}, {"ANTHROPIC_API_KEY", "a"}},
       ModelProvider::OpenAi, openai_base, {}, {}, {}, false},
      {"an empty key counts", {{"VORNSTEAD_AI_PROVIDER", "openai"}, {"VORNSTEAD_AI_API_KEY", ""}},
       ModelProvider::OpenAi, openai_base, {}, "", {}, true},
      {"the engine's key wins",
       {{"VORNSTEAD_AI_PROVIDER", "openai"}, {"VORNSTEAD_AI_API_KEY", "v"}, {"OPENAI_API_KEY", "o"}},
       ModelProvider::OpenAi, openai_base, {}, "v", {}, true},
      {"compatible needs no key",
       {{"VORNSTEAD_AI_PROVIDER", "openai-compatible"}, {"VORNSTEAD_AI_BASE_URL", "http://h/v1/"}},
       ModelProvider::OpenAiCompatible, "http://h/v1/", {}, {}, {}, true},
      {"empty base url and model are kept",
       {{"VORNSTEAD_AI_BASE_URL", ""}, {"VORNSTEAD_AI_MODEL", ""}, {"ANTHROPIC_API_KEY", "k"}},
       ModelProvider::Anthropic, "", "", "k", {}, true},
      {"blank workspace is absent", {{"VORNSTEAD_AI_WORKSPACE_ID", " \t "}},
       ModelProvider::Anthropic, {}, {}, {}, {}, false},
      {"workspace kept untrimmed", {{"VORNSTEAD_AI_WORKSPACE_ID", " ws-1 "}},
       ModelProvider::Anthropic, {}, {}, {}, " ws-1 ", false},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = BackendConfig::from_env(lookup(c.env));
    // Must come before the -> accesses below, which need a value. An ASSERT leaves the whole test,
    // so a failure here also skips the remaining rows.
    ASSERT_TRUE(cfg.ok()) << cfg.error().display();
    EXPECT_EQ(cfg->provider, c.provider);
    EXPECT_EQ(cfg->base_url, c.base_url);
    EXPECT_EQ(cfg->model, c.model);
    EXPECT_EQ(cfg->api_key, c.api_key);
    EXPECT_EQ(cfg->workspace_id, c.workspace_id);
    EXPECT_EQ(cfg->configured(), c.configured);
  }
}

// Provider names are matched exactly: a capital letter or a leading space is enough for a refusal,
// and the message quotes the value unchanged so that the space can be seen.
TEST(BackendConfig, RefusesUnknownProvidersAndCompatibleWithoutBaseUrl) {
  const std::pair<std::string, std::string> providers[] = {
      {"Anthropic", "backend configuration error: unknown VORNSTEAD_AI_PROVIDER 'Anthropic' (expected "
                    "'anthropic', 'openai', or legacy 'openai-compatible')"},
      {" openai", "backend configuration error: unknown VORNSTEAD_AI_PROVIDER ' openai' (expected "
                  "'anthropic', 'openai', or legacy 'openai-compatible')"},
      {"openai-compatible",
       "backend configuration error: VORNSTEAD_AI_BASE_URL is required for the legacy "
       "openai-compatible provider; use VORNSTEAD_AI_PROVIDER=openai for the public OpenAI API"},
  };
  for (const auto& [value, text] : providers) {
    SCOPED_TRACE(value);
    // A key is supplied so that a missing one cannot be the cause of the refusal. No base URL is
    // supplied, which is what makes the third row fail.
    auto cfg = BackendConfig::from_env(lookup({{"VORNSTEAD_AI_PROVIDER", value}, {"VORNSTEAD_AI_API_KEY", "k"}}));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().kind, AgentError::Kind::Backend);
    EXPECT_EQ(cfg.error().display(), text);
    // The client builders pass the error on, or drop it.
    auto result = HttpModelClient::from_env_result(lookup({{"VORNSTEAD_AI_PROVIDER", value}}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), text);
    // from_env folds a refusal into a null pointer, so a caller that needs the reason has to use
    // from_env_result.
    EXPECT_EQ(HttpModelClient::from_env(lookup({{"VORNSTEAD_AI_PROVIDER", value}})), nullptr);
  }
}

TEST(HttpModelClient, IsBuiltOnlyWhenConfiguredAndReportsItsIdentity) {
  // A known provider without a key is no error: the result is ok and holds a null pointer. Callers
  // therefore have to check both the result and the pointer.
  auto none = HttpModelClient::from_env_result(lookup({{"VORNSTEAD_AI_PROVIDER", "openai"}}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  // The first two rows set no model and so expect the provider's default; the third shows that
  // VORNSTEAD_AI_MODEL replaces it.
  const std::tuple<Env, std::string, std::string> rows[] = {
      {{{"ANTHROPIC_API_KEY", "k"}}, "anthropic", "claude-sonnet-5"},
      {{{"VORNSTEAD_AI_PROVIDER", "openai"}, {"OPENAI_API_KEY", "k"}}, "openai", "gpt-5"},
      {{{"VORNSTEAD_AI_PROVIDER", "openai-compatible"}, {"VORNSTEAD_AI_BASE_URL", "http://h"},
        {"VORNSTEAD_AI_MODEL", "local-7b"}},
       "openai-compatible", "local-7b"},
  };
  for (const auto& [env, provider, model] : rows) {
    auto client = HttpModelClient::from_env(lookup(env));
    ASSERT_NE(client, nullptr) << provider;
    EXPECT_EQ(client->identity(), std::make_pair(provider, model));
    EXPECT_EQ(client->model(), model);
  }
}

// Each factory adds its own fixed wording around the caller's text. The fault passed to backend()
// does not show up in the message, so code that needs to tell faults apart reads the field.
TEST(AgentError, DisplaysEachKind) {
  EXPECT_EQ(AgentError::backend(AgentError::Fault::NoApiKey, "no API key for anthropic backend").display(),
            "backend configuration error: no API key for anthropic backend");
  EXPECT_EQ(AgentError::authoring("Click Save", "target 'x' is not one of the listed elements").display(),
            "authoring failed for step 'Click Save': target 'x' is not one of the listed elements");
  EXPECT_EQ(AgentError::previous_step("Next", "2 problems").display(),
            "cannot record 'Next': the previous step left a problem behind — the page reports: 2 problems");
}

}  // namespace
}  // namespace vs::model
