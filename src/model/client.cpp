/*
 * Sends one system text and one user text to the configured model and returns the text of its
 * answer. `complete` runs the path: `build_request` shapes URL, headers and body for the
 * provider's protocol, the HTTP layer sends it, and `read_reply` checks the status, parses the
 * body and picks out the answer. Failures come back as AgentError values, and text taken from the
 * transport or the server passes through `redact_key` before it enters a message. The client keeps
 * a connection pool and a warned flag across calls.
 */
#include "model/client.h"

#include <cstdio>

#include "base/format.h"
#include "base/unicode.h"

namespace vs::model {

namespace {

using Fault = AgentError::Fault;

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::string_view kContentType = "application/json; charset=utf-8";
// The HTTP client's default for redirects; credentials never follow one to
// another origin.
constexpr int kMaxRedirects = 5;

// Searching resumes after the inserted text, because the replacement may contain what is searched
// for. With "red" in "a red b", the match at 2 becomes the ten characters of "<redacted>" and the
// search goes on at 12; resuming at 2 would find "red" again without end. An empty search text
// would match everywhere, hence the early return.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

AgentError call_failed(std::string_view label, std::string_view detail) {
  return AgentError::backend(Fault::Transport, fmt("model call failed ({}): {}", {label, detail}));
}

json::Value message(std::string_view role, std::string_view content) {
  json::Object m;
  m["content"] = json::Value(content);
  m["role"] = json::Value(role);
  return json::Value(std::move(m));
}

// The newline is added after `terminal_safe` has run, so the filter sees only the message. Line
// and newline go out in one write.
void print_warning(std::string_view line) {
  std::string out = terminal_safe(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Replaces the key in its plain form, then in the form it takes inside JSON. A key a"b is written
// in JSON as a\"b, which the first pass would miss.
std::string redact_key(std::string_view text, const std::optional<std::string>& key) {
  std::string out(text);
  if (!key || key->empty()) return out;
  replace_all(out, *key, kRedacted);
  // Inside a JSON text the key may stand escaped.
  std::string quoted;
  json::write_string(quoted, *key);
  // `write_string` puts a quote at each end; dropping both leaves the escaped key alone.
  std::string_view escaped = std::string_view(quoted).substr(1, quoted.size() - 2);
  if (escaped != *key) replace_all(out, escaped, kRedacted);
  return out;
}

// Labels error messages by protocol, so openai is shown as "openai-compatible" too. `identity`
// reports the provider's own name instead.
std::string_view protocol_label(ModelProvider provider) {
  return provider_info(provider).protocol == Protocol::AnthropicMessages ? "anthropic"
                                                                         : "openai-compatible";
}

// Gives a warning only when a non-empty key would go over http to a host that is not loopback. The
// scheme is compared in lower case, so "HTTP" counts as well; https, a URL without "://" and one
// without a readable host give none.
std::optional<std::string> plain_http_key_warning(std::string_view url,
                                                  const std::optional<std::string>& key) {
  if (!key || key->empty()) return std::nullopt;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || ascii_lower(url.substr(0, sep)) != "http") return std::nullopt;
  auto host = http::url_host(url);
  if (!host || http::is_loopback_host(*host)) return std::nullopt;
  return "warning: the model API key is sent to " + *host +
         " over plain http, readable by anyone on the way; use an https base URL";
}

// Builds the whole request without sending anything. The two protocols differ in path, key header,
// place of the system text and name of the token limit; method, redirect limit, content type and
// reply cap are shared.
Result<http::Request, AgentError> build_request(const BackendConfig& config,
                                                const std::optional<std::string>& anthropic_base_env,
                                                std::string_view system, std::string_view user) {
  http::Request req;
  req.method = "POST";
  req.max_redirects = kMaxRedirects;
  std::string model = config.model_name();
  json::Object body;

  if (provider_info(config.provider).protocol == Protocol::AnthropicMessages) {
    // The configured URL comes first, then the environment's, then the public default. The path
    // with "/v1" is appended below, so a base must not carry it already.
    std::string base = config.base_url   ? *config.base_url
                       : anthropic_base_env ? *anthropic_base_env
                                            : std::string(kAnthropicDefaultBaseUrl);
    if (!config.api_key)
      return err(AgentError::backend(Fault::NoApiKey, "no API key for anthropic backend"));
    req.url = base + "/v1/messages";
    req.headers.push_back({"x-api-key", *config.api_key});
    req.headers.push_back({"anthropic-version", "2023-06-01"});
    if (config.workspace_id) req.headers.push_back({"anthropic-workspace-id", *config.workspace_id});
    // Names the headers that hold credentials, for the redirect rule stated at `kMaxRedirects`. A
    // further credential header on this branch has to be added here.
    req.sensitive_headers = {"x-api-key", "anthropic-workspace-id"};
    body["max_tokens"] = json::Value(kAnthropicMaxTokens);
    body["messages"] = json::Value(json::Array{message("user", user)});
    body["model"] = json::Value(model);
    // This protocol takes the system text as a field of its own, not as a message.
    body["system"] = json::Value(system);
  } else {
    // `from_env` fills in or demands a base URL for both providers on this branch, so this error
    // meets only configurations made another way.
    if (!config.base_url)
      return err(AgentError::backend(Fault::NoBaseUrl, "openai backend needs a base url"));
    // Trailing slashes go first, so a base ending in "/v1/" still gives "/v1/chat/completions".
    std::string_view base = *config.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    req.url = std::string(base) + "/chat/completions";
    if (config.api_key) req.headers.push_back({"authorization", "Bearer " + *config.api_key});
    json::Array messages{message("system", system), message("user", user)};
    // The openai provider gets its limit as max_completion_tokens and no temperature; compatible
    // servers get max_tokens and temperature 0.
    if (config.provider == ModelProvider::OpenAi) {
      body["max_completion_tokens"] = json::Value(kOpenAiMaxCompletionTokens);
    } else {
      body["max_tokens"] = json::Value(kCompatibleMaxTokens);
      body["temperature"] = json::Value(0);
    }
    body["messages"] = json::Value(std::move(messages));
    body["model"] = json::Value(model);
  }
  req.headers.push_back({"content-type", std::string(kContentType)});
  req.body = json::write(json::Value(std::move(body)));
  // A reply longer than this comes back with `body_over_cap` set, which `json_or_error` checks
  // before it uses the body.
  req.body_cap = kReplyCap;
  return req;
}

// Returns the parsed body of a 2xx reply. An unusable 2xx body is a Transport fault, while any
// other status is an HttpStatus fault that quotes the start of the body.
Result<json::Value, AgentError> json_or_error(std::string_view label,
                                              const std::optional<std::string>& key,
                                              const http::Response& response) {
  if (response.status >= 200 && response.status <= 299) {
    std::string what = fmt("{} response", {label});
    if (response.body_over_cap)
      return err(call_failed(what, fmt("response body is longer than {} bytes",
                                       {std::to_string(kReplyCap)})));
    auto parsed = json::parse(response.body);
    if (!parsed) return err(call_failed(what, redact_key(parsed.error(), key)));
    return std::move(parsed).value();
  }

  // The order matters. Decoding comes first so that the length can be counted in characters, and
  // the key is redacted before the cut, because a key cut in two would no longer match and its
  // first part would stay in the message.
  std::string text = response.body_over_cap ? std::string() : lossy_utf8(response.body);
  text = std::string(trim(text));
  text = redact_key(text, key);
  if (char_count(text) > kErrorBodyChars) text = truncate_chars(text, kErrorBodyChars) + "…";
  std::string tail = text.empty() ? std::string(" (no response body)") : ": " + text;
  return err(AgentError::backend(
      Fault::HttpStatus,
      fmt("model call failed ({}): http status {}{}", {label, std::to_string(response.status), tail})));
}

// Returns the first content item of type "text", passing over items of other types. Only without
// such a text does the stop reason count, so an answer cut off by the token limit is still
// returned as it stands.
Result<std::string, AgentError> anthropic_answer(const json::Value& reply, std::string_view model,
                                                 const std::optional<std::string>& key) {
  if (const json::Value* content = reply.get("content"); content && content->is_array()) {
    for (const json::Value& item : content->as_array()) {
      if (!item.is_object()) continue;
      const json::Value* type = item.get("type");
      if (type == nullptr || !type->is_string() || type->as_string() != "text") continue;
      const json::Value* text = item.get("text");
      if (text != nullptr && text->is_string()) return text->as_string();
      // A text item without a string ends the search; later items are not tried, and the errors
      // below apply.
      break;
    }
  }
  if (const json::Value* stop = reply.get("stop_reason");
      stop && stop->is_string() && stop->as_string() == "max_tokens")
    return err(AgentError::backend(
        Fault::OutputBudget,
        fmt("anthropic model '{}' exhausted its {}-token output budget before producing a text answer",
            {model, std::to_string(kAnthropicMaxTokens)})));
  return err(AgentError::backend(
      Fault::UnexpectedShape,
      "unexpected anthropic response shape: " + redact_key(json::write(reply), key)));
}

// Reads the first choice only. A null or non-string content is an error, while an empty string is
// returned as an answer.
Result<std::string, AgentError> openai_answer(const json::Value& reply,
                                              const std::optional<std::string>& key) {
  if (const json::Value* choices = reply.get("choices");
      choices && choices->is_array() && !choices->as_array().empty()) {
    const json::Value* msg = choices->as_array().front().get("message");
    const json::Value* content = msg ? msg->get("content") : nullptr;
    if (content != nullptr && content->is_string()) return content->as_string();
  }
  return err(AgentError::backend(
      Fault::UnexpectedShape,
      "unexpected completion response shape: " + redact_key(json::write(reply), key)));
}

Result<std::string, AgentError> read_reply(const BackendConfig& config, const http::Response& response) {
  std::string_view label = protocol_label(config.provider);
  json::Value reply = VS_TRY(json_or_error(label, config.api_key, response));
  if (provider_info(config.provider).protocol == Protocol::AnthropicMessages)
    return anthropic_answer(reply, config.model_name(), config.api_key);
  return openai_answer(reply, config.api_key);
}

// Both callbacks get a default here, so `complete` can call them without testing for an empty
// function.
HttpModelClient::HttpModelClient(BackendConfig config, ClientOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
  // No lookup given: ANTHROPIC_BASE_URL counts as unset.
  if (!options_.env) options_.env = [](std::string_view) { return std::optional<std::string>(); };
  if (!options_.warn) options_.warn = print_warning;
}

// Has three outcomes: an error for bad settings, a null pointer as success when no backend is
// configured, and otherwise a client. Callers must test the pointer as well as the result.
Result<std::unique_ptr<HttpModelClient>, AgentError> HttpModelClient::from_env_result(
    const EnvLookup& env, ClientOptions options) {
  BackendConfig cfg = VS_TRY(BackendConfig::from_env(env));
  if (!cfg.configured()) return std::unique_ptr<HttpModelClient>();
  // The calls look up ANTHROPIC_BASE_URL where the configuration came from.
  if (!options.env) options.env = env;
  return std::make_unique<HttpModelClient>(std::move(cfg), std::move(options));
}

// Folds bad settings and a missing backend into null; use `from_env_result` where the reason
// matters.
std::unique_ptr<HttpModelClient> HttpModelClient::from_env(const EnvLookup& env, ClientOptions options) {
  auto r = from_env_result(env, std::move(options));
  if (!r) return nullptr;
  return std::move(r).value();
}

std::pair<std::string, std::string> HttpModelClient::identity() const {
  return {std::string(provider_info(config_.provider).name), model()};
}

Result<std::string, AgentError> HttpModelClient::complete(std::string_view system, std::string_view user) {
  std::optional<std::string> anthropic_base;
  // Looked up on each call, and only when the configuration has no base URL that would win anyway.
  if (provider_info(config_.provider).protocol == Protocol::AnthropicMessages && !config_.base_url)
    anthropic_base = options_.env("ANTHROPIC_BASE_URL");
  http::Request req = VS_TRY(build_request(config_, anthropic_base, system, user));
  req.total_timeout = options_.timeout;

  // Checked after the request is built, since the base URL may have come from the environment or
  // the default.
  if (auto warning = plain_http_key_warning(req.url, config_.api_key)) {
    // `exchange` returns the earlier value: false on the first warning, true from then on, so each
    // client warns once.
    if (!warned_.exchange(true)) options_.warn(*warning);
  }

  std::string_view label = protocol_label(config_.provider);
  auto response = http::send(req, &pool_);
  // No response arrived at all; a reply with a bad status goes on to `read_reply`.
  if (!response) return err(call_failed(label, redact_key(response.error().message, config_.api_key)));
  return read_reply(config_, *response);
}

}  // namespace vs::model
