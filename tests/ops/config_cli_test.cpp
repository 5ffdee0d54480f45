// `vornstead config` through the built program: flag mode, the refusals,
// prompt mode on a pseudo-terminal (the secret prompt never echoes and
// always gives the terminal back), `show`, `path`, `skill`, and seeding
// seen through a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "program.h"
#include "support/temp_dir.h"

namespace vs::test {
namespace {

// Gives each test two fresh folders: home_ stands in for the user's configuration folder through
// XDG_CONFIG_HOME, and work_ is where the program runs. Keeping them apart shows which files
// belong to the configuration and which to the working directory.
class ConfigCli : public ::testing::Test {
 protected:
  std::string file() const { return home_.path() + "/vornstead/config.yaml"; }
  std::vector<std::string> env() const { return {"XDG_CONFIG_HOME=" + home_.path(), "VORNSTEAD_NO_UPDATE_CHECK=1"}; }
  // Runs the program to its end without a terminal, so a section named without flags is refused
  // here. Prompt mode needs PtyChild.
  Ran config(std::vector<std::string> args) {
    args.insert(args.begin(), "config");
    return run_vornstead(work_.path(), args, env());
  }
  // The result of mkdir is ignored on purpose of reuse: a second call in the same test finds the
  // folder there and just replaces the file.
  void seed(const std::string& text) {
    ::mkdir((home_.path() + "/vornstead").c_str(), 0700);
    write_text(file(), text);
  }

  TempDir home_;
  TempDir work_;
};

TEST_F(ConfigCli, AiFlagsWriteAPrivateFileAndShowMasksTheKey) {
  Ran r = config({"ai", "--provider", "openai", "--api-key", "K", "--model", "M"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "wrote " + file() + "\n");
  EXPECT_EQ(mode_of(file()), 0600);
  EXPECT_EQ(mode_of(home_.path() + "/vornstead"), 0700);
  // The key is stored as given; the masking seen below belongs to `show` alone.
  EXPECT_EQ(slurp(file()), "ai:\n  provider: openai\n  api_key: K\n  model: M\n");
  Ran show = config({"show"});
  EXPECT_EQ(show.code, 0);
  EXPECT_EQ(show.out, file() + "\nai:\n  provider: openai\n  api_key: '********'\n  model: M\n");
  Ran path = config({"path"});
  EXPECT_EQ(path.out, file() + "\n");
}

TEST_F(ConfigCli, FlagModeChangesOnlyTheNamedFields) {
  seed("sap:\n  user: u\n  password: p\n  client: '100'\n  language: EN\n  connection: QA\n"
       "fiori:\n  user: f\nai:\n  provider: openai\n  model: m\n");
  struct Case {
    std::vector<std::string> args;
    std::string file_after;
  };
  // The cases run in order on one file, and each expected text starts from the one before, so they
  // cannot be reordered. Clearing the last field of fiori leaves an empty mapping, whereas
  // --clear-all removes the whole sap section. The client stays quoted so that YAML reads it as
  // text and not as a number.
  const Case cases[] = {
      {{"sap", "--client", "200"},
       "sap:\n  user: u\n  password: p\n  client: '200'\n  language: EN\n  connection: QA\n"
       "fiori:\n  user: f\nai:\n  provider: openai\n  model: m\n"},
      {{"sap", "--clear-all"}, "fiori:\n  user: f\nai:\n  provider: openai\n  model: m\n"},
      {{"fiori", "--clear-user"}, "fiori: {}\nai:\n  provider: openai\n  model: m\n"},
      {{"ai", "--provider", "anthropic"}, "fiori: {}\nai:\n  provider: anthropic\n  model: m\n"},
      {{"ai", "--clear-model", "--workspace-id", "w"}, "fiori: {}\nai:\n  provider: anthropic\n  workspace_id: w\n"},
  };
  for (const Case& c : cases) {
    Ran r = config(c.args);
    // The flag in args[1] labels a failure, so each case needs at least two arguments.
    EXPECT_EQ(r.code, 0) << c.args[1] << r.err;
    EXPECT_EQ(slurp(file()), c.file_after) << c.args[1];
  }
}

TEST_F(ConfigCli, RefusalsLeaveTheFileUnchanged) {
  const std::string before = "sap:\n  user: u\n";
  seed(before);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The second case has two conflicts, user and password, and only the first is reported. The last
  // two name a section without flags, which asks for prompt mode.
  const Case cases[] = {
      {{"sap", "--clear-all", "--user", "x"}, "--clear-all cannot be combined with any other flag"},
      {{"sap", "--clear-user", "--user", "x", "--clear-password", "--password", "y"},
       "--clear-user cannot be combined with --user"},
      {{"sap", "--clear-connection", "--connection", "c"}, "--clear-connection cannot be combined with --connection"},
      {{"fiori", "--clear-base-url", "--base-url", "b"}, "--clear-base-url cannot be combined with --base-url"},
      {{"ai", "--clear-api-key", "--api-key", "k"}, "--clear-api-key cannot be combined with --api-key"},
      {{"fiori"},
       "vornstead config fiori needs an interactive terminal to prompt for values; pass "
       "--user/--password/--client/--language/--base-url instead when scripting or running in CI"},
      {{"ai"},
       "vornstead config ai needs an interactive terminal to prompt for values; pass "
       "--provider/--api-key/--model/--workspace-id instead when scripting or running in CI"},
  };
  for (const Case& c : cases) {
    Ran r = config(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_EQ(slurp(file()), before);
  }
  // The capital A makes the provider one that is not accepted. The command touches only sap, yet
  // the whole file is read first, so a bad value in another section stops it too.
  seed("ai:\n  provider: Anthropic\n");
  Ran broken = config({"sap", "--user", "x"});
  EXPECT_EQ(broken.code, 2);
  EXPECT_EQ(broken.err.rfind("error: " + file() + " is not valid YAML: ", 0), 0u) << broken.err;
}

TEST_F(ConfigCli, ShowWithoutAFilePrintsAnEmptyMapping) {
  Ran r = config({"show"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, file() + "\n{}\n");
  EXPECT_FALSE(exists(file()));
}

TEST_F(ConfigCli, SkillInstallsChecksAndOverwritesOnlyWithForce) {
  const std::string claude = ".claude/skills/vornstead-config/SKILL.md";
  const std::string agents = ".agents/skills/vornstead-config/SKILL.md";
  Ran first = config({"skill"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "wrote " + claude + "\nwrote " + agents + "\n");
  const std::string doc = slurp(work_.path() + "/" + claude);
  EXPECT_EQ(doc.rfind("---\nname: vornstead-config\n", 0), 0u);
  EXPECT_EQ(slurp(work_.path() + "/" + agents), doc);
  Ran again = config({"skill"});
  EXPECT_EQ(again.out, "up to date: " + claude + "\nup to date: " + agents + "\n");

  // Only one of the two copies is changed, so the forced run below has to write that one and
  // report the other as up to date.
  write_text(work_.path() + "/" + claude, "edited\n");
  Ran refused = config({"skill"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "error: " + claude + " already exists with different content; pass --force to overwrite\n");
  Ran forced = config({"skill", "--force"});
  EXPECT_EQ(forced.out, "wrote " + claude + "\nup to date: " + agents + "\n");
  EXPECT_EQ(slurp(work_.path() + "/" + claude), doc);

  TempDir other;
  // Naming places by flag replaces the default pair, so .agents is not made. A fresh folder is
  // needed because the paths are relative to the working directory and work_ already holds both
  // copies.
  Ran some = run_vornstead(other.path(), {"config", "skill", "--claude", "--dir", "extra"}, env());
  EXPECT_EQ(some.out, "wrote " + claude + "\nwrote extra/vornstead-config/SKILL.md\n");
  EXPECT_FALSE(exists(other.path() + "/.agents"));
}

TEST_F(ConfigCli, SeedingIsSeenByARunAndLosesToAnExport) {
  seed("fiori:\n  user: from-file\n");
  // The flow runs only if FIORI_USER is set. What becomes of its request to port 1 is not checked;
  // the test looks only at whether the flow was skipped.
  write_text(work_.path() + "/gated.flow.yaml",
             "name: gated\napp: api\nskip_unless_env: [FIORI_USER]\n"
             "steps:\n  - assert_api: {request: GET http://127.0.0.1:1/}\n");
  const std::string skipped = "[SKIP] gated (required env not set: FIORI_USER)\n";
  // Without the file the flow is skipped; with it the variable is set.
  Ran bare = run_vornstead(work_.path(), {"run", "gated.flow.yaml"},
                           {"XDG_CONFIG_HOME=" + work_.path(), "VORNSTEAD_NO_UPDATE_CHECK=1"});
  EXPECT_EQ(bare.out, skipped);
  Ran seeded = run_vornstead(work_.path(), {"run", "gated.flow.yaml"}, env());
  EXPECT_EQ(seeded.out.find("[SKIP] gated"), std::string::npos) << seeded.out;
  // An exported empty value is set: the file does not replace it.
  std::vector<std::string> exported = env();
  // Two rules meet here: seeding treats an empty variable as set and leaves it alone, while
  // skip_unless_env treats it as not set. The flow is therefore skipped although the file has a
  // user.
  exported.push_back("FIORI_USER=");
  Ran kept = run_vornstead(work_.path(), {"run", "gated.flow.yaml"}, exported);
  EXPECT_EQ(kept.out, skipped);
}

// A child on a pseudo-terminal: the test writes its keystrokes and reads
// its screen, and keeps the terminal side open to read its settings.
class PtyChild {
 public:
  PtyChild(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd) {
    // On failure pid_ stays -1, which the destructor relies on.
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    pid_ = ::fork();
    // The child starts a session of its own and takes the terminal as its controlling one. Without
    // that, a typed Ctrl-C would not reach it as a signal.
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      ::close(master_);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      // envp and argv hold bare pointers into these strings, so the vectors must be complete
      // before the pointers are taken and must live until execve.
      std::vector<std::string> owned_env = clean_environment();
      owned_env.insert(owned_env.end(), env.begin(), env.end());
      std::vector<char*> envp;
      for (auto& e : owned_env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string exe = vornstead_exe();
      std::vector<std::string> owned(args);
      std::vector<char*> argv{exe.data()};
      for (auto& a : owned) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PtyChild() {
    // The check for a positive pid matters, since kill with -1 would signal every process the user
    // may signal. A child already reaped is left alone because its number may have been given to
    // another process.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  // Reads until `text` has appeared on the screen (at most 10 s).
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Searches everything shown since the start, so a text that has already appeared matches at
    // once. To wait for a new prompt, give words not yet on the screen.
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!read_some(100)) return false;
    }
    return true;
  }
  // Appends what arrives within `ms`; false once the terminal is closed.
  bool read_some(int ms) {
    pollfd p{master_, POLLIN, 0};
    // A timeout also returns true, so true means only that the terminal is still open, not that
    // something was read.
    if (::poll(&p, 1, ms) > 0) {
      char buf[512];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      screen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Keys pass through the terminal's own handling, as from a keyboard: a newline hands over the
  // line, and \x03 raises an interrupt.
  void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
  // The exit status, or -1 (a signal, or no end within 10 s).
  int wait_exit() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        // The child may have written its last lines just before it ended. They are collected until
        // 50 ms pass without output, with about 1 MiB as the upper limit.
        while (read_some(50) && ::poll(nullptr, 0, 0) == 0 && screen_.size() < (1u << 20)) {
          pollfd p{master_, POLLIN, 0};
          if (::poll(&p, 1, 50) <= 0) break;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // Reading while waiting also keeps the child from blocking on a full terminal buffer, in
      // which case it would not exit.
      read_some(10);
    }
    return -1;
  }
  // Asks the terminal itself, through the side held open here, so it still works after the child
  // has gone.
  bool echo_on() const {
    termios t{};
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO);
  }
  const std::string& screen() const { return screen_; }

 private:
  // slave_ stays open in the parent as well. This keeps the terminal and its settings alive after
  // the child exits, but it also means that its exit does not show up as an end of input on
  // master_.
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string screen_;
};

TEST_F(ConfigCli, PromptModeAsksEachFieldAndNeverEchoesTheSecret) {
  seed("sap:\n  client: '100'\n  password: old\n");
  PtyChild child({"config", "sap"}, env(), work_.path());
  ASSERT_TRUE(child.wait_for("SAP user: ")) << child.screen();
  child.type("  jdoe  \n");
  ASSERT_TRUE(child.wait_for("SAP password [leave blank to keep current]: ")) << child.screen();
  // Waiting for the prompt first is essential: keys sent while echo is still on would appear on
  // the screen and fail the check below.
  child.type("s3cr3t-typed\n");
  ASSERT_TRUE(child.wait_for("SAP client (optional) [100]: ")) << child.screen();
  child.type(" 200 \n");
  ASSERT_TRUE(child.wait_for("SAP language (optional): "));
  child.type("\n");
  ASSERT_TRUE(child.wait_for("SAP Logon connection name (optional): "));
  child.type("\n");
  EXPECT_EQ(child.wait_exit(), 0) << child.screen();
  EXPECT_EQ(child.screen().find("s3cr3t-typed"), std::string::npos) << child.screen();
  EXPECT_TRUE(child.echo_on());
  // Spaces around the typed user and client are trimmed, and the optional fields left blank are
  // not written. The order in the file is fixed, not that of the seeded text.
  EXPECT_EQ(slurp(file()), "sap:\n  user: jdoe\n  password: s3cr3t-typed\n  client: '200'\n");
}

TEST_F(ConfigCli, AiPromptTakesTheMenuAndABlankKeyKeepsTheStoredOne) {
  seed("ai:\n  api_key: kept\n  model: m\n");
  PtyChild child({"config", "ai"}, env(), work_.path());
  // The terminal turns each newline of the program into \r\n, so the expected text has both.
  ASSERT_TRUE(child.wait_for("AI provider:\r\n  1) anthropic\r\n  2) openai\r\nChoose provider [default: anthropic]: "))
      << child.screen();
  child.type("2\n");
  ASSERT_TRUE(child.wait_for("AI API key [leave blank to keep current]: "));
  child.type("\n");
  EXPECT_EQ(child.wait_exit(), 0) << child.screen();
  // The run ends after the key prompt, so the stored model is carried over without a question.
  EXPECT_EQ(slurp(file()), "ai:\n  provider: openai\n  api_key: kept\n  model: m\n");

  PtyChild wrong({"config", "ai"}, env(), work_.path());
  // The default is now the provider stored by the first run, openai, instead of anthropic.
  ASSERT_TRUE(wrong.wait_for("Choose provider [default: openai]: "));
  wrong.type("3\n");
  EXPECT_EQ(wrong.wait_exit(), 2);
  EXPECT_NE(wrong.screen().find("error: invalid provider '3' (expected one of: anthropic, openai)"), std::string::npos);
}

TEST_F(ConfigCli, CtrlCAtTheSecretPromptGivesTheEchoBack) {
  PtyChild child({"config", "fiori"}, env(), work_.path());
  ASSERT_TRUE(child.wait_for("Fiori user: "));
  child.type("u\n");
  ASSERT_TRUE(child.wait_for("Fiori password: "));
  child.type("half-typed\x03");
  // Covers both ways to end: a non-zero status, and -1 when the interrupt kills the process.
  EXPECT_NE(child.wait_exit(), 0);
  // Echo is a setting of the terminal and outlives the process, so the program has to restore it
  // before it ends.
  EXPECT_TRUE(child.echo_on());
  EXPECT_EQ(child.screen().find("half-typed"), std::string::npos);
  // The user name had already been entered, so this shows that answers are not saved until the
  // prompts are finished.
  EXPECT_FALSE(exists(file()));
}

}  // namespace
}  // namespace vs::test
