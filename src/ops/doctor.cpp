/*
 * Runs the doctor checks, which fill a DoctorReport step by step and close it through finish,
 * where it is emitted and paired with an exit code. The AI check goes from configuration to a
 * usable key or endpoint to one tiny model call. The Fiori check goes from settings to a probe of
 * the launchpad URL to a recorded browser login. Both seed the environment before reading it and
 * stop at the first step whose failure makes the next one pointless. The login runs through a
 * process-wide function pointer that can be replaced, and its trace lives in a scratch folder
 * deleted right after the attempt.
 */
#include "ops/doctor.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <tuple>

#include "base/env.h"
#include "base/format.h"
#include "base/unicode.h"
#include "codec/describe.h"
#include "codec/yaml.h"
#include "commands/console.h"
#include "commands/driver_select.h"
#include "commands/context_from_env.h"
#include "model/backend.h"
#include "model/client.h"
#include "ops/config.h"
#include "recorder/record.h"
#include "web/fiori.h"

namespace vs::ops {

namespace {

using commands::Outcome;

constexpr std::string_view kNoBaseUrl = "FIORI_BASE_URL is not set; run `vornstead config fiori` or export it";
constexpr std::string_view kNoRecorder = "the flow recorder is not part of this build";

// The login is recorded with the step grammar only and the default
// recording options; the recorder reads the credentials from the
// environment, so they appear in the flow only as references, and every
// value it resolves joins `secrets`.
Result<void, std::string> record_login(driver::AppDriver& driver, const flow::FlowSpec& flow, const Path& trace_path,
                                       trace::SecretSet& secrets) {
  auto recorded = recorder::record_with_author_and_options(flow, driver, trace_path.str(), recorder::Author::Rules,
                                                           recorder::RecordingOptions{}, commands::read_record_setup(),
                                                           &secrets);
  // The recorder's own error type is flattened to text here because FioriLoginRecorder carries
  // plain strings; what a successful recording returns is dropped, since only success counts.
  if (!recorded) return err(recorded.error().display());
  return {};
}

// Initialised at compile time, so a recorder installed from another file's static initialiser is
// not overwritten later. A null pointer is a valid value and makes the Fiori check report
// kNoRecorder.
std::atomic<FioriLoginRecorder> g_login_recorder{&record_login};

// An emit failure replaces the exit code with its error text, so a report that could not be
// written does not end in the check's own code.
Outcome finish(const DoctorReport& report, bool json, uint8_t code) {
  if (auto emitted = emit(report, json); !emitted) return Outcome::error(emitted.error());
  return Outcome::code(code);
}

// A variable that is set, valid text and not blank; kept untrimmed.
std::optional<std::string> setting(std::string_view name) {
  // A value of blanks counts as unset, while " 100 " comes back with its spaces, which
  // percent_encode then turns into %20.
  auto v = env_get(name);
  if (!v || trim(*v).empty()) return std::nullopt;
  return v;
}

// Works on UTF-8 bytes, not characters: "ü" is C3 BC and becomes %C3%BC. The loop variable must
// stay unsigned, or bytes from 0x80 up would give negative indexes into kHex.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Returns a view into the caller's text, so that text must outlive the result. A text of slashes
// only becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// A private scratch folder, removed with its content when the object goes.
class ScratchDir {
 public:
  // `root`: the temporary directory the command read (TMPDIR when set and
  // not empty); none means "/tmp".
  explicit ScratchDir(const std::optional<std::string>& root) {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string. If it
    // fails, path_ stays empty, which callers must test and the destructor takes as nothing to
    // remove.
    std::string tmpl = root.value_or("/tmp") + "/vornstead-doctor-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, possibly while the other object still uses
  // it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string yaml_scalar(std::string_view text) { return std::string(trim_end(yaml::scalar(text))); }

// Exit code 2 means the configuration could not be read, 1 that the backend is unusable or did not
// answer as asked, 0 that the call worked. The plain lines and the report entries are written
// separately by human and check, so a new finding needs both calls, or one note.
Outcome cmd_doctor_ai(bool json) {
  DoctorReport report{"ai", false, {}};
  auto human = [&](const std::string& line) {
    if (!json) commands::write_out(line + "\n");
  };
  seed_env();
  const model::EnvLookup env = commands::process_env();
  auto config = model::BackendConfig::from_env(env);
  if (!config) {
    note(report, json, CheckStatus::Fail, "config", config.error().display());
    return finish(report, json, 2);
  }
  const std::string label(model::provider_info(config->provider).name);
  human("provider: " + label);
  check(report, CheckStatus::Ok, "provider", label);
  const std::string endpoint = config->base_url ? *config->base_url : std::string("built-in provider default");
  human("endpoint: " + endpoint);
  check(report, CheckStatus::Ok, "endpoint", endpoint);
  const bool has_key = config->api_key && !trim(*config->api_key).empty();
  human(std::string("api key: ") + (has_key ? "configured" : "not configured"));
  check(report, has_key ? CheckStatus::Ok : CheckStatus::Fail, "api key", has_key ? "configured" : "not configured");
  // An OpenAI-compatible endpoint needs a base URL but no key, so there the check goes on even
  // with the key reported as not configured. The other providers need a key that is not blank.
  const bool usable =
      config->provider == model::ModelProvider::OpenAiCompatible ? config->base_url.has_value() : has_key;
  if (!usable) {
    human("");
    note(report, json, CheckStatus::Fail, "usable",
         "AI backend is not usable; run `vornstead config ai` or set VORNSTEAD_AI_API_KEY / ANTHROPIC_API_KEY / "
         "OPENAI_API_KEY.");
    return finish(report, json, 1);
  }
  model::HttpModelClient client(*config, model::ClientOptions{model::kModelCallTimeout, env, {}});
  const std::string model_text = label + "/" + client.model();
  human("model: " + model_text);
  check(report, CheckStatus::Ok, "model", model_text);
  auto reply = client.complete("You are a connectivity check. Reply with exactly: ok", "Reply with exactly: ok");
  if (!reply) {
    note(report, json, CheckStatus::Fail, "model call", "model call failed: " + reply.error().display());
    return finish(report, json, 1);
  }
  // Only surrounding white space is forgiven: "ok\n" passes, "OK" and "ok." do not.
  if (trim(*reply) != "ok") {
    note(report, json, CheckStatus::Fail, "model call", "model call failed: expected `ok` response.");
    return finish(report, json, 1);
  }
  note(report, json, CheckStatus::Ok, "model call", "model call succeeded.");
  report.pass = true;
  return finish(report, json, 0);
}

Outcome cmd_doctor_sap(bool json) {
  // Text mode returns the refusal as an error; with JSON the same text becomes a failed check, so
  // the caller still gets a report, with code 2.
  if (!json) return Outcome::error(std::string(commands::kSapRefusal));
  DoctorReport report{"sap", false, {}};
  note(report, json, CheckStatus::Fail, "platform", commands::kSapRefusal);
  return finish(report, json, 2);
}

std::string fiori_probe_url(std::string_view base_url, const std::optional<std::string>& client,
                            const std::optional<std::string>& language) {
  std::vector<std::string> params;
  if (client) params.push_back("sap-client=" + percent_encode(*client));
  if (language) params.push_back("sap-language=" + percent_encode(*language));
  std::string url(base_url);
  if (params.empty()) return url;
  // A base of "/flp?x=1" with client 100 and language EN gives
  // "/flp?x=1&sap-client=100&sap-language=EN"; without the existing query the first separator is
  // "?".
  url += url.find('?') == std::string::npos ? "?" : "&";
  return url + join(params, "&");
}

// The three "{}" are filled in order: name, URL, seconds. The ${...} references stay literal, so
// no credential enters the flow text. The name contains ": ", which would break an unquoted YAML
// value, hence yaml_scalar.
std::string fiori_login_flow(std::string_view probe_url, uint64_t timeout_seconds) {
  return fmt("name: {}\napp: web\nurl: {}\nsteps:\n"
             "  - Type ${FIORI_USER} into the \"User\" field\n"
             "  - Type ${FIORI_PASSWORD} into the \"Password\" field\n"
             "  - Press the \"Log On\" button\n"
             "  - Wait until page shows Home within {}s\n"
             "  - assert: page shows Home\n",
             {yaml_scalar("vornstead doctor: Fiori login"), yaml_scalar(std::string(probe_url) + "#Shell-home"),
              std::to_string(timeout_seconds)});
}

void install_fiori_login_recorder(FioriLoginRecorder recorder) { g_login_recorder.store(recorder); }

// Code 2 is a missing base URL under JSON, 1 an unreachable launchpad or failed login, 0 a working
// login or one skipped for lack of credentials.
Outcome cmd_doctor_fiori(uint64_t timeout_seconds, bool json) {
  DoctorReport report{"fiori", false, {}};
  auto human = [&](const std::string& line) {
    if (!json) commands::write_out(line + "\n");
  };
  seed_env();
  const auto base = setting("FIORI_BASE_URL");
  if (!base) {
    if (!json) return Outcome::error(std::string(kNoBaseUrl));
    note(report, json, CheckStatus::Fail, "base url", kNoBaseUrl);
    return finish(report, json, 2);
  }
  const auto client = setting("FIORI_CLIENT");
  const auto language = setting("FIORI_LANGUAGE");
  if (!client)
    note(report, json, CheckStatus::Warn, "client",
         "FIORI_CLIENT is not set; the launchpad's bootstrap path 404s without it on most systems.");
  if (!language)
    note(report, json, CheckStatus::Warn, "language",
         "FIORI_LANGUAGE is not set; the launchpad's bootstrap path 404s without it on most systems.");
  const std::string url = fiori_probe_url(*base, client, language);
  note(report, json, CheckStatus::Ok, "url", "GET " + url);

  const web::FioriReachability probe = web::fiori_reachability(url);
  // An HTTP status of any kind, even 404 or 500, counts as reachable; the status is absent only
  // when no answer came.
  if (probe.status) {
    char secs[64];
    // Two decimals, so 1.234 seconds prints as 1.23.
    std::snprintf(secs, sizeof secs, "%.2f", std::chrono::duration<double>(probe.elapsed).count());
    note(report, json, CheckStatus::Ok, "reachability", fmt("reachable: HTTP {} in {}s", {std::to_string(*probe.status), secs}));
  } else {
    note(report, json, CheckStatus::Fail, "reachability", "NOT reachable: " + probe.error.value_or("unknown error"));
  }
  // Trailing slashes are dropped on both sides, so a redirect from "/flp" to "/flp/" gives no
  // warning.
  if (probe.final_url && without_trailing_slashes(*probe.final_url) != without_trailing_slashes(url))
    note(report, json, CheckStatus::Warn, "redirect", "redirected to: " + *probe.final_url);
  if (!probe.status) {
    human("");
    note(report, json, CheckStatus::Fail, "login", "skipping the login check: the launchpad did not answer at all.");
    return finish(report, json, 1);
  }

  const auto user = setting("FIORI_USER");
  const auto password = setting("FIORI_PASSWORD");
  // Missing credentials are a warning, not a failure: the code is 0, but report.pass is left unset
  // because no login was tried.
  if (!user || !password) {
    human("");
    note(report, json, CheckStatus::Warn, "login",
         "FIORI_USER/FIORI_PASSWORD are not both configured; skipping the login check (run `vornstead config "
         "fiori` to set them).");
    return finish(report, json, 0);
  }
  human("");
  human("attempting a real login as " + *user +
        " - this submits a real credential to a live system. Never run --fiori from CI or on a loop: a wrong "
        "password is a real failed logon.");
  auto flow = flow::FlowSpec::parse(fiori_login_flow(url, timeout_seconds));
  if (!flow) return Outcome::error("building the doctor login flow: " + flow.error().text());
  // The password travels to the launchpad: say so when that is in clear.
  if (auto warning = web::cleartext_password_warning(url)) commands::write_err(*warning + "\n");
  // Starts as the no-recorder error and is overwritten once a recorder has run or the scratch
  // folder could not be made.
  Result<void, std::string> recorded = err(std::string(kNoRecorder));
  // The recording's resolved credentials mask whatever the login's failure
  // quotes of them, in both output forms.
  driver::RunContext context;
  // Without a recorder there is nothing to drive a browser for.
  if (FioriLoginRecorder recorder = g_login_recorder.load()) {
    commands::read_settings(context);
    auto driver = commands::driver_for("web", context);
    if (!driver) return Outcome::error(driver.error());
    // Lives only in this block, so the trace is deleted on success and failure alike, before the
    // result is reported.
    ScratchDir scratch(context.temp_root);
    if (scratch.path().empty()) {
      recorded = err(std::string("could not create a private scratch folder for the login trace"));
    } else {
      const Path trace =
          Path(scratch.path()).join(Path("vornstead-doctor-fiori-" + std::to_string(::getpid()) + ".trace.jsonl"));
      // The secrets set belongs to context, declared outside this block, because the scrub of the
      // error text below still needs the values collected here.
      recorded = recorder(**driver, *flow, trace, *context.secrets);
    }
  }
  if (recorded) {
    note(report, json, CheckStatus::Ok, "login", "login succeeded: the shell loaded (\"Home\" is showing).");
    report.pass = true;
    return finish(report, json, 0);
  }
  note(report, json, CheckStatus::Fail, "login", context.secrets->scrub("login did NOT succeed: " + recorded.error()));
  return finish(report, json, 1);
}

}  // namespace vs::ops
