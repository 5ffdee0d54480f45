// Form controls and file inputs against a page in headless Chromium:
// multi-select lists, checkboxes, radio buttons and switches, and uploads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "live_page.h"
#include "support/temp_dir.h"

namespace vs::web {
namespace {

using testing::css;
using testing::failure;
using testing::LivePage;
using testing::str;

constexpr std::string_view kSelected =
    "Array.from(document.getElementById('colours').selectedOptions).map(o => o.value).join(',')";

TEST(SelectOptions, MakesExactlyTheNamedOptionsSelected) {
  LivePage p("forms.html");
  ASSERT_TRUE(p.ok());
  // By text, by value; Black, selected before, is deselected.
  ASSERT_TRUE(p->select_options(css("#colours"), {"Green", "r"}).ok());
  EXPECT_EQ(p.js(kSelected), str("r,g"));
  EXPECT_EQ(p.js("events.join(' ')"), str("input:colours change:colours"));
  // A prefix of the trimmed text names the first option it starts.
  ASSERT_TRUE(p->select_options(css("#colours"), {"Bl"}).ok());
  EXPECT_EQ(p.js(kSelected), str("b"));
}

TEST(SelectOptions, RefusalsLeaveTheControlUntouched) {
  LivePage p("forms.html");
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string css;
    std::vector<std::string> names;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"#colours", {"Red", "Purple"},
       "no option matching 'Purple' in [css=#colours] - the selection was left untouched"},
      {"#colours", {"Red", "Red"},
       "selecting in [css=#colours] did not take: asked for 2 option(s), the control now has 1 "
       "(Red)"},
      {"#single", {"One"},
       "[css=#single] does not allow multiple options - select one option instead"},
      {"#fake", {"one"}, "[css=#fake] is not a <select>, so it has no options to select"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(p->select_options(css(c.css), c.names)),
              "browser driver failed: " + c.message);
  }
  // Only the doubled name got through to the page, and it selected Red.
  EXPECT_EQ(p.js(kSelected), str("r"));
  EXPECT_EQ(p.js("document.getElementById('single').value"), str("One"));
}

TEST(Checked, ReadsBoxesLabelsAndAriaStates) {
  LivePage p("forms.html");
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string css;
    bool checked;
  };
  for (const Case& c : {Case{"#agree", false}, Case{"#wrap", true}, Case{"#switch", true},
                        Case{"#bare", false}, Case{"#small", true}, Case{"#large", false}}) {
    auto r = p->element_checked(css(c.css));
    ASSERT_TRUE(r.ok()) << c.css << ": " << failure(r);
    EXPECT_EQ(*r, c.checked) << c.css;
  }
  EXPECT_EQ(failure(p->element_checked(css("#plain"))),
            "browser driver failed: [css=#plain] is not a checkbox, radio, or switch");
}

TEST(SetChecked, ClicksOnlyWhenTheStateDiffersAndReadsItBack) {
  LivePage p("forms.html");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->set_checked(css("#agree"), true).ok());
  EXPECT_EQ(p.js("document.getElementById('agree').checked"), json::Value(true));
  EXPECT_EQ(p.js("clicks.join(',')"), str("agree"));

  (void)p.js("clicks.length = 0");
  ASSERT_TRUE(p->set_checked(css("#wrap"), true).ok());
  EXPECT_EQ(p.js("clicks.length"), json::Value(0));

  ASSERT_TRUE(p->set_checked(css("#switch"), false).ok());
  EXPECT_EQ(p.js("document.getElementById('switch').getAttribute('aria-checked')"), str("false"));
}

TEST(SetChecked, AControlThatIgnoresTheClickFails) {
  LivePage p("forms.html");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(failure(p->set_checked(css("#stubborn"), true)),
            "browser driver failed: [css=#stubborn] did not become checked: it reads unchecked");
  // A selected radio button cannot be cleared by clicking it.
  EXPECT_EQ(failure(p->set_checked(css("#small"), false)),
            "browser driver failed: [css=#small] did not become unchecked: it reads checked");
  EXPECT_EQ(failure(p->set_checked(css("#plain"), true)),
            "browser driver failed: [css=#plain] is not a checkbox, radio, or switch, so it "
            "cannot be checked");
  EXPECT_EQ(p.js("clicks.includes('plain')"), json::Value(false));
}

TEST(SetFiles, HandsCanonicalPathsToTheInput) {
  test::TempDir dir;
  const std::string a = dir.path() + "/a.txt";
  const std::string b = dir.path() + "/real.csv";
  ASSERT_TRUE(atomic_write(a, "abc").ok());
  ASSERT_TRUE(atomic_write(b, "12345").ok());
  ASSERT_EQ(::symlink(b.c_str(), (dir.path() + "/link.csv").c_str()), 0);

  LivePage p("forms.html");
  ASSERT_TRUE(p.ok());
  // A relative path is taken from the working directory; a link is
  // resolved to the file it names.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = p->set_files(css("#upload"), {"a.txt", dir.path() + "/link.csv"});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r.ok()) << failure(r);
  EXPECT_EQ(p.js("files.join(',')"), str("a.txt:3,real.csv:5"));

  // A missing file fails before the page is touched.
  EXPECT_EQ(failure(p->set_files(css("#upload"), {a, "nowhere/missing.txt"})),
            "browser driver failed: upload file 'nowhere/missing.txt': No such file or directory "
            "(os error 2)");
  EXPECT_EQ(p.js("document.getElementById('upload').files.length"), json::Value(2));

  // No paths clears the input.
  ASSERT_TRUE(p->set_files(css("#upload"), {}).ok());
  EXPECT_EQ(p.js("document.getElementById('upload').files.length"), json::Value(0));
  EXPECT_EQ(p.js("files.join(',')"), str(""));
}

}  // namespace
}  // namespace vs::web
