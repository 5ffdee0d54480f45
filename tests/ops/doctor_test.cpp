// `vornstead doctor` with --ai, --sap and --fiori through the program: the
// model check against the fake model server, the fixed SAP refusal, and the
// Fiori probe against a launchpad on loopback; settings come from the
// configuration file or the environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "codec/json.h"
#include "ops/doctor.h"
#include "program.h"
#include "support/fake_model_server.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace vs::ops {
namespace {

using test::Ran;

// Runs the real program with one fresh folder as both working directory and configuration home, so
// a test controls its settings through config() and the env argument.
class Doctor : public ::testing::Test {
 protected:
  // Both vectors are taken by value because the subcommand and the fixture's own variables are
  // added to them.
  Ran doctor(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), "doctor");
    env.push_back("XDG_CONFIG_HOME=" + home_.path());
    env.push_back("VORNSTEAD_NO_UPDATE_CHECK=1");
    return test::run_vornstead(home_.path(), args, env);
  }
  // Has to be called before doctor(), which runs the program to its end; the file then stays in
  // place for later runs in the same test.
  void config(const std::string& text) {
    ::mkdir((home_.path() + "/vornstead").c_str(), 0700);
    test::write_text(home_.path() + "/vornstead/config.yaml", text);
  }

  test::TempDir home_;
};

TEST(DoctorReportForm, JsonLineKeepsItsMemberOrder) {
  DoctorReport r{"agent", false, {}};
  // The report keeps the `false` it was built with although its only check is Ok, and the quote
  // inside the message comes out escaped.
  check(r, CheckStatus::Ok, "a", "m\"1");
  EXPECT_EQ(report_json(r), "{\"area\":\"agent\",\"pass\":false,\"checks\":[{\"status\":\"ok\",\"name\":\"a\",\"message\":\"m\\\"1\"}]}");
  EXPECT_EQ(report_json(DoctorReport{"ai", true, {}}), "{\"area\":\"ai\",\"pass\":true,\"checks\":[]}");
  // A colon followed by a space would make the plain text a mapping, hence the quotes; `plain`
  // needs none.
  EXPECT_EQ(yaml_scalar("vornstead doctor: Fiori login"), "'vornstead doctor: Fiori login'");
  EXPECT_EQ(yaml_scalar("plain"), "plain");
}

TEST_F(Doctor, SapIsRefusedOnThisPlatform) {
  Ran json = doctor({"--sap", "--json"});
  EXPECT_EQ(json.code, 2);
  // With --json the refusal is a report on standard output; without it, standard output stays
  // empty and the same message goes to standard error. The exit code is 2 both times.
  EXPECT_EQ(json.out,
            "{\"area\":\"sap\",\"pass\":false,\"checks\":[{\"status\":\"fail\",\"name\":\"platform\",\"message\":\"app "
            "'sap' needs SAP GUI Scripting (COM), which exists only on Windows\"}]}\n");
  Ran human = doctor({"--sap"});
  EXPECT_EQ(human.code, 2);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err, "error: app 'sap' needs SAP GUI Scripting (COM), which exists only on Windows\n");
}

TEST_F(Doctor, AiWithoutConfigurationIsNotUsable) {
  Ran json = doctor({"--ai", "--json"});
  // A backend that is merely not configured exits with 1; the unknown provider further down is a
  // configuration error and exits with 2.
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.out,
            "{\"area\":\"ai\",\"pass\":false,\"checks\":[{\"status\":\"ok\",\"name\":\"provider\",\"message\":"
            "\"anthropic\"},{\"status\":\"ok\",\"name\":\"endpoint\",\"message\":\"built-in provider default\"},"
            "{\"status\":\"fail\",\"name\":\"api key\",\"message\":\"not configured\"},{\"status\":\"fail\",\"name\":"
            "\"usable\",\"message\":\"AI backend is not usable; run `vornstead config ai` or set VORNSTEAD_AI_API_KEY "
            "/ ANTHROPIC_API_KEY / OPENAI_API_KEY.\"}]}\n");
  Ran human = doctor({"--ai"});
  // In the human form the closing verdict follows a blank line and drops its check name, unlike
  // the `name: message` lines before it.
  EXPECT_EQ(human.out,
            "provider: anthropic\nendpoint: built-in provider default\napi key: not configured\n\nAI backend is not "
            "usable; run `vornstead config ai` or set VORNSTEAD_AI_API_KEY / ANTHROPIC_API_KEY / OPENAI_API_KEY.\n");
  Ran bad = doctor({"--ai", "--json"}, {"VORNSTEAD_AI_PROVIDER=bogus"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.out.find("{\"status\":\"fail\",\"name\":\"config\",\"message\":\"backend configuration error: "),
            std::string::npos)
      << bad.out;
}

TEST_F(Doctor, AiCallsTheConfiguredModelWithTheKeyFromTheFile) {
  test::FakeModelServer model;
  // Key and model come from the file while the endpoint comes from the environment, so the run has
  // to combine both sources.
  config("ai:\n  provider: anthropic\n  api_key: file-key\n  model: m1\n");
  const std::vector<std::string> env = {"VORNSTEAD_AI_BASE_URL=" + model.url()};
  struct Case {
    test::ModelReply reply;
    int code;
    std::string last;
  };
  // The answer is trimmed but then compared exactly: " ok \n" passes, while "OK" and "ok." fail.
  // The expected text for the 500 reply stops after `failed: `, leaving the detail open.
  const Case cases[] = {
      {test::ModelReply::answer(" ok \n"), 0, "{\"status\":\"ok\",\"name\":\"model call\",\"message\":\"model call succeeded.\"}"},
      {test::ModelReply::answer("OK"), 1,
       "{\"status\":\"fail\",\"name\":\"model call\",\"message\":\"model call failed: expected `ok` response.\"}"},
      {test::ModelReply::answer("ok."), 1,
       "{\"status\":\"fail\",\"name\":\"model call\",\"message\":\"model call failed: expected `ok` response.\"}"},
      {test::ModelReply::raw(500, "{\"error\":\"down\"}"), 1,
       "{\"status\":\"fail\",\"name\":\"model call\",\"message\":\"model call failed: "},
  };
  for (const Case& c : cases) {
    // The reply has to be queued first, since doctor() returns only after the program has finished
    // its call.
    model.push(c.reply);
    Ran r = doctor({"--ai", "--json"}, env);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.last), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"status\":\"ok\",\"name\":\"model\",\"message\":\"anthropic/m1\"}"), std::string::npos);
    // The key is in use for the request, yet must not show up in the report.
    EXPECT_EQ(r.out.find("file-key"), std::string::npos);
    EXPECT_EQ(r.out.rfind(c.code == 0 ? "{\"area\":\"ai\",\"pass\":true," : "{\"area\":\"ai\",\"pass\":false,", 0), 0u);
  }
  // Four runs, four requests: the 500 reply is not retried. This is an ASSERT because the lines
  // below index into the list.
  ASSERT_EQ(model.request_count(), 4u);
  EXPECT_EQ(model.requests()[0].header("x-api-key"), "file-key");
  EXPECT_NE(model.requests()[0].body.find("Reply with exactly: ok"), std::string::npos);

  model.push(test::ModelReply::answer("ok"));
  Ran human = doctor({"--ai"}, env);
  EXPECT_EQ(human.code, 0);
  EXPECT_EQ(human.out, "provider: anthropic\nendpoint: " + model.url() +
                           "\napi key: configured\nmodel: anthropic/m1\nmodel call succeeded.\n");
}

TEST_F(Doctor, FioriNeedsABaseUrl) {
  // A value of blanks alone is treated like an unset one; the second run, with no variable at all,
  // gives the same message.
  Ran human = doctor({"--fiori"}, {"FIORI_BASE_URL=   "});
  EXPECT_EQ(human.code, 2);
  EXPECT_EQ(human.err, "error: FIORI_BASE_URL is not set; run `vornstead config fiori` or export it\n");
  Ran json = doctor({"--fiori", "--json"});
  EXPECT_EQ(json.code, 2);
  EXPECT_EQ(json.out,
            "{\"area\":\"fiori\",\"pass\":false,\"checks\":[{\"status\":\"fail\",\"name\":\"base url\",\"message\":"
            "\"FIORI_BASE_URL is not set; run `vornstead config fiori` or export it\"}]}\n");
}

TEST_F(Doctor, FioriProbesTheLaunchpadAndSkipsTheLoginWithoutCredentials) {
  test::HttpServer launchpad([](const test::RecordedRequest& req) {
    if (req.target.rfind("/moved", 0) == 0) return test::Reply::make(302, "", {{"Location", "/elsewhere"}});
    // Only the address without the trailing slash redirects. "/slash/" itself falls through to the
    // 500 reply, so a client that follows the redirect does not loop.
    if (req.target.rfind("/slash", 0) == 0 && req.target.find("/slash/") == std::string::npos)
      return test::Reply::make(302, "", {{"Location", "/slash/"}});
    return test::Reply::make(500, "down", {}, "text/plain");
  });
  // A redirect to the same address with a trailing "/" is no redirect.
  Ran slash = doctor({"--fiori"}, {"FIORI_BASE_URL=" + launchpad.url("/slash")});
  EXPECT_EQ(slash.out.find("redirected to"), std::string::npos) << slash.out;
  // No query is added here because this run comes before config() writes a client and language.
  EXPECT_NE(slash.out.find("GET " + launchpad.url("/slash") + "\n"), std::string::npos) << slash.out;

  // The base URL already has a query, so the client and language are joined to it with `&`, and
  // the space in `E N` becomes %20.
  config("fiori:\n  base_url: " + launchpad.url("/lp?x=1") + "\n  client: 100\n  language: E N\n");
  Ran r = doctor({"--fiori", "--json"});
  // Any HTTP answer counts as reachable, even 500. The skipped login is only a warning, so the
  // exit code is 0 although `pass` is false in the report.
  EXPECT_EQ(r.code, 0) << r.err;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  const auto& checks = doc->as_object().at("checks").as_array();
  ASSERT_EQ(checks.size(), 3u) << r.out;
  EXPECT_EQ(checks[0].as_object().at("message").as_string(),
            "GET " + launchpad.url("/lp?x=1&sap-client=100&sap-language=E%20N"));
  EXPECT_EQ(checks[1].as_object().at("message").as_string().rfind("reachable: HTTP 500 in ", 0), 0u);
  EXPECT_EQ(checks[2].as_object().at("status").as_string(), "warn");
  EXPECT_EQ(checks[2].as_object().at("name").as_string(), "login");
  EXPECT_FALSE(doc->as_object().at("pass").as_bool());
  // Checks the address the server really received, not just the one the report prints.
  EXPECT_EQ(launchpad.requests().back().target, "/lp?x=1&sap-client=100&sap-language=E%20N");

  Ran human = doctor({"--fiori"}, {"FIORI_BASE_URL=" + launchpad.url("/moved"), "FIORI_CLIENT=1"});
  EXPECT_EQ(human.code, 0);
  // The exported client wins over the file's; the language comes from it.
  EXPECT_NE(human.out.find("GET " + launchpad.url("/moved?sap-client=1&sap-language=E%20N") + "\n"), std::string::npos)
      << human.out;
  // The server sends the relative Location `/elsewhere`; the report shows it resolved against the
  // launchpad's address.
  EXPECT_NE(human.out.find("redirected to: " + launchpad.url("/elsewhere") + "\n"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("\nFIORI_USER/FIORI_PASSWORD are not both configured; skipping the login check (run "
                           "`vornstead config fiori` to set them).\n"),
            std::string::npos);

}

TEST_F(Doctor, FioriUnreachableSkipsTheLogin) {
  // Nothing is expected to listen on port 1. User and password are both given, so the login is
  // skipped because of the failed probe and not for lack of credentials.
  Ran r = doctor({"--fiori"}, {"FIORI_BASE_URL=http://127.0.0.1:1/lp", "FIORI_USER=u", "FIORI_PASSWORD=p"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("NOT reachable: "), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n\nskipping the login check: the launchpad did not answer at all.\n")) << r.out;
}

TEST_F(Doctor, FioriWithCredentialsRecordsARealLogin) {
  // A launchpad whose sign-in form shows the shell's "Home" once both
  // fields hold the configured user and password.
  const std::string page =
      "<html><body><form onsubmit=\"event.preventDefault();"
      "if (document.getElementById('u').value === 'jdoe' && document.getElementById('p').value === 'pw-in-file')"
      " document.body.innerHTML = '<h1>Home</h1>'; else document.getElementById('m').textContent ="
      " 'Logon failed for ' + document.getElementById('p').value;\">"
      "<label for=u>User</label><input id=u>"
      "<label for=p>Password</label><input id=p type=password>"
      "<button type=submit>Log On</button><p id=m></p></form></body></html>";
  test::HttpServer launchpad([page](const test::RecordedRequest&) {
    // Every request gets the sign-in page. "Home" appears only when its script runs on submit, so
    // the login needs a real browser.
    return test::Reply::make(200, page, {}, "text/html");
  });
  // The file supplies the user and password; the base URL comes from the environment, since the
  // server's address is known only at run time.
  config("fiori:\n  user: jdoe\n  password: pw-in-file\n  client: '100'\n  language: EN\n");
  Ran r = doctor({"--fiori"}, {"FIORI_BASE_URL=" + launchpad.url("/lp")});
  // The notice names the user but not the password, which the next check confirms for the whole
  // output.
  EXPECT_NE(r.out.find("\n\nattempting a real login as jdoe - this submits a real credential to a live system. Never "
                       "run --fiori from CI or on a loop: a wrong password is a real failed logon.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("pw-in-file"), std::string::npos);
  EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.ends_with("login succeeded: the shell loaded (\"Home\" is showing).\n")) << r.out << r.err;
  EXPECT_EQ(r.code, 0);

  // A wrong password, which the failure page quotes: the wait for "Home"
  // runs out and the recorder's error is the check's message, with the
  // typed password masked in both output forms.
  const std::vector<std::string> wrong = {"FIORI_BASE_URL=" + launchpad.url("/lp"), "FIORI_PASSWORD=wrong-pw-SECRET"};
  // "Home" can never appear after a wrong password, so the short timeout keeps the run from
  // waiting out the default.
  Ran bad = doctor({"--fiori", "--json", "--timeout", "2"}, wrong);
  EXPECT_EQ(bad.code, 1) << bad.out << bad.err;
  EXPECT_NE(bad.out.find("\"login did NOT succeed: "), std::string::npos) << bad.out;
  // Shows that the page's text did reach the message; without this, the missing SECRET below could
  // just mean that the text was never quoted.
  EXPECT_NE(bad.out.find("Logon failed for <masked>"), std::string::npos) << bad.out;
  EXPECT_EQ(bad.out.find("SECRET"), std::string::npos) << bad.out;
  Ran human = doctor({"--fiori", "--timeout", "2"}, wrong);
  EXPECT_EQ(human.code, 1) << human.out << human.err;
  EXPECT_NE(human.out.find("login did NOT succeed: "), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find("SECRET"), std::string::npos) << human.out;
  // The human form is checked on standard error as well, where the password could also surface.
  EXPECT_EQ(human.err.find("SECRET"), std::string::npos) << human.err;
}

TEST(DoctorFiori, TheLoginFlowAndProbeUrl) {
  // The timeout argument becomes `within 60s`, and the #Shell-home fragment goes after the query.
  // The credentials appear only as ${...} references, so the flow text itself holds no secret.
  EXPECT_EQ(fiori_login_flow("http://h/lp?sap-client=100", 60),
            "name: 'vornstead doctor: Fiori login'\napp: web\nurl: http://h/lp?sap-client=100#Shell-home\nsteps:\n"
            "  - Type ${FIORI_USER} into the \"User\" field\n  - Type ${FIORI_PASSWORD} into the \"Password\" field\n"
            "  - Press the \"Log On\" button\n  - Wait until page shows Home within 60s\n  - assert: page shows Home\n");
  // The generated text also has to be accepted by the flow parser, here with a URL holding both
  // `&` and `#`.
  EXPECT_TRUE(flow::FlowSpec::parse(fiori_login_flow("http://h/lp?a=1&sap-client=1", 5)).ok());
  EXPECT_EQ(fiori_probe_url("http://h/lp", std::nullopt, std::nullopt), "http://h/lp");
  EXPECT_EQ(fiori_probe_url("http://h/lp", std::nullopt, "DE"), "http://h/lp?sap-language=DE");
  // `?a` already starts a query, so `&` follows, whereas the address above without one gets `?`.
  // The client is escaped to 1%26x%3D2, so its `&` cannot add a parameter of its own.
  EXPECT_EQ(fiori_probe_url("http://h/lp?a", "1&x=2", std::nullopt), "http://h/lp?a&sap-client=1%26x%3D2");
}

}  // namespace
}  // namespace vs::ops
