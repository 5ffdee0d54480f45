// Drafting from source code: the walk of the checkout (links out of it
// never followed), the ignore patterns, the pick, the numbered sources, the
// reading of the draft, and whole runs against a fake model server.
#include "model/code_author.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/fs.h"
#include "codec/json.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace vs::model {
namespace {

using test::FakeModelServer;
using test::ModelReply;

// Tests each stage of drafting from source code alone, then chains the stages in whole runs. In a
// run, the files listed under the checkout go to the model in a first request, the paths it picks
// are read and numbered into a second, and the reply is parsed into lines that end up in a YAML
// draft. The helpers build real files and symlinks in temporary directories, so path checks meet
// the actual file system. The fake server holds replies queued beforehand, one for the pick and
// one for the draft, so they must be pushed in that order before the run starts.
DraftingBackend code_author_backend(const FakeModelServer& server) {
  std::map<std::string, std::string> env{{"VORNSTEAD_AI_PROVIDER", "anthropic"},
                                         {"VORNSTEAD_AI_API_KEY", "test-key"},
                                         {"VORNSTEAD_AI_BASE_URL", server.url()}};
  // The map is captured by copy because the lambda outlives this function. Names outside the map
  // read as unset, so the machine's own environment cannot change a test.
  return DraftingBackend{[env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  }};
}

// A body that is not JSON gives an empty text, so the comparison in the calling test fails with a
// readable difference.
std::string code_user_text(const test::ModelRequest& r) {
  auto body = json::parse(r.body);
  if (!body.ok()) return "";
  return body->as_object().at("messages").as_array().at(0).as_object().at("content").as_string();
}

// ASSERT_TRUE needs a function returning void, and a failure leaves only this helper; the calling
// test runs on. Parent directories are made first, so callers can name nested paths directly.
void put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(atomic_write(path, text).ok()) << path;
}

// The target is stored as written, so a relative one is resolved from the directory that holds the
// link, not from the working directory.
void link_to(const std::string& target, const std::string& link) { ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0); }

TEST(CodeSources, ListsSourceFilesAndNeverLeavesTheCheckout) {
  test::TempDir outside;
  put(outside / "secret.ts", "const KEY = 'outside-secret';\n");
  test::TempDir dir;
  const std::string repo = dir / "repo";
  // Besides the ignore patterns, the listing drops src/App.TS for its upper-case extension,
  // README.md and Makefile as no sources, names that begin with a dot, and whatever lies below
  // node_modules, dist or build, at the root or deeper.
  for (const char* f : {"src/app.ts", "src/page.vue", "src/App.TS", "src/generated/x.ts", "generated/y.ts",
                        "lib/z.min.js", "lib/z.js", "README.md", "node_modules/a.ts", "dist/b.js", ".hidden/c.ts",
                        "src/.env.ts", "deep/build/d.ts", "keep.ts", "Makefile", ".gitignore.ts"})
    put(repo + "/" + f, "x\n");
  // The blanks around /generated/ are trimmed before matching. The pattern *a*.ts does not act as
  // a full glob: alias.ts would match it and is still listed.
  put(repo + "/.gitignore", "# comment\n!keep.ts\n  /generated/  \n*.min.js\nkeep.ts\n*a*.ts\n\n");
  link_to(outside.path(), repo + "/linked_out");
  link_to(outside / "secret.ts", repo + "/leak.ts");
  // A link back to the root would make a walk that follows directory links go round without end.
  link_to(repo, repo + "/loop");
  // This link leads to a file inside the checkout, so it is listed under its own name, next to its
  // target. The directory link below is not entered although it stays inside, so nothing under src
  // appears twice.
  link_to("src/app.ts", repo + "/alias.ts");
  link_to("src", repo + "/src_again");
  // A link without a target is passed over and does not fail the walk.
  link_to(repo + "/missing.ts", repo + "/dangling.ts");

  auto files = source_files(Path(repo));
  ASSERT_TRUE(files.ok()) << files.error().display();
  // The vector is compared in order, so the list has to come back sorted, whatever order the
  // directory is read in.
  EXPECT_EQ(*files, (std::vector<std::string>{"alias.ts", "lib/z.js", "src/app.ts", "src/page.vue"}));

  // A checkout whose only sources are in skipped places has nothing to read.
  put(dir / "bare/node_modules/a.ts", "x\n");
  put(dir / "bare/.git/b.ts", "x\n");
  auto bare = source_files(Path(dir / "bare"));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->empty());

  // An empty result is a success, as above; a root that does not exist is an error carrying the
  // system's message.
  auto missing = source_files(Path(dir / "nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "io error at '" + dir / "nope" + "': No such file or directory (os error 2)");
}

TEST(CodeSources, IgnorePatterns) {
  // Outer blanks and slashes are stripped, while the slash inside lib/old stays. Comment lines and
  // lines starting with an exclamation mark are dropped, and so is a line of slashes alone, which
  // would otherwise leave an empty pattern.
  const auto patterns = ignore_patterns(" /generated/ \n# x\n!y\n*.min.js\n//\na*b*\nlib/old\n");
  EXPECT_EQ(patterns, (std::vector<std::string>{"generated", "*.min.js", "a*b*", "lib/old"}));
  // A pattern without a slash matches a whole path component at any depth, so generated covers
  // src/generated/a.ts but not src/generatedx.ts. One with a slash counts from the root:
  // lib/old/x.ts is ignored, src/lib/old/x.ts is not. A leading star matches by ending, and a star
  // further in is no wildcard, so a*b* leaves axb.ts alone.
  const std::pair<const char*, bool> cases[] = {
      {"generated", true},   {"generated/a.ts", true}, {"src/generated/a.ts", true}, {"src/generatedx.ts", false},
      {"a/b.min.js", true},  {"a/b.js", false},        {"lib/old", true},            {"lib/old/x.ts", true},
      {"src/lib/old/x.ts", false}, {"axb.ts", false},
  };
  for (const auto& [rel, want] : cases) EXPECT_EQ(ignored(rel, patterns), want) << rel;
}

TEST(CodePick, AtMostTwelveDistinctListedPathsInTheModelsOrder) {
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) files.push_back("f" + std::to_string(100 + i) + ".ts");
  // Blanks around the prefix and the path are allowed, but the prefix is case-sensitive, so
  // f102.ts is not picked. The repeated f105.ts counts once, at its first place, and the unlisted
  // path is dropped.
  std::string reply = "Here you go:\nFILE: f105.ts\n  FILE:   f101.ts  \nFILE: f105.ts\nFILE: unlisted.ts\nfile: f102.ts\n";
  // These lines name f110 to f119 and then f110 to f114 again. Ten new names after f105 and f101
  // make twelve.
  for (int i = 0; i < 15; ++i) reply += "FILE: f1" + std::to_string(10 + i % 10) + ".ts\n";
  auto picked = read_pick(reply, files);
  EXPECT_EQ(picked, (std::vector<std::string>{"f105.ts", "f101.ts", "f110.ts", "f111.ts", "f112.ts", "f113.ts",
                                              "f114.ts", "f115.ts", "f116.ts", "f117.ts", "f118.ts", "f119.ts"}));
  // The byte count pins the prompt's length, so an edit that changes it must update this number
  // too.
  EXPECT_EQ(pick_system_prompt().size(), 432u);
  // The step forms sit between the STEP prefix and the ASSERT paragraph;
  // the closing line on assertions is not one of the forms.
  const std::string& draft = draft_system_prompt();
  // The searched text is 19 bytes long; adding that puts the start on the first byte after it.
  const size_t from = draft.find("prefixed `STEP: `. ") + 19, to = draft.find("\n\nEnd with one or more");
  ASSERT_LT(from, to);
  EXPECT_EQ(to - from, 488u);
  EXPECT_NE(draft.find("\nAsserts use: page shows <text>"), std::string::npos);
  EXPECT_EQ(pick_user_prompt("order confirmed", std::string("http://shop.test/"), {"a.ts", "b.ts"}),
            "Outcome: order confirmed\nThe flow starts at http://shop.test/.\nFiles:\na.ts\nb.ts");
  // Without a start address the whole sentence about it is left out, not just the address.
  EXPECT_EQ(pick_user_prompt("g", std::nullopt, {"a.ts"}), "Outcome: g\nFiles:\na.ts");
}

TEST(CodeSources, NumberedLinesCutPerFileAndInAll) {
  test::TempDir repo;
  put(repo / "a.ts", "one\r\ntwo\n\nfour\n");
  put(repo / "b.ts", "no final break");
  auto text = numbered_sources(Path(repo.path()), {"a.ts", "b.ts"});
  ASSERT_TRUE(text.ok());
  // The carriage return is stripped, the blank line keeps its number, and the final line break
  // opens no fifth line. A file without a final break still gets one, so the next header starts on
  // a line of its own.
  EXPECT_EQ(*text, "=== a.ts\n1: one\n2: two\n3: \n4: four\n=== b.ts\n1: no final break\n");

  // Files of 35000 "é" on one line: each is cut at 60000 bytes; the fourth
  // passes 200000 bytes in all, is cut on a character boundary, and the
  // fifth is not read.
  std::string big;
  for (int i = 0; i < 35000; ++i) big += "\u00e9";
  for (const char* f : {"c1.ts", "c2.ts", "c3.ts", "c4.ts", "c5.ts"}) put(repo / f, big);
  auto cut = numbered_sources(Path(repo.path()), {"c1.ts", "c2.ts", "c3.ts", "c4.ts", "c5.ts"});
  ASSERT_TRUE(cut.ok());
  std::string kept;
  for (int i = 0; i < 30000; ++i) kept += "\u00e9";
  // The 60000-byte cut applies to the file's text alone: 10 bytes of header, 3 of line number,
  // 60000 of text and the line break make 60014.
  EXPECT_EQ(cut->substr(0, 60014), "=== c1.ts\n1: " + kept + "\n");
  // Three files take 180042 bytes, and the fourth's header and line number bring that to 180055.
  // The 19945 bytes left hold 9972 two-byte characters, which ends the text at 199999.
  EXPECT_EQ(cut->size(), 199999u);  // byte 200000 falls inside a two-byte character
  EXPECT_NE(cut->find("=== c4.ts\n"), std::string::npos);
  EXPECT_EQ(cut->find("=== c5.ts\n"), std::string::npos);

  // A picked path that leads out of the checkout is refused, not read.
  test::TempDir outside;
  put(outside / "s.ts", "secret\n");
  link_to(outside / "s.ts", repo / "out.ts");
  // The walk leaves such a link out quietly; here, where the path is asked for by name, the entire
  // call fails.
  auto refused = numbered_sources(Path(repo.path()), {"out.ts"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, CodeAuthorError::Kind::Io);
}

TEST(CodeDraft, ReadsLinesWithTheirCitations) {
  const std::vector<std::string> picked{"src/cart.ts", "src/a:b.ts"};
  // A citation counts only if it ends in a picked path and a line number. The number follows the
  // last colon, which is why src/a:b.ts:3 works, and +7 reads as 7. An unpicked path is cut from
  // the text but gives no source. If the number is no number or exceeds 32 bits, as 4294967296
  // does, or no text stands before the citation, the text stays whole. Chatter, numbered lines and
  // lower-case prefixes are skipped, so eleven lines give eight.
  auto lines = parse_draft(
      "Sure!\n"
      "STEP: Go to /cart @ src/cart.ts:42\r\n"
      "  STEP: Click \"Pay\" @ src/cart.ts:+7  \n"
      "STEP: Press Enter\n"
      "STEP: Type 3 into the \"Qty\" field @ src/cart.ts:abc\n"
      "ASSERT: page shows Paid @ src/other.ts:9\n"
      "UNEXPLAINED: which account to sign in with @ src/a:b.ts:3\n"
      "1. STEP: numbered\n"
      "step: lower\n"
      "STEP:  @ src/cart.ts:1\n"
      "STEP: huge @ src/cart.ts:4294967296\n",
      picked);
  const std::vector<CodeDraftLine> want{
      {DraftLine::action("Go to /cart"), SourceRef{"src/cart.ts", 42}},
      {DraftLine::action("Click \"Pay\""), SourceRef{"src/cart.ts", 7}},
      {DraftLine::action("Press Enter"), std::nullopt},
      {DraftLine::action("Type 3 into the \"Qty\" field @ src/cart.ts:abc"), std::nullopt},
      {DraftLine::assertion("page shows Paid"), std::nullopt},
      {DraftLine::flagged("which account to sign in with"), SourceRef{"src/a:b.ts", 3}},
      {DraftLine::action("@ src/cart.ts:1"), std::nullopt},
      {DraftLine::action("huge @ src/cart.ts:4294967296"), std::nullopt},
  };
  EXPECT_EQ(lines, want);
}

TEST(CodeDraft, TheUrlLineStandsJustBeforeSteps) {
  // The address is written as a quoted YAML string with its own quotes escaped.
  EXPECT_EQ(insert_url("# h\nname: \"n\"\napp: \"web\"\nsteps:\n  - \"x\"\n", "http://a/\"b\""),
            "# h\nname: \"n\"\napp: \"web\"\nurl: \"http://a/\\\"b\\\"\"\nsteps:\n  - \"x\"\n");
  // With no steps line to stand before, the address goes at the end.
  EXPECT_EQ(insert_url("a: 1\n", "u"), "a: 1\nurl: \"u\"\n");
}

// A small shop checkout with one link, src/keys.ts, to a file in a second temporary directory.
// That directory is no part of the checkout, so the key's text can reach a request only if the
// link is followed.
struct Checkout {
  test::TempDir dir;
  test::TempDir outside;
  std::string repo() const { return dir / "shop"; }
  Checkout() {
    put(repo() + "/src/cart.ts", "export function Cart() {\n  return <button>Pay</button>;\n}\n");
    put(repo() + "/src/routes.ts", "route('/cart', Cart);\n");
    put(outside / "keys.ts", "const KEY = 'outside-secret-value';\n");
    link_to(outside / "keys.ts", repo() + "/src/keys.ts");
  }
};

TEST(CodeDraftRun, WritesACitedDraftWithItsUrlAndReadsNothingOutside) {
  Checkout c;
  FakeModelServer server;
  // The model asks for the linked file first. That path was not in the list it was given, so the
  // pick drops it and the run goes on with the other two.
  server.push(ModelReply::answer("FILE: src/keys.ts\nFILE: src/routes.ts\nFILE: src/cart.ts"));
  server.push(ModelReply::answer("STEP: Go to /cart @ src/routes.ts:1\nSTEP: Press the \"Pay\" button @ src/cart.ts:2\n"
                                 "UNEXPLAINED: an order must exist @ src/db.ts:4\nASSERT: page shows Paid"));
  // The line break in the goal is deliberate: the prompts keep it, but the draft's header must
  // fold it to a space, or the rest of the goal would fall outside the YAML comment.
  const CodeAuthorOptions options{Path(c.repo()), "the order is paid\nfor real", "web", "Pay",
                                  Path(c.dir / "pay.flow.yaml"), std::string("http://127.0.0.1:1/")};
  std::vector<std::string> events;
  auto run = author_from_code_with_progress(options, code_author_backend(server), [&](const CodeAuthorEvent& e) {
    events.push_back(e.kind == CodeAuthorEvent::Kind::Reading ? "reading " + e.path : "drafting");
  });
  ASSERT_TRUE(run.ok()) << run.error().display();
  // One reading event comes per picked file, in the model's order, and drafting follows once the
  // sources are read.
  EXPECT_EQ(events, (std::vector<std::string>{"reading src/routes.ts", "reading src/cart.ts", "drafting"}));
  EXPECT_EQ(run->lines[0].source, (SourceRef{"src/routes.ts", 1}));
  // This line cites src/db.ts, which was not picked, so it keeps its text and loses its source.
  EXPECT_EQ(run->lines[2].source, std::nullopt);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The list is sorted, with cart before routes, while the sources in the second request follow
  // the pick, with routes first.
  EXPECT_EQ(code_user_text(requests[0]),
            "Outcome: the order is paid\nfor real\nThe flow starts at http://127.0.0.1:1/.\nFiles:\nsrc/cart.ts\n"
            "src/routes.ts");
  EXPECT_EQ(code_user_text(requests[1]),
            "Outcome: the order is paid\nfor real\nThe flow starts at http://127.0.0.1:1/.\n"
            "=== src/routes.ts\n1: route('/cart', Cart);\n"
            "=== src/cart.ts\n1: export function Cart() {\n2:   return <button>Pay</button>;\n3: }\n");
  for (const auto& r : requests) EXPECT_EQ(r.body.find("outside-secret-value"), std::string::npos);

  EXPECT_EQ(*read_file(c.dir / "pay.flow.yaml"),
            "# DRAFT generated by `vornstead author-from-code` from " + c.repo() +
                ".\n"
                "# Goal: the order is paid for real\n"
                "# Review every step below before `vornstead record` - a flagged\n"
                "# step (marked TODO) needs you or the live app to resolve it.\n"
                "name: \"Pay\"\napp: \"web\"\nurl: \"http://127.0.0.1:1/\"\nsteps:\n"
                "  - \"Go to /cart\"\n"
                "  - \"Press the \\\"Pay\\\" button\"\n"
                "  # TODO: unexplained step here \u2014 flagged for the live\n"
                "  # authoring agent to resolve when `vornstead record` runs, not\n"
                "  # dropped silently. Rewrite by hand first if you already know\n"
                "  # what this should be.\n"
                "  - \"resolve the action needed here against the live screen \u2014 a keyboard-only action like "
                "Enter may be the cause. Observed: an order must exist\"\n"
                "  - assert: \"page shows Paid\"\n");
}

TEST(CodeDraftRun, FailuresLeaveTheOldDraft) {
  Checkout c;
  put(c.dir / "pay.flow.yaml", "old draft\n");
  const CodeAuthorOptions options{Path(c.repo()), "paid", "web", "Pay", Path(c.dir / "pay.flow.yaml"), std::nullopt};
  struct Case {
    std::vector<std::string> replies;
    std::string text;
  } cases[] = {
      {{"FILE: src/keys.ts\nFILE: nothing.ts"},
       "nothing to read under '" + c.repo() + "': no source files, or the model picked none"},
      {{"FILE: src/cart.ts", "1. Go to the cart\nstep: lower case"}, "no steps were drafted from the code - nothing to draft"},
  };
  for (const Case& k : cases) {
    // A new server for each case keeps an unused reply from being served to the next.
    FakeModelServer server;
    for (const auto& r : k.replies) server.push(ModelReply::answer(r));
    auto run = author_from_code_with_progress(options, code_author_backend(server), {});
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().display(), k.text);
    EXPECT_EQ(*read_file(c.dir / "pay.flow.yaml"), "old draft\n");
  }

  // A checkout with nothing to read makes no model call.
  FakeModelServer idle;
  put(c.dir / "empty/node_modules/x.ts", "x\n");
  CodeAuthorOptions empty = options;
  empty.repo = Path(c.dir / "empty");
  auto run = author_from_code_with_progress(empty, code_author_backend(idle), {});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind, CodeAuthorError::Kind::NothingToRead);
  EXPECT_EQ(idle.request_count(), 0u);

  // Nor does a draft that could not be written.
  CodeAuthorOptions nowhere = options;
  nowhere.out = Path(c.dir / "missing/pay.flow.yaml");
  auto unwritable = author_from_code_with_progress(nowhere, code_author_backend(idle), {});
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().display(),
            "io error at '" + c.dir / "missing/pay.flow.yaml" + "': No such file or directory (os error 2)");
  // The same server stood behind the run before, so zero covers both. The target is tested before
  // the model is asked, not when the finished draft is saved.
  EXPECT_EQ(idle.request_count(), 0u);
}

}  // namespace
}  // namespace vs::model
