// The promise that no resolved secret is ever stored, held end to end by
// the real program in headless Chromium: a web flow types two secrets into a
// loopback page, which shows them (in its text, an attribute, a button's
// name, the title, the address and a console line); the flow takes a
// screenshot baseline and is recorded, run against a page that fails its
// last step (so the failure dumps are written), healed against a page that
// drifted, and run as a suite. Then every file under the working folder and
// everything the commands printed is searched for each secret in every
// spelling a stored text may give it (as typed, HTML and JSON escaped,
// percent-encoded, base64), and every stored picture is decoded and must be
// black where the page showed them. A new place that keeps what a run saw
// fails here before it reaches a user.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/program.h"
#include "support/scripted_driver.h"
#include "test_files.h"

namespace vs::commands {
namespace {

using test::Ran;

// Both hold "&", "<", a double quote, "+" and "@", so that every escaped
// spelling differs from the typed one.
const std::string kPassword = "pw+Q@7&<\"x9";
const std::string kToken = "tk\"4<b&c+d@e";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Percent-encoding of every byte outside `keep` (and the letters and
// digits), in upper- or lower-case hex.
std::string percent(const std::string& text, const std::string& keep, bool lower = false) {
  const char* hex = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// What JavaScript's encodeURIComponent gives.
std::string uri_component(const std::string& text) { return percent(text, "-_.!~*'()"); }

std::string base64(const std::string& bytes, bool url_safe) {
  const char* abc = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += abc[(n >> s) & 63];
  }
  return out;  // whole groups only: the tail depends on what follows
}

// The spellings of a secret a stored file may hold: as typed, escaped for
// HTML text and attributes, for JSON strings (plainly and with the
// HTML-safe \u escapes), percent-encoded (a URI component in either hex
// case, and the browser's own address form, which keeps "&", "+" and "@"),
// and inside base64 at each of the three byte alignments, in both
// alphabets.
std::vector<std::string> spellings(const std::string& secret) {
  std::vector<std::string> out = {secret};
  const std::string amp = replace_all(secret, "&", "&amp;");
  out.push_back(replace_all(replace_all(amp, "<", "&lt;"), ">", "&gt;"));
  out.push_back(replace_all(amp, "\"", "&quot;"));
  out.push_back(replace_all(replace_all(replace_all(amp, "<", "&lt;"), ">", "&gt;"), "\"", "&quot;"));
  out.push_back(replace_all(amp, "\"", "&#34;"));
  const std::string json = replace_all(replace_all(secret, "\\", "\\\\"), "\"", "\\\"");
  out.push_back(json);
  out.push_back(replace_all(replace_all(replace_all(json, "\\\"", "\\u0022"), "<", "\\u003c"), "&", "\\u0026"));
  out.push_back(uri_component(secret));
  out.push_back(percent(secret, "-_.!~*'()", true));
  out.push_back(percent(secret, "-_.!~*'()&+@/:;=?,$"));
  for (size_t shift = 0; shift < 3; ++shift) {
    // The secret after `shift` filler bytes: the base64 groups that hold
    // only its own bytes are the same whatever comes before or after.
    const std::string padded = std::string(shift, '\0') + secret;
    for (bool url_safe : {false, true}) {
      const std::string all = base64(padded.substr(0, padded.size() - padded.size() % 3), url_safe);
      const size_t skip = shift == 0 ? 0 : 4;
      if (all.size() > skip + 4) out.push_back(all.substr(skip));
    }
  }
  return out;
}

// The loopback application. `/app` is a sign-in page: typing the password
// and a token and pressing Show has the server check them, and the page
// then shows both. `/check` answers "ok" only for the two secrets, so the
// flow cannot pass without typing them.
class Shop {
 public:
  Shop()
      : server_([this](const test::RecordedRequest& req) {
          if (req.target == "/check?pw=" + uri_component(kPassword) + "&tok=" + uri_component(kToken))
            return test::Reply::make(200, "ok", {}, "text/plain");
          if (req.target.rfind("/check", 0) == 0) return test::Reply::make(200, "bad", {}, "text/plain");
          if (req.target != "/app") return test::Reply::make(404, "not found", {}, "text/plain");
          std::lock_guard<std::mutex> lock(mu_);
          return test::Reply::make(200, page(), {}, "text/html");
        }) {}

  // What the sign-out button leads to, and the page's first title, which
  // also names the region that holds the form.
  void set(std::string after, std::string title) {
    std::lock_guard<std::mutex> lock(mu_);
    after_ = std::move(after);
    title_ = std::move(title);
  }
  std::string url() const { return server_.url("/app"); }

 private:
  std::string page() const {
    return "<!doctype html><html><head><meta charset=utf-8><title>" + title_ +
           "</title><style>body{margin:0;font:16px "
           "sans-serif}#shown{position:absolute;left:0;top:200px;width:800px;height:60px}</style></head><body>"
           "<main aria-label='" + title_ + "'><label for=pw>Password</label><input id=pw type=password>"
           "<label for=note>Note</label><input id=note>"
           "<button id=show>Show</button><p id=status>Draft</p><div id=shown></div></main><script>"
           "document.getElementById('show').onclick = async () => {"
           "  const pw = document.getElementById('pw').value, tok = document.getElementById('note').value;"
           "  const r = await fetch('/check?pw=' + encodeURIComponent(pw) + '&tok=' + encodeURIComponent(tok));"
           "  if (await r.text() !== 'ok') { document.getElementById('status').textContent = 'Rejected'; return; }"
           "  const shown = document.getElementById('shown');"
           "  shown.dataset.t = tok;"
           "  shown.textContent = 'Hi ' + tok + ' / ' + pw + ' ';"
           "  const out = document.createElement('button');"
           "  out.id = 'signout';"
           "  out.textContent = 'Sign out ' + tok;"
           "  out.onclick = () => { document.getElementById('status').textContent = '" +
           after_ +
           "'; };"
           "  shown.appendChild(out);"
           "  document.title = 'Hello ' + tok;"
           "  history.replaceState(null, '', location.pathname + '?t=' + encodeURIComponent(tok));"
           "  console.log('shown for ' + tok + ' ' + pw);"
           "  document.getElementById('status').textContent = 'Welcome';"
           "};</script></body></html>";
  }

  mutable std::mutex mu_;
  std::string after_ = "Done";
  std::string title_ = "Shop";
  test::HttpServer server_;
};

struct Found {
  std::string where;
  std::string secret;
  std::string spelling;
};

// Every spelling of either secret in `text`.
void search(const std::string& where, const std::string& text, std::vector<Found>& found) {
  for (const std::string* secret : {&kPassword, &kToken}) {
    for (const std::string& s : spellings(*secret))
      if (text.find(s) != std::string::npos) found.push_back({where, *secret, s});
  }
}

TEST(SecretCanary, NoStoredFileOrPrintedTextHoldsASecret) {
  Shop shop;
  const std::string root = test::fresh_dir("canary");
  const std::string dir = root + "/suite";
  std::filesystem::create_directory(dir);
  test::write_file(dir + "/canary.flow.yaml",
                   "name: canary\napp: web\nurl: " + shop.url() +
                       "\nredact:\n  - target: {css: '#shown'}\n    mode: mask\n  - target: {css: '#note'}\n"
                       "    mode: mask\nsteps:\n"
                       "  - Type ${CANARY_PW} into the \"Password\" field\n"
                       "  - Type ${CANARY_TOK} into the \"Note\" field\n"
                       "  - Click \"css:#show\"\n"
                       "  - assert: the page shows Welcome\n"
                       "  - assert_screenshot: {name: home}\n"
                       "  - Click \"css:#signout\"\n"
                       "  - assert: the page shows Done within 3 seconds\n");
  test::write_file(dir + "/suite.yaml", "order: [canary.flow.yaml]\n");

  std::vector<Found> found;
  auto vornstead = [&](const std::string& cwd, std::vector<std::string> args) {
    Ran r = test::run_program(VORNSTEAD_EXE, args,
                              {.cwd = cwd,
                               .env = {"CANARY_PW=" + kPassword, "CANARY_TOK=" + kToken,
                                       "VORNSTEAD_STEP_TIMEOUT_MS=3000", "VORNSTEAD_NO_UPDATE_CHECK=1"},
                               .deadline = std::chrono::minutes(2)});
    search("standard output of " + args[0], r.out, found);
    search("standard error of " + args[0], r.err, found);
    return r;
  };

  Ran rec = vornstead(dir, {"record", "canary.flow.yaml", "--author", "rules", "--headless"});
  ASSERT_EQ(rec.code, 0) << rec.out << rec.err;

  // The last step fails on purpose: the page says goodbye instead (its
  // budget of three seconds keeps the wait for that failure short).
  shop.set("Bye", "Shop");
  Ran run = vornstead(dir, {"run", "canary.flow.yaml", "--headless"});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("[FAIL] s0007"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[PASS] s0005"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("debug/dom.html"), std::string::npos) << run.out;

  // The form's region was renamed, which the fields' accessible ancestor
  // tells: the heal proposes new ladders.
  shop.set("Done", "Store");
  Ran heal = vornstead(dir, {"heal", "canary.flow.yaml", "--author", "rules", "--headless"});
  EXPECT_EQ(heal.code, 1) << heal.out << heal.err;
  EXPECT_TRUE(test::path_exists(dir + "/canary.proposed.jsonl")) << heal.out;
  EXPECT_TRUE(test::path_exists(dir + "/canary.heal.html")) << heal.out;

  Ran suite = vornstead(root, {"run", "suite", "--headless"});
  EXPECT_EQ(suite.code, 0) << suite.out << suite.err;

  size_t files = 0, pictures = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    ++files;
    search(path, test::slurp(path), found);
    if (entry.path().extension() != ".png") continue;
    auto picture = test_support::read_png_rgba(path);
    ASSERT_TRUE(picture.ok()) << path << ": " << picture.error();
    ++pictures;
    // The region of the page that showed both secrets.
    ASSERT_GE(picture->width, 800u) << path;
    ASSERT_GE(picture->height, 260u) << path;
    size_t unmasked = 0;
    for (uint32_t y = 204; y < 256; y += 2)
      for (uint32_t x = 4; x < 796; x += 2) {
        const uint8_t* p = picture->at(x, y);
        if (p[0] != 0 || p[1] != 0 || p[2] != 0) ++unmasked;
      }
    EXPECT_EQ(unmasked, 0u) << path;
  }
  for (const Found& f : found) ADD_FAILURE() << f.where << " holds " << f.secret << " as " << f.spelling;
  // Frames of the recording, the run, the heal and the suite, and two
  // baselines at least.
  EXPECT_GE(pictures, 6u);
  EXPECT_GE(files, 20u);
}

}  // namespace
}  // namespace vs::commands
