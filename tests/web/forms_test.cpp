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

// What a recording chose is read back as value and whole text, and chosen
// again by both: a list whose keys were renumbered still has it; a list
// whose value now shows another text, or that has the text only as the
// beginning of another option's, has it no longer, and nothing changes.
TEST(ChooseOptions, ChoosesOnlyTheOptionRecordingChose) {
  LivePage p("forms.html");
  ASSERT_TRUE(p.ok());
  using Chosen = std::vector<trace::ChosenOption>;
  auto read = p->selected_options(css("#priority"));
  ASSERT_TRUE(read.ok()) << failure(read);
  EXPECT_EQ(*read, std::optional<Chosen>(Chosen{{"3", "High"}}));
  ASSERT_TRUE(p->selected_options(css("#colours")).ok());
  EXPECT_EQ(*p->selected_options(css("#colours")), std::optional<Chosen>(Chosen{{"k", "Black"}}));
  EXPECT_EQ(*p->selected_options(css("#fake")), std::nullopt);

  struct Case {
    std::string options;  // the list's options now; the first starts selected
    std::string chosen;   // the value selected after, or none ("")
    std::string message;  // the failure, or none
  };
  const std::string kept = " - nothing was selected";
  const std::vector<Case> cases = {
      {"<option value=2>Normal</option><option value=3>High</option>", "3", ""},
      {"<option value=12>Normal</option><option value=13> High </option>", "13", ""},
      {"<option value=2>Normal</option><option value=3>Major</option><option value=6>High - customer</option>", "",
       "the option 'High' (value '3') chosen when the flow was recorded is not in [css=#priority]; it holds "
       "'Normal', 'Major', 'High - customer'" + kept},
      {"<option value=2>Normal</option><option value=3>High - customer</option>", "",
       "the option 'High' (value '3') chosen when the flow was recorded is not in [css=#priority]; it holds "
       "'Normal', 'High - customer'" + kept},
      {"<option value=2>Normal</option><option value=4>Major</option><option value=6>High - customer</option>", "",
       "the option 'High' (value '3') chosen when the flow was recorded is not in [css=#priority]; it holds "
       "'Normal', 'Major', 'High - customer'" + kept},
  };
  for (const Case& c : cases) {
    p.js("events.length = 0; document.getElementById('priority').innerHTML = " + json::write(str(c.options)));
    auto r = p->choose_options(css("#priority"), {{"3", "High"}});
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << c.options << ": " << failure(r);
      EXPECT_EQ(p.js("document.getElementById('priority').value"), str(c.chosen)) << c.options;
      EXPECT_EQ(p.js("events.join(' ')"), str("input:priority change:priority")) << c.options;
    } else {
      EXPECT_EQ(failure(r), "browser driver failed: " + c.message) << c.options;
      EXPECT_EQ(p.js("document.getElementById('priority').value"), str("2")) << c.options;
      EXPECT_EQ(p.js("events.join(' ')"), str("")) << c.options;
    }
  }

  // A list of several keeps exactly the options recorded.
  ASSERT_TRUE(p->choose_options(css("#colours"), {{"r", "Red"}, {"b", "Blue"}}).ok());
  EXPECT_EQ(p.js(kSelected), str("r,b"));
  EXPECT_EQ(failure(p->choose_options(css("#single"), {{"One", "One"}, {"Two", "Two"}})),
            "browser driver failed: [css=#single] does not allow multiple options - select one option instead");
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
