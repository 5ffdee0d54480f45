/*
 * Stores the per-user settings as YAML and feeds them into the process environment. The codec
 * specialisations tie the structs to their YAML keys; parse and render work through them,
 * load_from and save_to add the file handling and turn failures into ConfigError, and load and
 * save supply the default path. seed_env loads the file, flattens it with seed_pairs and sets the
 * variables that are still unset.
 */
#include "ops/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <tuple>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "codec/describe.h"
#include "codec/yaml.h"
#include "commands/console.h"
#include "commands/suite_context.h"

namespace vs::codec {

// The entries stand in enumerator order. provider_name goes through this table while
// provider_from_name spells the words itself, so a new provider has to be added in both places.
template <>
struct UnitEnum<ops::AiProvider> {
  static constexpr std::string_view name = "AiProvider";
  static constexpr std::array<std::string_view, 2> names = {"anthropic", "openai"};
  static constexpr std::array<std::string_view, 2> debug_names = {"Anthropic", "OpenAi"};
};

// The key strings are the file format. Since unknown keys are ignored on reading, renaming one
// here would silently drop the value from existing files. `opt()` marks a field that may be
// absent.
template <>
struct Record<ops::SapProfile> {
  using T = ops::SapProfile;
  static constexpr std::string_view name = "SapProfile";
  static constexpr auto fields = std::tuple{
      field("user", &T::user).opt(),         field("password", &T::password).opt(),
      field("client", &T::client).opt(),     field("language", &T::language).opt(),
      field("connection", &T::connection).opt()};
};

// Has the same keys as the SAP profile, except that `base_url` takes the place of `connection`.
template <>
struct Record<ops::FioriProfile> {
  using T = ops::FioriProfile;
  static constexpr std::string_view name = "FioriProfile";
  static constexpr auto fields = std::tuple{
      field("user", &T::user).opt(),     field("password", &T::password).opt(),
      field("client", &T::client).opt(), field("language", &T::language).opt(),
      field("base_url", &T::base_url).opt()};
};

// `provider` is an enumeration, so its text is checked against the names above; the other three
// fields take free text.
template <>
struct Record<ops::AiProfile> {
  using T = ops::AiProfile;
  static constexpr std::string_view name = "AiProfile";
  static constexpr auto fields = std::tuple{
      field("provider", &T::provider).opt(), field("api_key", &T::api_key).opt(),
      field("model", &T::model).opt(), field("workspace_id", &T::workspace_id).opt()};
};

template <>
struct Record<ops::Config> {
  using T = ops::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::tuple{field("sap", &T::sap).opt(), field("fiori", &T::fiori).opt(),
                                            field("ai", &T::ai).opt()};
};

}  // namespace vs::codec

// Has to follow the specialisations above: the codec for Config uses them, and a specialisation
// declared after its first use is ill-formed.
VS_CODEC_INSTANTIATE(vs::ops::Config);

namespace vs::ops {

namespace {

constexpr std::string_view kNoHome = "could not resolve a config directory on this platform";
constexpr std::string_view kMask = "********";

ConfigError error(ConfigError::Kind kind, std::string text) { return ConfigError{kind, std::move(text)}; }

// An empty HOME counts as unset. The fallback looks up the real user id, and a failed lookup, a
// missing entry or an empty directory field all give nullopt.
std::optional<std::string> home_dir() {
  if (auto home = env_get("HOME"); home && !home->empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r puts the strings in this buffer and `pw_dir` points into it, so the result is
  // copied out before the buffer goes away.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0')
    return std::string(found->pw_dir);
  return std::nullopt;
}

// The mask has a fixed length, so it does not reveal how long the secret is. An absent field stays
// absent, which still shows whether one is stored.
void mask(std::optional<std::string>& field) {
  if (field) *field = std::string(kMask);
}

// The seeding table: each present field with the variable it fills, in
// order.
std::vector<std::pair<std::string_view, std::string>> seed_pairs(const Config& c) {
  std::vector<std::pair<std::string_view, std::string>> out;
  // Tests presence, not content: an empty text yields a pair, an absent field yields none.
  auto add = [&](std::string_view var, const std::optional<std::string>& v) {
    if (v) out.emplace_back(var, *v);
  };
  if (c.sap) {
    add("SAP_USER", c.sap->user);
    add("SAP_PASSWORD", c.sap->password);
    add("SAP_CLIENT", c.sap->client);
    add("SAP_LANGUAGE", c.sap->language);
    add("SAP_CONNECTION", c.sap->connection);
  }
  if (c.fiori) {
    add("FIORI_USER", c.fiori->user);
    add("FIORI_PASSWORD", c.fiori->password);
    add("FIORI_CLIENT", c.fiori->client);
    add("FIORI_LANGUAGE", c.fiori->language);
    add("FIORI_BASE_URL", c.fiori->base_url);
  }
  if (c.ai) {
    if (c.ai->provider) out.emplace_back("VORNSTEAD_AI_PROVIDER", std::string(provider_name(*c.ai->provider)));
    if (c.ai->api_key) {
      out.emplace_back("VORNSTEAD_AI_API_KEY", *c.ai->api_key);
      // An absent provider compares unequal to OpenAi, so the key then goes to ANTHROPIC_API_KEY.
      // With provider `openai` and key "k", both VORNSTEAD_AI_API_KEY and OPENAI_API_KEY receive
      // "k".
      const bool openai = c.ai->provider == AiProvider::OpenAi;
      out.emplace_back(openai ? "OPENAI_API_KEY" : "ANTHROPIC_API_KEY", *c.ai->api_key);
    }
    add("VORNSTEAD_AI_MODEL", c.ai->model);
    add("VORNSTEAD_AI_WORKSPACE_ID", c.ai->workspace_id);
  }
  return out;
}

}  // namespace

std::string_view provider_name(AiProvider p) { return codec::name_of(p); }

// The match is exact and case-sensitive, so "OpenAI" gives nullopt.
std::optional<AiProvider> provider_from_name(std::string_view name) {
  if (name == "anthropic") return AiProvider::Anthropic;
  if (name == "openai") return AiProvider::OpenAi;
  return std::nullopt;
}

// Meant for display: saving the returned copy would replace the real secrets in the file with
// asterisks.
Config Config::masked() const {
  Config c = *this;
  if (c.sap) mask(c.sap->password);
  if (c.fiori) mask(c.fiori->password);
  if (c.ai) mask(c.ai->api_key);
  return c;
}

// A relative XDG_CONFIG_HOME is passed over like an unset one. With "/x" the result is
// "/x/vornstead"; with only HOME=/home/u it is "/home/u/.config/vornstead".
Result<Path, ConfigError> user_dir() {
  if (auto xdg = env_get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    return Path(*xdg).join(Path("vornstead"));
  auto home = home_dir();
  if (!home) return err(error(ConfigError::Kind::NoHome, std::string(kNoHome)));
  return Path(*home).join(Path(".config/vornstead"));
}

Result<Path, ConfigError> config_path() { return VS_TRY(user_dir()).join(Path("config.yaml")); }

std::string render(const Config& config) { return yaml::write(codec::write(config)); }

Result<Config, std::string> parse(std::string_view text) {
  const codec::Content content = VS_TRY(yaml::compose(text));
  // An empty document composes to Null rather than a mapping, so it is answered here before the
  // record reader sees it.
  if (content.kind == codec::Content::Null) return Config{};
  // The same road serves the reading and the rendering of its error, so the message suits YAML
  // text.
  const codec::Road road = codec::Road::yaml_text();
  return codec::read<Config>(content, road).map_err(codec::DeError::rendered(road));
}

Result<Config, ConfigError> load_from(const Path& path) {
  auto bytes = read_file_os(path.str(), limits::kSettingsFile);
  if (!bytes) {
    // Only a missing file counts as empty. Were other errors treated the same way, a command that
    // loads, edits and saves would replace settings it had failed to read.
    if (bytes.error() == ENOENT) return Config{};
    return err(error(ConfigError::Kind::Read,
                     fmt("could not read {}: {}", {path.display(), os_error_text(bytes.error())})));
  }
  // Checked ahead of the parser, so bad bytes are reported as a Read error and not as a YAML one.
  if (!is_valid_utf8(*bytes))
    return err(error(ConfigError::Kind::Read,
                     fmt("could not read {}: {}", {path.display(), "stream did not contain valid UTF-8"})));
  return parse(*bytes).map_err([&](std::string msg) {
    return error(ConfigError::Kind::Parse, fmt("{} is not valid YAML: {}", {path.display(), msg}));
  });
}

// Works in a fixed order: parents, folder, file content, file mode. A failure up to the content
// step leaves the old file in place.
Result<void, ConfigError> save_to(const Path& path, const Config& config) {
  const Path folder = path.parent().value_or(Path("."));
  const std::string folder_text = folder.empty() ? std::string(".") : folder.str();
  auto create_failed = [&](int e) {
    return error(ConfigError::Kind::CreateDir, fmt("could not create {}: {}", {folder.display(), os_error_text(e)}));
  };
  // Parents are made separately so that the mkdir below creates the last folder itself, with mode
  // 0700.
  if (auto parent = folder.parent(); parent && !parent->empty()) {
    if (auto made = create_dir_all(parent->str()); !made)
      return err(error(ConfigError::Kind::CreateDir, fmt("could not create {}: {}", {folder.display(), made.error()})));
  }
  // The folder that holds secrets is private from its creation.
  if (::mkdir(folder_text.c_str(), 0700) != 0) {
    const int e = errno;
    struct stat st {};
    // A directory that already exists is fine and keeps its mode; anything else at that path is
    // reported with the mkdir error.
    if (e != EEXIST || ::stat(folder_text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err(create_failed(e));
  }
  const std::string text = render(config);
  if (auto written = atomic_write_os(path.str(), text, 0600); !written)
    return err(error(ConfigError::Kind::Write,
                     fmt("could not write {}: {}", {path.display(), os_error_text(written.error())})));
  // Sets exactly 0600, whatever the umask took away at creation. The new content is already in
  // place here, so a Permissions error does not mean that the old file was kept.
  if (::chmod(path.str().c_str(), 0600) != 0)
    return err(error(ConfigError::Kind::Permissions,
                     fmt("could not set permissions on {}: {}", {path.display(), os_error_text(errno)})));
  return {};
}

Result<Config, ConfigError> load() { return load_from(VS_TRY(config_path())); }

// Replaces the whole file, so pass a configuration that came from `load` with the changes applied;
// a profile left out is lost.
Result<void, ConfigError> save(const Config& config) { return save_to(VS_TRY(config_path()), config); }

// An unreadable file must not stop the command that asked for seeding, so the error ends in a
// warning here.
void seed_env() {
  auto config = load();
  if (!config) {
    commands::write_err(fmt("warning: vornstead config unreadable, ignoring it ({})\n", {config.error().text}));
    return;
  }
  for (const auto& [name, value] : seed_pairs(*config)) {
    // Decided per variable, not per profile: with SAP_USER already set, SAP_PASSWORD is still
    // taken from the file.
    if (env_get(name)) continue;
    // A value the environment cannot hold is skipped; the rest still seed.
    (void)env_set(name, value);
  }
}

void install_seeder() { commands::install_env_seeder(&seed_env); }

}  // namespace vs::ops
