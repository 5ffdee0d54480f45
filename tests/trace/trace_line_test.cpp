// Parsing single trace lines: header or step, the format check, and the
// texts of every refusal.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "codec/json.h"
#include "trace/describe_header.h"
#include "trace/line_records.h"
#include "trace/trace_line.h"

namespace {

using vs::trace::Header;
using vs::trace::parse_trace_line;
using vs::trace::Step;

// "header <compact line>", "step <compact line>" or "error <text>".
std::string outcome(std::string_view line) {
  // The record is written back as its compact line, so an expected text shows at once which
  // members were kept, which were dropped and which defaults were filled in.
  auto r = parse_trace_line(line);
  if (!r.ok()) return "error " + r.error().text();
  if (auto* h = std::get_if<Header>(&*r)) return "header " + vs::trace::header_line(*h);
  return "step " + vs::trace::step_line(std::get<Step>(*r));
}

// These fragments are bare "key":value members without braces, so they can be joined in different
// orders. They are initialized in the order they stand here and must stay above the constants
// built from them.
const std::string kApp = R"("app":{"name":"web","adapter":"web"})";
const std::string kEnv = R"("env":{"os":"linux","resolution":[1280,720]})";
const std::string kHead =
    R"("format":"vornstead-trace","version":1,"trace_id":"t1","recorded_at":"2026-01-15T09:00:00Z")";
// The members stand in the order header_line writes them, with no optional ones, so the same text
// serves as input and as expected output. Changing it shifts the expected results of nearly all
// header cases.
const std::string kMinimal = "{" + kHead + "," + kApp + "," + kEnv + "}";
// This too is in the writer's own order and form and reads back to itself, which lets it stand on
// both sides of a case.
const std::string kStep =
    R"({"id":"s0001","intent":"press go","action":{"type":"click","params":{}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})";
// Both a header and a step were tried and neither fitted. The text carries no position and no
// member name, so a case expecting it can't tell which rule refused the line; each such case
// therefore changes a single thing in an otherwise valid line.
const std::string kNoMatch = "error invalid trace line: data did not match any variant of untagged enum TraceLine";

// A header with `member` (a JSON "key":value text) added after `env`.
std::string with(const std::string& member) { return "{" + kHead + "," + kApp + "," + kEnv + "," + member + "}"; }
// The minimal header with the text `from` replaced by `to`.
std::string replaced(std::string from, const std::string& to) {
  std::string s = kMinimal;
  // Just the first occurrence is replaced, and the text has to occur in kMinimal. If it doesn't,
  // the check names it and the replace call then throws std::out_of_range, so a case can't
  // silently test the unchanged header.
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// One input line and the text that outcome must give for it. PrintTo is a friend so that
// googletest finds it by argument-dependent lookup and prints the line itself when a case fails.
struct TraceLineCase {
  std::string line;
  std::string expected;
  friend void PrintTo(const TraceLineCase& c, std::ostream* os) { *os << c.line; }
};

// The fixture holds no state; it exists so that the three groups of cases below can share one test
// body.
class TraceLineCases : public ::testing::TestWithParam<TraceLineCase> {};

TEST_P(TraceLineCases, Outcome) { EXPECT_EQ(outcome(GetParam().line), GetParam().expected); }

// Expected texts follow the writer's member order, not the input's. "apps" and "agent" are
// appended after env by with, but are written before it, hence replaced(kEnv, ... + kEnv); "spec"
// goes before app, while session, redaction and mock follow env. Null stands for absence in
// optional members such as spec, but is refused for apps, mock and redaction. An empty apps object
// is not written back. Numbers are normalized: dpi_scale 2 comes out as 2.0, and a mock without a
// status gets 200. The version 4294967296 is 2^32, one more than 32 unsigned bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Headers, TraceLineCases,
    ::testing::Values(
        TraceLineCase{kMinimal, "header " + kMinimal},
        // Keys in any order; an undeclared key is dropped.
        TraceLineCase{"{" + kEnv + R"(,"comment":"x",)" + kApp + "," + kHead + "}", "header " + kMinimal},
        // The format check: tag and version are tested together.
        TraceLineCase{replaced(R"("version":1)", R"("version":2)"),
             "error unsupported trace format 'vornstead-trace' version 2"},
        TraceLineCase{replaced("\"vornstead-trace\"", "\"Vornstead-Trace\""),
             "error unsupported trace format 'Vornstead-Trace' version 1"},
        TraceLineCase{replaced("\"vornstead-trace\"", "\"\""), "error unsupported trace format '' version 1"},
        TraceLineCase{replaced("\"vornstead-trace\",\"version\":1", "\"other\",\"version\":7"),
             "error unsupported trace format 'other' version 7"},
        // A required member missing or of the wrong kind: the header reading
        // fails, and the reason is never named.
        TraceLineCase{"{" + kHead + "," + kApp + "}", kNoMatch},
        TraceLineCase{replaced(R"("version":1)", R"("version":"1")"), kNoMatch},
        TraceLineCase{replaced(R"("version":1)", R"("version":1.0)"), kNoMatch},
        TraceLineCase{replaced(R"("version":1)", R"("version":-1)"), kNoMatch},
        TraceLineCase{replaced(R"("version":1)", R"("version":4294967296)"), kNoMatch},
        TraceLineCase{replaced(R"("trace_id":"t1")", R"("trace_id":"t1","trace_id":"t2")"), kNoMatch},
        // Optional members.
        TraceLineCase{with(R"("spec":null,"agent":null,"recording":null,"session":null,"browser":null,"control":null)"),
             "header " + kMinimal},
        TraceLineCase{with(R"("apps":null)"), kNoMatch},
        TraceLineCase{with(R"("mock":null)"), kNoMatch},
        TraceLineCase{with(R"("redaction":null)"), kNoMatch},
        TraceLineCase{with(R"("apps":{})"), "header " + kMinimal},
        TraceLineCase{with(R"("apps":{"b":{"name":"api","adapter":"api"},"a":{"name":"web","adapter":"web","url":"http://x"}})"),
             "header " + replaced(kEnv, R"("apps":{"a":{"name":"web","adapter":"web","url":"http://x"},"b":{"name":"api","adapter":"api"}},)" + kEnv)},
        // The later of two surfaces with one name wins.
        TraceLineCase{with(R"("apps":{"a":{"name":"web","adapter":"web"},"a":{"name":"api","adapter":"api"}})"),
             "header " + replaced(kEnv, R"("apps":{"a":{"name":"api","adapter":"api"}},)" + kEnv)},
        // Resolution is a pair.
        TraceLineCase{replaced("[1280,720]", "[1280]"), kNoMatch},
        TraceLineCase{replaced("[1280,720]", "[1280,720,1]"), kNoMatch},
        TraceLineCase{replaced("[1280,720]", R"({"width":1280})"), kNoMatch},
        TraceLineCase{replaced(R"("resolution":[1280,720])", R"("resolution":[1280,720],"dpi_scale":2,"locale":null)"),
             "header " + replaced(R"("resolution":[1280,720])", R"("resolution":[1280,720],"dpi_scale":2.0)")},
        // Adapter spellings are exact; the one-key object form reads.
        TraceLineCase{replaced(R"("adapter":"web")", R"("adapter":"Web")"), kNoMatch},
        TraceLineCase{replaced(R"("adapter":"web")", R"("adapter":"sap_com")"), kNoMatch},
        TraceLineCase{replaced(R"("adapter":"web")", R"("adapter":"sap-com")"), "header " + replaced(R"("adapter":"web")", R"("adapter":"sap-com")")},
        TraceLineCase{replaced(R"("adapter":"web")", R"("adapter":{"web":null})"), "header " + kMinimal},
        TraceLineCase{replaced(R"("name":"web","adapter":"web")", R"("adapter":"web")"), kNoMatch},
        // AppInfo ignores undeclared keys; its browser block refuses them.
        TraceLineCase{replaced(R"("adapter":"web")", R"("adapter":"web","title":"x")"), "header " + kMinimal},
        TraceLineCase{replaced(R"("adapter":"web")", R"("adapter":"web","browser":{"headless":true})"), kNoMatch},
        // Window geometry.
        TraceLineCase{replaced(R"("adapter":"web")", R"("adapter":"web","geometry":{"y":-5,"x":-100,"height":600,"width":800})"),
             "header " + replaced(R"("adapter":"web")", R"("adapter":"web","geometry":{"width":800,"height":600,"x":-100,"y":-5})")},
        TraceLineCase{replaced(R"("adapter":"web")", R"("adapter":"web","geometry":{"width":-1,"height":600,"x":0,"y":0})"), kNoMatch},
        TraceLineCase{replaced(R"("adapter":"web")", R"("adapter":"web","geometry":{"width":1,"height":600,"x":0})"), kNoMatch},
        // Agent backend names.
        TraceLineCase{with(R"("agent":{"backend":"openai-compatible","model":"m"})"),
             "header " + replaced(kEnv, R"("agent":{"backend":"openai-compatible","model":"m"},)" + kEnv)},
        TraceLineCase{with(R"("agent":{"backend":"openai"})"), kNoMatch},
        // Spec and recording references.
        TraceLineCase{with(R"("spec":{"name":"checkout"})"),
             "header " + replaced(kApp, R"("spec":{"name":"checkout"},)" + kApp)},
        TraceLineCase{with(R"("recording":{"format":"filmstrip/1"})"), kNoMatch},
        // Setup blocks: mock, browser and control refuse undeclared keys,
        // session does not.
        TraceLineCase{with(R"("mock":[{"url_contains":"/api","headers":{}}])"), kNoMatch},
        TraceLineCase{with(R"("browser":{"headless":true})"), kNoMatch},
        TraceLineCase{with(R"("control":{"id":"C-1","owner":"x"})"), kNoMatch},
        TraceLineCase{with(R"("session":{"origin":"x","cookies":[{"name":"sid","value":"${SID}","path":"/"}]})"),
             "header " + with(R"("session":{"cookies":[{"name":"sid","value":"${SID}"}]})")},
        TraceLineCase{with(R"("mock":[{"url_contains":"/api"}],"redaction":[{"target":"#pw","mode":"blur"},null])"),
             "header " + with(R"("redaction":[{"mode":"blur","target":"#pw"},null],"mock":[{"url_contains":"/api","status":200}])")},
        // A header's keys win over a step's.
        TraceLineCase{R"({"id":"s0001","intent":"x","action":{"type":"click","params":{}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{},)" +
                 kHead + "," + kApp + "," + kEnv + "}",
             "header " + kMinimal},
        // The array form: at least the first nine members.
        TraceLineCase{R"(["vornstead-trace",1,"t1","2026-01-15T09:00:00Z",null,{"name":"web","adapter":"web"},{},null,{"os":"linux","resolution":[1280,720]}])",
             "header " + kMinimal},
        TraceLineCase{R"(["vornstead-trace",1,"t1","2026-01-15T09:00:00Z",null,{"name":"web","adapter":"web"},{},null])", kNoMatch}));

// substr(1) drops the opening brace, so that the step's members can follow the two header keys.
// With format and version but no trace_id the header reading fails; the step reading then
// succeeds, ignores the two keys it doesn't know, and writes the plain step back. The last case
// has neither a full header nor the members a step requires, such as its action, so both readings
// fail.
INSTANTIATE_TEST_SUITE_P(
    Steps, TraceLineCases,
    ::testing::Values(TraceLineCase{kStep, "step " + kStep},
                      // A failed header that is a valid step is a step.
                      TraceLineCase{R"({"format":"vornstead-trace","version":1,)" + kStep.substr(1),
                           "step " + kStep},
                      TraceLineCase{R"({"id":"s0001","intent":"x"})", kNoMatch}));

// Columns count from 1, so an "x" straight after the record is at size + 1, while in " {}" the
// blank is skipped and the brace at size + 2 is reported. At the end of input the column is the
// number of characters read: 0 for an empty line, 3 for three blanks. In the nested case 128 open
// brackets are accepted and the 129th is refused. The order of the checks shows too: version 2
// followed by "x" reports the trailing character, not the version, and a value that is no record
// reports the failed match, not the junk after it.
INSTANTIATE_TEST_SUITE_P(
    Framing, TraceLineCases,
    ::testing::Values(
        // White space around the value is fine.
        TraceLineCase{" \t" + kMinimal + " \t\r", "header " + kMinimal},
        // Characters after a record are refused, with their position.
        TraceLineCase{kMinimal + "x", "error invalid trace line: trailing characters at line 1 column " +
                                 std::to_string(kMinimal.size() + 1)},
        TraceLineCase{kMinimal + " {}", "error invalid trace line: trailing characters at line 1 column " +
                                   std::to_string(kMinimal.size() + 2)},
        TraceLineCase{kStep + "]", "error invalid trace line: trailing characters at line 1 column " +
                              std::to_string(kStep.size() + 1)},
        // ... and they are tested after the format check's record reading
        // but before the format check itself.
        TraceLineCase{replaced(R"("version":1)", R"("version":2)") + "x",
             "error invalid trace line: trailing characters at line 1 column " + std::to_string(kMinimal.size() + 1)},
        // A value that is no record: the no-match text, whatever follows.
        TraceLineCase{R"({"x":1} junk)", kNoMatch},
        TraceLineCase{"42", kNoMatch},
        // Syntax errors carry the reader's message and position.
        TraceLineCase{"", "error invalid trace line: EOF while parsing a value at line 1 column 0"},
        TraceLineCase{"   ", "error invalid trace line: EOF while parsing a value at line 1 column 3"},
        TraceLineCase{R"({"format":)", "error invalid trace line: EOF while parsing a value at line 1 column 10"},
        TraceLineCase{"{\"a\":1,}", "error invalid trace line: trailing comma at line 1 column 8"},
        TraceLineCase{std::string(200, '[') + std::string(200, ']'),
             "error invalid trace line: recursion limit exceeded at line 1 column 129"}));

// The texts are checked on errors built directly, without parsing, so a failure here points to the
// wording and not to the reader.
TEST(TraceError, Texts) {
  EXPECT_EQ(vs::trace::TraceError::json("x at line 1 column 2").text(), "invalid trace line: x at line 1 column 2");
  EXPECT_EQ(vs::trace::TraceError::unsupported("vornstead-trace", 2).text(),
            "unsupported trace format 'vornstead-trace' version 2");
}

// Besides its text, the error keeps the tag and version as separate values for callers to use.
// Both differ from the supported pair, "vornstead-trace" and 1, to show that they are the line's
// own values.
TEST(TraceLine, UnsupportedCarriesTheHeadersValues) {
  auto r = parse_trace_line(replaced("\"vornstead-trace\",\"version\":1", "\"vt\",\"version\":3"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, vs::trace::TraceError::Kind::Unsupported);
  EXPECT_EQ(r.error().format, "vt");
  EXPECT_EQ(r.error().version, 3u);
}

// The cases above see a header just through its written line. Here the parsed fields are read
// directly, which tells a value stored by the reader from one that the writer might add.
TEST(TraceLine, HeaderFieldsAreRead) {
  auto r = parse_trace_line(with(
      R"("apps":{"shop":{"name":"web","adapter":"web","url":"https://${HOST}/"}},"mock":[{"url_contains":"/a","body":{"b":1,"a":[true]}}],"control":{"id":"C-7","title":"T"})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& h = std::get<Header>(*r);
  EXPECT_EQ(h.trace_id, "t1");
  EXPECT_EQ(h.env.resolution, (std::pair<uint32_t, uint32_t>{1280, 720}));
  ASSERT_EQ(h.apps.count("shop"), 1u);
  // The reference stays in the URL as plain text; parsing doesn't resolve it.
  EXPECT_EQ(h.apps.at("shop").url, "https://${HOST}/");
  ASSERT_EQ(h.mock.size(), 1u);
  // The input gives no status, so 200 is a default already present in the parsed record.
  EXPECT_EQ(h.mock[0].status, 200);
  // The body was given with "b" first and is written with "a" first: a generic value writes its
  // keys in sorted order, not in the order of the line.
  EXPECT_EQ(vs::json::write(*h.mock[0].body), R"({"a":[true],"b":1})");
  ASSERT_TRUE(h.control);
  EXPECT_EQ(h.control->title, "T");
  // A missing optional member is an empty optional, not an empty string.
  EXPECT_FALSE(h.control->description);
}

}  // namespace

// ------------------------------------------------------------------ the fast road

namespace {

namespace codec = vs::codec;
namespace json = vs::json;

// The reading by its definition: one parse into content, a header tried
// before a step, trailing characters looked at after a successful read.
std::string by_content(std::string_view line) {
  // The prefix parse stops after the first complete value and reports in used how far it got. Text
  // after that value is no error yet, which lets a failed match be reported ahead of trailing
  // characters.
  size_t used = 0;
  auto content = json::parse_content_prefix(line, &used);
  // A syntax error ends the reading here, before a record type is tried.
  if (!content.ok()) return "error invalid trace line: " + content.error();
  const auto road = codec::Road::trace_line();
  auto parsed = codec::read_untagged<vs::trace::TraceLine>("TraceLine", *content, road);
  if (!parsed.ok()) return "error invalid trace line: " + parsed.error().render(road);
  // This has to come after the record reading and before the format check, the order that the
  // framing cases fix: a valid header with a wrong version and junk behind it reports the junk.
  if (auto trailing = json::trailing_error(line, used)) return "error invalid trace line: " + *trailing;
  if (auto* h = std::get_if<Header>(&*parsed)) {
    // The tag and version are left out of this text, so results compared with it must be shortened
    // in the same way.
    if (h->format != "vornstead-trace" || h->version != 1) return "error unsupported";
    return "header " + vs::trace::header_line(*h);
  }
  return "step " + vs::trace::step_line(std::get<Step>(*parsed));
}

// Runs the overload that fills a header and a step owned by the caller and returns which of the
// two it read. Both start out fresh for each line, so nothing from an earlier line can leak into
// the result. The unsupported error is cut to the short form by_content uses, while other errors
// keep their full text.
std::string by_both_calls(std::string_view line) {
  Header h;
  Step s{};
  auto kind = parse_trace_line(line, h, s);
  if (!kind.ok()) return kind.error().kind == vs::trace::TraceError::Kind::Unsupported ? "error unsupported"
                                                                                      : "error " + kind.error().text();
  // The returned kind decides which object is written; the other one is not looked at.
  if (*kind == vs::trace::LineKind::Header) return "header " + vs::trace::header_line(h);
  return "step " + vs::trace::step_line(s);
}

// Step lines are read straight from the text when they can be; whatever
// the line, the outcome is the one the content reading gives.
TEST(TraceLineFastRoad, AgreesWithTheContentReading) {
  // A valid action and the remaining required members of a step, so that a case below needs to
  // spell out just the member it varies.
  const std::string go = R"("action":{"type":"click","params":{}})";
  const std::string rest = R"("selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{})";
  // Adds nothing but the braces. Callers place the commas themselves, and base therefore ends with
  // one; this also allows a deliberately misplaced comma, as in the case that ends with one.
  auto step = [&](const std::string& members) { return "{" + members + "}"; };
  const std::string base = R"("id":"s1","intent":"go",)";
  const std::vector<std::string> lines = {
      kStep,
      "  " + kStep + " \t",
      kStep + " x",
      kStep + kStep,
      // Every member kind, tags as text and as index, collected extras.
      R"({"id":"s0002","intent":"type \"a\"\té\u00e9\ud83d\ude00","surface":"erp","action":{"type":"type_text","params":{"text":"x","submit":true,"zz":[1,-2,3.5,-0,1e-400,18446744073709551616,null,{"b":1,"a":{"c":[]}}]}},"selectors":[{"tier":"a11y","provenance":"sap-com","confidence":1,"payload":{"name":"N","name":"M"}},{"tier":"native_id","provenance":"web","payload":{}}],"sync":{"pre":[{"kind":"element_exists","timeout_ms":5000,"selector_ref":0},{"kind":4,"timeout_ms":1}],"post":[{"timeout_ms":9,"kind":"window_title","equals":"T"}]},"artifacts":{"pre_screenshot":"a.png","post_screenshot":null,"recording":{"start_ms":1,"end_ms":2}},"guards":[{"id":"g1","condition":"c","expect":null}],"repeat":{"id":"r","pass":1,"max":3,"condition":"c","expect":{"x":true}},"observed":{"fingerprint":{"kind":"k","name":null}},"unknown":{"deep":[[[]]]}})",
      step(base + R"("action":{"type":"press_key","params":{"key":"a","modifiers":["ctrl",{"shift":null}]}},)" + rest),
      step(base + R"("action":{"type":"assert","params":{"kind":"ocr_text","text":"T","match":"regex","region":[1,2,3,4]}},)" + rest),
      step(base + R"("action":{"params":{"key":"a","modifiers":[{"shift":{}}]},"type":"press_key"},)" + rest),
      step(base + R"("action":{"type":"upload","params":{"path":"p","extra":1}},"note":1,)" + rest),
      step(base + R"("action":{"type":"agent_run","params":{"steps":[],"cassette":null}},)" + rest),
      step(base + R"("action":["click",{}],)" + rest),
      // Payloads read straight from the text by the kind's type: a tag after
      // the members, an unknown member where none is allowed, wrong types.
      step(base + R"("action":{"type":"assert","params":{"text":"T","kind":"ocr_text"}},)" + rest),
      step(base + R"("action":{"type":"assert","params":{"kind":"element_state","expect":{"a":1},"selector_ref":2}},)" + rest),
      step(base + R"("action":{"type":"agent_run","params":{"steps":[],"cassette":null,"x":1}},)" + rest),
      step(base + R"("action":{"type":"type_text","params":null},)" + rest),
      step(base + R"("action":{"type":"type_text","params":{"text":1}},)" + rest),
      step(base + R"("action":{"type":"hover","params":[]},)" + rest),
      step(base + R"("action":{"type":"wait","params":{"ms":250,"ms":500}},)" + rest),
      step(R"("id":"s1","intent":"go","id":"s2",)" + go + "," + rest),
      step(R"("id":"s1","intent":"go",)" + go + "," + go + "," + rest),
      step(R"("id":"s1","intent":"go","action":{"type":"click","type":"click","params":{}},)" + rest),
      step(R"("id":"s1","intent":"go","action":{"type":"click","params":{},"params":{}},)" + rest),
      step(R"("id":"s1","intent":"go",)" + go + R"(,"selectors":[],"sync":{"pre":[{"kind":"visual_stable","kind":"visual_stable","timeout_ms":1}],"post":[]},"artifacts":{})"),
      step(R"("id":"s1","intent":"go",)" + go + R"(,"selectors":[],"sync":{"pre":[{"kind":5,"timeout_ms":1}],"post":[]},"artifacts":{})"),
      step(R"("id":"s1","intent":"go",)" + go + R"(,"selectors":[],"sync":{"pre":[{"timeout_ms":1.0,"kind":"visual_stable"}],"post":[]},"artifacts":{})"),
      step(R"("id":"s1","intent":"go",)" + go + R"(,"selectors":[{"tier":"a11y","provenance":"web","payload":null}],"sync":{"pre":[],"post":[]},"artifacts":{})"),
      step(R"("id":"s1","intent":"go",)" + go + R"(,"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{},"repeat":{"id":"r","pass":-1,"max":3,"condition":"c","expect":1})"),
      step(R"("id":"s1","intent":"go",)" + go + R"(,"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{},"repeat":{"id":"r","pass":4294967296,"max":3,"condition":"c","expect":1})"),
      step(R"("id":"s1","intent":"go",)" + go + R"(,"selectors":[],"sync":{"pre":[],"post":[]})"),
      step(R"("id":"s1","intent":"go",)" + go + R"(,"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{},)"),
      step(R"("id":"s1","intent":"go",)" + go + R"(,"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{},"x":01)"),
      step(R"("id":"s1","intent":"go",)" + go + R"(,"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{},"x":1e400)"),
      step(R"("id":"s1","intent":"go",)" + go + R"(,"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{},"x":"\ud800")"),
      step(R"("id":"s1","intent":"go",)" + go + R"(,"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{},"x":")" + std::string("\xff") + "\"") ,
      step(R"("i\u0064":"s1","intent":"go",)" + go + "," + rest),
      step(R"("id":"s1","intent":"go",)" + go + "," + rest + R"(,"x":)" + std::string(130, '[') + std::string(130, ']')),
      step(R"("id":"s1","intent":"go",)" + go + "," + rest + R"(,"x":)" + std::string(100, '[') + std::string(100, ']')),
      // A step that names every key a header needs, and headers.
      step(R"("id":"s1","intent":"x",)" + go + "," + rest + "," + kHead + "," + kApp + "," + kEnv),
      step(R"("id":"s1","intent":"x",)" + go + "," + rest + "," + kHead + "," + kApp),
      kMinimal,
      with(R"("id":"s1","intent":"x")"),
      "[" + kStep + "]",
      "",
      "null",
  };
  for (const auto& line : lines) {
    // The definition's result is worked out once, and both entry points are held against it: the
    // call returning a variant through outcome, and the call filling objects through
    // by_both_calls. EXPECT keeps the loop going, so one run lists all the lines that disagree.
    const std::string expected = by_content(line);
    std::string got = outcome(line);
    // outcome gives the full message with tag and version, which by_content doesn't produce, so it
    // is cut down before comparing. Other errors are compared in full, positions included.
    if (got.starts_with("error unsupported trace format")) got = "error unsupported";
    EXPECT_EQ(got, expected) << line;
    EXPECT_EQ(by_both_calls(line), expected) << line;
  }
}

// The text of a record's generic value, written straight from the record,
// is the text the generic value writes.
TEST(TraceLineFastRoad, ValueJsonIsTheGenericValuesText) {
  // Each line has to parse, as there is no text to compare for a refused one. Undeclared params
  // such as "zz", and keys out of alphabetical order at several depths, are there to make the two
  // writers differ if one of them orders or drops members differently. The last line is a header,
  // so both branches of the loop are used.
  const std::vector<std::string> lines = {
      kStep,
      R"({"id":"s2","intent":"t","surface":"s","action":{"type":"type_text","params":{"text":"x","zz":{"b":[1.5,null],"a":-1},"submit":false}},"selectors":[{"tier":"structural","provenance":"web","confidence":0.5,"payload":{"z":1,"kind":"cell"}}],"sync":{"pre":[{"kind":"ocr_text_present","timeout_ms":3,"text":"T","region":[1,2,3,4]}],"post":[]},"artifacts":{"recording":{"start_ms":1,"end_ms":2}},"guards":[{"id":"g","condition":"c","expect":{"v":true},"selectors":[{"tier":"a11y","provenance":"web","payload":{}}]}],"repeat":{"id":"r","pass":1,"max":2,"condition":"c","expect":null},"observed":{"fingerprint":{"title":"T"}}})",
      R"({"id":"s3","intent":"a","action":{"type":"assert","params":{"kind":"api","request":{"method":"GET","url":"u","headers":{"b":"1","a":"2"}},"status":200,"expect":{"k":[]}}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})",
      R"({"id":"s4","intent":"k","action":{"type":"press_key","params":{"key":"a","modifiers":["mod"],"note":"n"}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})",
      with(R"("mock":[{"url_contains":"/api"}],"redaction":[{"target":"#pw","mode":"blur"}],"apps":{"b":{"name":"b","adapter":"web"},"a":{"name":"a","adapter":"uia"}})"),
  };
  for (const auto& line : lines) {
    auto r = parse_trace_line(line);
    // A refused line stops the test here, since the record is used without a further check below.
    ASSERT_TRUE(r.ok()) << line << "\n" << r.error().text();
    // append_value_json adds to the string it is given, so it has to start out empty for each
    // line.
    std::string direct;
    std::string generic;
    if (auto* h = std::get_if<Header>(&*r)) {
      vs::trace::append_value_json(direct, *h);
      // The reference text takes the longer way: a generic value is built from the record and then
      // written. Its keys come out sorted, unlike those of header_line, which begins with format
      // and version, so the two writers are not interchangeable.
      generic = json::write(vs::trace::header_value(*h));
    } else {
      vs::trace::append_value_json(direct, std::get<Step>(*r));
      generic = json::write(vs::trace::step_value(std::get<Step>(*r)));
    }
    // For the texts to agree, the direct writer must put declared fields and extras into one
    // common key order, at each level of nesting.
    EXPECT_EQ(direct, generic) << line;
  }
  // An extra that shares a declared field's name is written once, with the
  // extra's value, as in the generic value.
  Step s{};
  // The params are built by hand to put one name in two places: "text" is both the declared field
  // and an extra. The extra "a" sorts before the declared names, so it also shows that extras are
  // merged in by key and not appended after the fields.
  vs::trace::TypeTextParams p;
  p.text = "declared";
  p.extra["text"] = json::Value("extra");
  p.extra["a"] = json::Value(1);
  s.action = vs::trace::Action::type_text(p);
  std::string direct;
  vs::trace::append_value_json(direct, s);
  // Writing "text" twice, or with the value "declared", would make the texts differ, because an
  // object in the generic value holds one entry per key and here that entry is "extra".
  EXPECT_EQ(direct, json::write(vs::trace::step_value(s)));
}

}  // namespace
