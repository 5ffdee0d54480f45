// Drafting from test-run documents: reading the step blocks, the model's
// replies and the values, and whole runs against a fake model server with
// PDFs the tests write themselves.
#include "model/doc_author.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/fs.h"
#include "codec/json.h"
#include "support/fake_model_server.h"
#include "support/pdf_writer.h"
#include "support/temp_dir.h"

namespace vs::model {
namespace {

using test::FakeModelServer;
using test::ModelReply;

// A backend of the Anthropic protocol served by `server`.
DraftingBackend doc_author_backend(const FakeModelServer& server) {
  // The address is read once, here, so the server has to be running already and must outlive the
  // backend's calls.
  std::map<std::string, std::string> env{{"VORNSTEAD_AI_PROVIDER", "anthropic"},
                                         {"VORNSTEAD_AI_API_KEY", "test-key"},
                                         {"VORNSTEAD_AI_BASE_URL", server.url()}};
  // Each lookup searches the lambda's own copy of the map, which stays valid after this function
  // returns.
  return DraftingBackend{[env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  }};
}

// Every setting reads as unset, which drives the run into its error for a missing backend whatever
// the machine has configured.
DraftingBackend no_backend() {
  return DraftingBackend{[](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
}

// The user text of a logged Anthropic request.
std::string doc_user_text(const test::ModelRequest& r) {
  auto body = json::parse(r.body);
  if (!body.ok()) return "";
  return body->as_object().at("messages").as_array().at(0).as_object().at("content").as_string();
}

// One page of text lines holding two step blocks. Step 1 has an empty Expected and a filled
// Actual; step 2 has a description running over two lines, a filled Expected and an empty Actual.
// The tests below rely on exactly this mix, for instance for the count of one expected text.
const std::vector<std::string> kTwoSteps = {
    "Test Run Export",       "Step Name : Step 1",         "Description: Open the order screen",
    "Expected",              "Actual",                     "worked fine",
    "Run Step Attachments",  "Step Name: Step 2",          "Description: Enter material 4711",
    "and plant 1000",        "Expected Order is saved",    "Actual"};

// Each inner vector is one page, given as its lines. A second call with the same name in the same
// directory replaces the file, so a test that needs two documents passes a name.
std::string write_pdf(const test::TempDir& dir, const std::vector<std::vector<std::string>>& pages,
                      const std::string& name = "case.pdf") {
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  EXPECT_TRUE(atomic_write(dir / name, test::make_pdf(pages)).ok());
  return dir / name;
}

TEST(HpAlm, CutsTheTextIntoStepBlocksWithTheirFields) {
  // Runs of blanks and line breaks inside a field fold to one space, and the attachments label
  // ends the Actual text, so "none" is not part of it. Labels also count in the middle of a line,
  // as in the second block, where Actual follows the expected text directly.
  auto steps = hp_alm::parse(
      "Header\nStep Name : Log in\nDescription:  Open   the\n page\nExpected   Login form shows\nActual it did\n"
      "Run Step Attachments none\n"
      "Step Name:Pick\nExpected nothing special Actual\n"
      "Step Name  :  Last one \nDescription: Press Enter Expected\n");
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ((*steps)[0], (DocStepRecord{"Log in", "Open the page", "Login form shows", "it did"}));
  // No Description label: empty; an Actual with nothing after it: empty.
  EXPECT_EQ((*steps)[1], (DocStepRecord{"Pick", "", "nothing special", ""}));
  // The step name keeps what follows the colon, trimmed; no Actual: empty expected.
  EXPECT_EQ((*steps)[2], (DocStepRecord{"Last one", "Press Enter", "", ""}));

  // The step label must start its line and match in case. With no block at all the result is empty
  // as an optional, not a list of length zero.
  EXPECT_FALSE(hp_alm::parse("Test case\n  Step Name : indented\nStep name: lower case\n").has_value());
}

TEST(DocReply, ReadsLinesAndValuesByTheirExactPrefixes) {
  // NO_ACTION, an empty STEP and an ASSERT of NONE add no line, but an empty UNEXPLAINED is kept,
  // since it still marks a gap. Blanks around a value's equals sign are trimmed, and a name with
  // nothing after the sign gets an empty value.
  auto t = read_translation(
      "  STEP:  Press Enter  \r\nstep: ignored\nSTEP: NO_ACTION\nSTEP:\nUNEXPLAINED:\nOUT_OF_SCOPE: mail the PDF\n"
      "1. STEP: numbered\nASSERT: NONE\nASSERT:   page shows ${ORDER}\nVALUE: PLANT = 1000\nVALUE: note_1=\n");
  ASSERT_TRUE(t.ok()) << t.error().display();
  EXPECT_EQ(t->lines, (std::vector<DraftLine>{DraftLine::action("Press Enter"), DraftLine::flagged(""),
                                               DraftLine::out_of_scope("mail the PDF"),
                                               DraftLine::assertion("page shows ${ORDER}")}));
  EXPECT_EQ(t->values, (std::vector<BusinessValue>{{"PLANT", "1000"}, {"note_1", ""}}));

  // The four have no equals sign, a name that begins with a digit, no name, and a hyphen in the
  // name. One such line fails the whole reply, although the STEP before it is valid, and the
  // message quotes the text as the model gave it.
  for (const char* bad : {"PLANT", "1PLANT=1000", "=1000", "PL-ANT=1"}) {
    auto r = read_translation(std::string("STEP: x\nVALUE: ") + bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, DocAuthorError::Kind::InvalidValue);
    EXPECT_EQ(r.error().display(), std::string("model produced invalid business-data value `") + bad + "`");
  }
}

TEST(DocValues, OneSortedEntryPerNameQuotedToReadBack) {
  // The repeated PLANT has the same value both times, so it merges into one entry. Quotes keep
  // 0100 a text with its leading zero, and keep the colon in the note from being read as a nested
  // mapping.
  auto text = values_yaml({{"PLANT", "1000"}, {"MATERIAL", "0100"}, {"PLANT", "1000"}, {"NOTE", "a: b"}});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "MATERIAL: '0100'\nNOTE: 'a: b'\nPLANT: '1000'\n");
  // Two different values for one name are refused; neither the first nor the last one wins.
  auto conflict = values_yaml({{"PLANT", "1000"}, {"PLANT", "2000"}});
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().display(), "model produced conflicting values for `PLANT`: `1000` and `2000`");
}

TEST(DocValues, ThePathBesideTheDraft) {
  // The ending .flow.yaml is removed as a whole, otherwise the first case would give
  // orders.flow.values.yaml. An ending that is not YAML, such as .txt, stays in the name.
  const std::pair<const char*, const char*> cases[] = {{"d/orders.flow.yaml", "d/orders.values.yaml"},
                                                       {"orders.yml", "orders.values.yaml"},
                                                       {"orders.yaml", "orders.values.yaml"},
                                                       {"orders", "orders.values.yaml"},
                                                       {"/a/b.txt", "/a/b.txt.values.yaml"}};
  for (const auto& [draft, values] : cases) EXPECT_EQ(default_values_path(Path(draft)).str(), values) << draft;
}

TEST(DocInspect, CountsBlocksAndExpectedTextsWithoutAModel) {
  test::TempDir dir;
  auto counts = inspect_doc(Path(write_pdf(dir, {kTwoSteps})));
  ASSERT_TRUE(counts.ok()) << counts.error().display();
  // The first number counts step blocks, the second those with an expected text; step 1 has none,
  // so it is 1.
  EXPECT_EQ(*counts, (std::pair<size_t, size_t>{2, 1}));

  // This document can be read but holds no step label, which is told apart from a file whose text
  // cannot be extracted, below.
  auto none = inspect_doc(Path(write_pdf(dir, {{"Just a cover page"}}, "cover.pdf")));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "no 'Step Name :' blocks found in the document \u2014 nothing to draft");

  ASSERT_TRUE(atomic_write(dir / "not.pdf", "plain text").ok());
  auto bad = inspect_doc(Path(dir / "not.pdf"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, DocAuthorError::Kind::TextExtraction);
  EXPECT_EQ(bad.error().display(), "failed extracting text from '" + dir / "not.pdf" + "': not a readable PDF document");
  // A missing file is reported with the same wording as an unreadable one, with the system's
  // reason at the end.
  auto missing = inspect_doc(Path(dir / "missing.pdf"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "failed extracting text from '" + dir / "missing.pdf" + "': No such file or directory (os error 2)");
}

TEST(DocDraft, WritesTheDraftAndAPrivateValuesFileAndNeverReplacesThatFile) {
  test::TempDir dir;
  FakeModelServer server;
  // The model is called once per step block, so the replies are queued in the order of the steps.
  server.push(ModelReply::answer("STEP: Go to /orders\nASSERT: NONE"));
  server.push(ModelReply::answer(
      "STEP: Type ${MATERIAL} into the \"Material\" field\nUNEXPLAINED: choose the plant\n"
      "ASSERT: page shows Order saved\nVALUE: MATERIAL=4711\nVALUE: PLANT=1000"));
  // No path for the values is given, so the run has to derive one from the draft's path.
  const DocAuthorOptions options{Path(write_pdf(dir, {kTwoSteps})), "web", "Order entry", Path(dir / "orders.flow.yaml")};
  std::vector<std::pair<size_t, size_t>> progress;
  auto run = author_from_doc_with_progress(options, doc_author_backend(server),
                                           [&](size_t i, size_t n) { progress.emplace_back(i, n); });
  ASSERT_TRUE(run.ok()) << run.error().display();
  // The first number is the zero-based index of the step, the second the total.
  EXPECT_EQ(progress, (std::vector<std::pair<size_t, size_t>>{{0, 2}, {1, 2}}));
  EXPECT_EQ(run->flow_path.str(), dir / "orders.flow.yaml");
  ASSERT_TRUE(run->values_path.has_value());
  EXPECT_EQ(run->values_path->str(), dir / "orders.values.yaml");
  // Step 1 gives one line, as its ASSERT of NONE adds nothing; step 2 gives an action, a flagged
  // line and an assertion.
  EXPECT_EQ(run->lines.size(), 4u);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // An empty Expected is sent as an empty field, while an empty Actual, in the next request, is
  // written out as (none).
  EXPECT_EQ(doc_user_text(requests[0]),
            "Step: Step 1\nDescription: Open the order screen\nExpected: \n"
            "Actual (UAT run notes, context only - do not turn this into the assert): worked fine");
  EXPECT_EQ(doc_user_text(requests[1]),
            "Step: Step 2\nDescription: Enter material 4711 and plant 1000\nExpected: Order is saved\n"
            "Actual (UAT run notes, context only - do not turn this into the assert): (none)");

  // The draft carries the placeholder ${MATERIAL} and not 4711; the number stands in the values
  // file alone.
  EXPECT_EQ(*read_file(dir / "orders.flow.yaml"),
            "# DRAFT generated by `vornstead author-from-doc` from " + dir / "case.pdf" +
                ".\n"
                "# Review every step below before `vornstead record` - a flagged\n"
                "# step (marked TODO) needs the live app to resolve it, and any\n"
                "# assert here is a light translation of the document's own\n"
                "# 'Expected' text, not a guarantee it's phrased the way you'd\n"
                "# want.\n"
                "name: \"Order entry\"\napp: \"web\"\nsteps:\n"
                "  - \"Go to /orders\"\n"
                "  - \"Type ${MATERIAL} into the \\\"Material\\\" field\"\n"
                "  # TODO: unexplained step here \u2014 flagged for the live\n"
                "  # authoring agent to resolve when `vornstead record` runs, not\n"
                "  # dropped silently. Rewrite by hand first if you already know\n"
                "  # what this should be.\n"
                "  - \"resolve the action needed here against the live screen \u2014 a keyboard-only action like "
                "Enter may be the cause. Observed: choose the plant\"\n"
                "  - assert: \"page shows Order saved\"\n");
  // PLANT is written although no step refers to it: each value the model reports is kept.
  EXPECT_EQ(*read_file(dir / "orders.values.yaml"), "MATERIAL: '4711'\nPLANT: '1000'\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "orders.values.yaml").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // the file must be readable and writable by its owner and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Again: the values file stands, so nothing is written, not even the
  // draft, and no model call is spent on it.
  ASSERT_TRUE(atomic_write(dir / "orders.flow.yaml", "edited by hand\n").ok());
  // Replies are queued so that a run that wrongly went on would get answers and show up as a third
  // request, instead of stopping for some other reason.
  server.push(ModelReply::answer("STEP: Go to /orders"));
  server.push(ModelReply::answer("STEP: Go to /x\nVALUE: MATERIAL=9"));
  auto again = author_from_doc_with_progress(options, doc_author_backend(server), {});
  EXPECT_EQ(server.requests().size(), 2u);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, DocAuthorError::Kind::ValuesFileExists);
  EXPECT_EQ(again.error().display(), "a values file already exists at '" + dir / "orders.values.yaml" +
                                         "' \u2014 nothing was written; move it aside (or merge by hand) and draft "
                                         "again");
  EXPECT_EQ(*read_file(dir / "orders.flow.yaml"), "edited by hand\n");
  EXPECT_EQ(*read_file(dir / "orders.values.yaml"), "MATERIAL: '4711'\nPLANT: '1000'\n");
}

TEST(DocDraft, FailuresWriteNothing) {
  test::TempDir dir;
  const std::string pdf = write_pdf(dir, {kTwoSteps});
  const DocAuthorOptions options{Path(pdf), "web", "n", Path(dir / "d.flow.yaml")};
  struct Case {
    const char* what;
    std::vector<std::string> replies;
    DocAuthorError::Kind kind;
    std::string text;
  } cases[] = {
      {"conflicting values", {"STEP: a\nVALUE: PLANT=1000", "STEP: b\nVALUE: PLANT=2000"},
       DocAuthorError::Kind::ConflictingValues, "model produced conflicting values for `PLANT`: `1000` and `2000`"},
      {"nothing to do", {"STEP: NO_ACTION\nASSERT: NONE", "STEP: NO_ACTION\nASSERT: NONE"},
       DocAuthorError::Kind::NoSteps, "no steps were translated from the document's fields \u2014 nothing to draft"},
      {"invalid value", {"STEP: a\nVALUE: PLANT"}, DocAuthorError::Kind::InvalidValue,
       "model produced invalid business-data value `PLANT`"},
  };
  for (const Case& c : cases) {
    FakeModelServer server;
    for (const auto& r : c.replies) server.push(ModelReply::answer(r));
    auto run = author_from_doc_with_progress(options, doc_author_backend(server), {});
    ASSERT_FALSE(run.ok()) << c.what;
    EXPECT_EQ(run.error().kind, c.kind) << c.what;
    EXPECT_EQ(run.error().display(), c.text);
    // Neither file may exist after a failure, so a draft is not left behind without its values.
    // The cases share one directory, so a file left by one would also fail those after it.
    EXPECT_FALSE(read_file(dir / "d.flow.yaml").ok()) << c.what;
    EXPECT_FALSE(read_file(dir / "d.values.yaml").ok()) << c.what;
  }

  // A draft that cannot be written is refused before the first model call.
  const struct {
    std::string out;
    std::string text;
  } targets[] = {
      {dir / "missing/d.flow.yaml", "io error at '" + dir / "missing/d.flow.yaml" +
                                       "': No such file or directory (os error 2)"},
      {pdf + "/d.flow.yaml", "io error at '" + pdf + "/d.flow.yaml': Not a directory (os error 20)"},
      {dir.path(), "io error at '" + dir.path() + "': Is a directory (os error 21)"},
  };
  for (const auto& t : targets) {
    FakeModelServer unused;
    auto run = author_from_doc_with_progress(DocAuthorOptions{Path(pdf), "web", "n", Path(t.out)},
                                             doc_author_backend(unused), {});
    ASSERT_FALSE(run.ok()) << t.out;
    EXPECT_EQ(run.error().display(), t.text);
    EXPECT_EQ(unused.request_count(), 0u) << t.out;
  }

  // A failed model call ends the run with the call's error.
  FakeModelServer failing;
  // The empty body is what puts "no response body" into the message; the status alone describes
  // the failure.
  failing.push(ModelReply::raw(500, ""));
  auto call = author_from_doc_with_progress(options, doc_author_backend(failing), {});
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().kind, DocAuthorError::Kind::Agent);
  EXPECT_EQ(call.error().display(),
            "backend configuration error: model call failed (anthropic): http status 500 (no response body)");

  // Without a backend the document is not even opened.
  const DocAuthorOptions missing{Path(dir / "missing.pdf"), "web", "n", Path(dir / "d.flow.yaml")};
  // The PDF does not exist either, so getting the backend's message and not the one for a missing
  // file shows which check comes first.
  auto none = author_from_doc_with_progress(missing, no_backend(), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(),
            "backend configuration error: no usable model backend configured (run `vornstead config ai` or set "
            "VORNSTEAD_AI_API_KEY / ANTHROPIC_API_KEY / OPENAI_API_KEY)");
}

}  // namespace
}  // namespace vs::model
