// The setup records on the JSON roads: what each reads, what it refuses
// (with the reader's exact text) and how it is written back.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "codec/codec.h"
#include "trace/header.h"
#include "trace/setup.h"

namespace {

using namespace vs::trace;
namespace codec = vs::codec;

// Reads `text` as T on `road` (content parsed once, repeated keys kept) and
// gives "= <compact JSON written back>" or "! <error text>".
template <class T>
std::string on(std::string_view text, const codec::Road& road) {
  // A parse failure gets its own prefix, `syntax`, which no expected text here begins with, so a
  // typo in a test input fails the case and cannot pass for a refusal by the reader.
  auto c = vs::json::parse_content(text);
  if (!c.ok()) return "syntax " + c.error();
  // The error is rendered below for the road it was read on, so both calls must get the same
  // `road`.
  auto r = codec::read<T>(*c, road);
  if (!r.ok()) return "! " + r.error().render(road);
  // Writing the record back checks reader and writer together: defaults show up, absent members
  // vanish and the members come out in declared order whatever order the input had.
  return "= " + codec::to_json(*r);
}

// Fixes the road so that the text is the one argument left. Each record type then yields a plain
// function that fits the `read` member of a case.
template <class T>
std::string line_road(std::string_view text) {
  return on<T>(text, codec::Road::trace_line());
}

// The reader is held as a std::function, which hides the record type, so one fixture and one test
// body serve all the tables below although they mix types, such as a viewport row next to a
// browser row.
struct SetupJsonCase {
  std::function<std::string(std::string_view)> read;
  std::string input;
  std::string expected;
  // GoogleTest finds this by argument-dependent lookup and shows the JSON input as the parameter
  // of a failing case. Without it the struct would be dumped as raw bytes.
  friend void PrintTo(const SetupJsonCase& c, std::ostream* os) { *os << c.input; }
};

// Holds no state of its own. The tables below attach to it under different prefixes, so a failing
// case is named after its group.
class SetupJson : public ::testing::TestWithParam<SetupJsonCase> {};

TEST_P(SetupJson, TraceLineRoad) { EXPECT_EQ(GetParam().read(GetParam().input), GetParam().expected); }

// These are pointers to instantiated functions, so a table row picks its record type just by
// naming one.
const auto mock = line_road<MockRule>;
const auto control = line_road<Control>;
const auto browser = line_road<BrowserSetup>;
const auto viewport = line_road<ViewportSetup>;
// The trailing underscore keeps this name, and `random_` below, apart from the C library functions
// `clock` and `random`, with which a plain name could be ambiguous.
const auto clock_ = line_road<ClockSetup>;
const auto random_ = line_road<RandomSetup>;
const auto session = line_road<SessionSetup>;
const auto cookie = line_road<SessionCookie>;

// Only `url_contains` is required; an absent `status` becomes 200 and is written out. Status is a
// u16: 65535 passes, 65536 and -1 are invalid values, while 200.5 and "200" are invalid types. A
// declared member given twice is refused even if the first was null, but inside the free-form
// `body` the last repeat wins, so k is 2, and its keys come out sorted. An array is read by
// position and may stop early: ["/a",null,404] sets url, no method and the status. A sixth element
// is one too many.
INSTANTIATE_TEST_SUITE_P(
    MockRules, SetupJson,
    ::testing::Values(
        SetupJsonCase{mock, R"({"url_contains":"/api"})", R"(= {"url_contains":"/api","status":200})"},
        SetupJsonCase{mock, R"({"body":{"b":1,"a":2},"status":201,"method":null,"url_contains":"/a"})",
             R"(= {"url_contains":"/a","status":201,"body":{"a":2,"b":1}})"},
        SetupJsonCase{mock, R"({"url_contains":"/a","method":"post","content_type":"text/csv","body":"ok"})",
             R"(= {"url_contains":"/a","method":"post","status":200,"content_type":"text/csv","body":"ok"})"},
        SetupJsonCase{mock, R"({"url_contains":"/a","body":null})", R"(= {"url_contains":"/a","status":200})"},
        SetupJsonCase{mock, R"({"url_contains":"/a","body":{"k":1,"k":2}})", R"(= {"url_contains":"/a","status":200,"body":{"k":2}})"},
        SetupJsonCase{mock, R"({"url_contains":"/a","headers":{}})",
             "! unknown field `headers`, expected one of `url_contains`, `method`, `status`, `content_type`, `body`"},
        SetupJsonCase{mock, R"({"Url_contains":"/a"})",
             "! unknown field `Url_contains`, expected one of `url_contains`, `method`, `status`, `content_type`, `body`"},
        SetupJsonCase{mock, R"({"url_contains":"/a","status":65535})", R"(= {"url_contains":"/a","status":65535})"},
        SetupJsonCase{mock, R"({"url_contains":"/a","status":0})", R"(= {"url_contains":"/a","status":0})"},
        SetupJsonCase{mock, R"({"url_contains":"/a","status":65536})", "! invalid value: integer `65536`, expected u16"},
        SetupJsonCase{mock, R"({"url_contains":"/a","status":-1})", "! invalid value: integer `-1`, expected u16"},
        SetupJsonCase{mock, R"({"url_contains":"/a","status":200.5})", "! invalid type: floating point `200.5`, expected u16"},
        SetupJsonCase{mock, R"({"url_contains":"/a","status":"200"})", "! invalid type: string \"200\", expected u16"},
        SetupJsonCase{mock, R"({"method":"GET","status":200,"content_type":"x","body":1})", "! missing field `url_contains`"},
        SetupJsonCase{mock, R"({"url_contains":"/a","status":1,"status":2})", "! duplicate field `status`"},
        SetupJsonCase{mock, R"({"url_contains":"/a","method":null,"method":"GET"})", "! duplicate field `method`"},
        SetupJsonCase{mock, R"(["/a",null,404])", R"(= {"url_contains":"/a","status":404})"},
        SetupJsonCase{mock, R"([])", "! invalid length 0, expected struct MockRule with 5 elements"},
        SetupJsonCase{mock, R"(["/a",null,200,null,null,1])", "! invalid length 6, expected fewer elements in array"},
        SetupJsonCase{mock, R"("x")", "! invalid type: string \"x\", expected struct MockRule"}));

// Just `id` is required, and an empty string counts as present, so "id":"" is kept and written. A
// null `title` reads as absent and is not written back. By position ["C-1"] is enough because the
// two members after `id` are optional, while an empty array fails on length and not with a missing
// field. A number in place of the record names the struct in its error.
INSTANTIATE_TEST_SUITE_P(
    Controls, SetupJson,
    ::testing::Values(
        SetupJsonCase{control, R"({"id":"C-1"})", R"(= {"id":"C-1"})"},
        SetupJsonCase{control, R"({"description":"d","title":null,"id":""})", R"(= {"id":"","description":"d"})"},
        SetupJsonCase{control, R"({"id":"C-1","owner":"x"})", "! unknown field `owner`, expected one of `id`, `title`, `description`"},
        SetupJsonCase{control, R"({"title":"t"})", "! missing field `id`"},
        SetupJsonCase{control, R"({"id":"a","id":"b"})", "! duplicate field `id`"},
        SetupJsonCase{control, R"(["C-1"])", R"(= {"id":"C-1"})"},
        SetupJsonCase{control, R"(["C-1",null,"d"])", R"(= {"id":"C-1","description":"d"})"},
        SetupJsonCase{control, R"([])", "! invalid length 0, expected struct Control with 3 elements"},
        SetupJsonCase{control, R"(["a","b","c","d"])", "! invalid length 4, expected fewer elements in array"},
        SetupJsonCase{control, R"(5)", "! invalid type: integer `5`, expected struct Control"}));

// All browser members may be left out, but `args` is a list and not an optional, so null is
// refused there and accepted for the other five. Browser, viewport and clock refuse undeclared
// keys; random drops them, which is why `algorithm` may hold nested data. Whole numbers written as
// 1.0 are refused for u32, while an integer scale factor 2 is accepted and written as 2.0. The
// seed stops at 4294967295. Positional viewports need width and height, so [800] fails on length.
// Missing members are reported in declared order: {} names `width`, not `height`.
INSTANTIATE_TEST_SUITE_P(
    Browser, SetupJson,
    ::testing::Values(
        SetupJsonCase{browser, R"({})", "= {}"},
        SetupJsonCase{browser, R"({"args":[]})", "= {}"},
        SetupJsonCase{browser, R"({"args":null})", "! invalid type: null, expected a sequence"},
        SetupJsonCase{browser, R"({"args":["--a",1]})", "! invalid type: integer `1`, expected a string"},
        SetupJsonCase{browser,
             R"({"downloads_dir":"${DL}/x","random":{"seed":7},"clock":{"timezone":"Europe/Berlin","at":"2026-01-15T09:00:00Z"},"args":["--lang=de"],"user_agent":"UA","viewport":{"touch":false,"mobile":true,"device_scale_factor":2,"height":600,"width":800}})",
             R"(= {"viewport":{"width":800,"height":600,"device_scale_factor":2.0,"mobile":true,"touch":false},"user_agent":"UA","args":["--lang=de"],"clock":{"at":"2026-01-15T09:00:00Z","timezone":"Europe/Berlin"},"random":{"seed":7},"downloads_dir":"${DL}/x"})"},
        SetupJsonCase{browser, R"({"headless":true})",
             "! unknown field `headless`, expected one of `viewport`, `user_agent`, `args`, `clock`, `random`, `downloads_dir`"},
        SetupJsonCase{browser, R"({"user_agent":null,"viewport":null,"clock":null,"random":null,"downloads_dir":null})", "= {}"},
        SetupJsonCase{browser, R"({"user_agent":null,"user_agent":"x"})", "! duplicate field `user_agent`"},
        SetupJsonCase{browser, R"({"viewport":null,"viewport":{"width":1,"height":1}})", "! duplicate field `viewport`"},
        SetupJsonCase{browser, R"({"clock":{"at":"x","timezone":null,"timezone":"UTC"}})", "! duplicate field `timezone`"},
        SetupJsonCase{browser, R"([])", "= {}"},
        SetupJsonCase{browser, R"([null,null,["--x"]])", R"(= {"args":["--x"]})"},
        SetupJsonCase{browser, R"([null,null,[],null,null,null,null])", "! invalid length 7, expected fewer elements in array"},
        SetupJsonCase{browser, R"(true)", "! invalid type: boolean `true`, expected struct BrowserSetup"},
        SetupJsonCase{viewport, R"({"width":1})", "! missing field `height`"},
        SetupJsonCase{viewport, R"({})", "! missing field `width`"},
        SetupJsonCase{viewport, R"({"height":2,"width":1})", R"(= {"width":1,"height":2})"},
        SetupJsonCase{viewport, R"({"width":1,"height":2,"depth":3})",
             "! unknown field `depth`, expected one of `width`, `height`, `device_scale_factor`, `mobile`, `touch`"},
        SetupJsonCase{viewport, R"({"width":1,"height":2,"mobile":"true"})", "! invalid type: string \"true\", expected a boolean"},
        SetupJsonCase{viewport, R"({"width":1,"height":2,"mobile":null})", R"(= {"width":1,"height":2})"},
        SetupJsonCase{viewport, R"({"width":1.0,"height":2})", "! invalid type: floating point `1.0`, expected u32"},
        SetupJsonCase{viewport, R"({"width":1,"height":2,"device_scale_factor":1.25})", R"(= {"width":1,"height":2,"device_scale_factor":1.25})"},
        SetupJsonCase{viewport, R"([800,600])", R"(= {"width":800,"height":600})"},
        SetupJsonCase{viewport, R"([800])", "! invalid length 1, expected struct ViewportSetup with 5 elements"},
        SetupJsonCase{clock_, R"({"at":"x","tz":"UTC"})", "! unknown field `tz`, expected `at` or `timezone`"},
        SetupJsonCase{clock_, R"({"timezone":"UTC"})", "! missing field `at`"},
        SetupJsonCase{clock_, R"(["2026-01-15T09:00:00Z"])", R"(= {"at":"2026-01-15T09:00:00Z"})"},
        SetupJsonCase{clock_, R"([])", "! invalid length 0, expected struct ClockSetup with 2 elements"},
        SetupJsonCase{random_, R"({"algorithm":{"x":[1,{"y":null}]},"seed":4294967295})", R"(= {"seed":4294967295})"},
        SetupJsonCase{random_, R"({"algorithm":1})", "! missing field `seed`"},
        SetupJsonCase{random_, R"({"seed":4294967296})", "! invalid value: integer `4294967296`, expected u32"},
        SetupJsonCase{random_, R"({"seed":-1})", "! invalid value: integer `-1`, expected u32"},
        SetupJsonCase{random_, R"({"seed":1.0})", "! invalid type: floating point `1.0`, expected u32"},
        SetupJsonCase{random_, R"({"seed":"1"})", "! invalid type: string \"1\", expected u32"},
        SetupJsonCase{random_, R"([])", "! invalid length 0, expected struct RandomSetup with 1 element"},
        SetupJsonCase{random_, R"([3,4])", "! invalid length 2, expected fewer elements in array"}));

// Session and cookie both drop undeclared keys, here `origin` and `path`, unlike the browser
// record. `cookies` and `local_storage` may be absent or empty, and are then not written, but null
// is refused for both. Keys of `local_storage` are data: a repeat is allowed, the last one wins
// and the output is sorted. A repeated `cookies` is a declared member and is refused. Text such as
// ${SID} passes through unchanged. In [[["n","v","d"]]] the outer array is the session, the next
// its cookie list and the innermost one cookie.
INSTANTIATE_TEST_SUITE_P(
    Session, SetupJson,
    ::testing::Values(
        SetupJsonCase{session, R"({})", "= {}"},
        SetupJsonCase{session, R"({"cookies":[],"local_storage":{}})", "= {}"},
        SetupJsonCase{session, R"({"origin":"x","local_storage":{"b":"${B}","a":"1"},"cookies":[{"path":"/","domain":null,"value":"${SID}","name":"sid"}]})",
             R"(= {"cookies":[{"name":"sid","value":"${SID}"}],"local_storage":{"a":"1","b":"${B}"}})"},
        SetupJsonCase{session, R"({"local_storage":{"k":"1","k":"2"}})", R"(= {"local_storage":{"k":"2"}})"},
        SetupJsonCase{session, R"({"local_storage":{"k":5}})", "! invalid type: integer `5`, expected a string"},
        SetupJsonCase{session, R"({"local_storage":null})", "! invalid type: null, expected a map"},
        SetupJsonCase{session, R"({"cookies":null})", "! invalid type: null, expected a sequence"},
        SetupJsonCase{session, R"({"cookies":[],"cookies":[]})", "! duplicate field `cookies`"},
        SetupJsonCase{session, R"([[["n","v","d"]]])", R"(= {"cookies":[{"name":"n","value":"v","domain":"d"}]})"},
        SetupJsonCase{session, R"([[],{},1])", "! invalid length 3, expected fewer elements in array"},
        SetupJsonCase{cookie, R"({"value":"v"})", "! missing field `name`"},
        SetupJsonCase{cookie, R"({"name":"n"})", "! missing field `value`"},
        SetupJsonCase{cookie, R"({"name":"n","value":"v","domain":null,"domain":"d"})", "! duplicate field `domain`"},
        SetupJsonCase{cookie, R"(["n","v"])", R"(= {"name":"n","value":"v"})"},
        SetupJsonCase{cookie, R"(["n"])", "! invalid length 1, expected struct SessionCookie with 3 elements"},
        SetupJsonCase{cookie, R"("n")", "! invalid type: string \"n\", expected struct SessionCookie"}));

// The generic value of a record keeps every object's keys sorted; the
// compact text keeps declared order.
TEST(SetupValues, KeysSortedInGenericValue) {
  BrowserSetup b;
  // The values go by position: width, height, scale factor, mobile, touch. The empty `touch` must
  // leave no key in either written form, and so must `clock` and `downloads_dir`, which are never
  // set.
  b.viewport = ViewportSetup{800, 600, 2.0, true, std::nullopt};
  b.user_agent = "UA";
  b.args = {"--x"};
  b.random = RandomSetup{1};
  // Sorting reaches nested objects too: the viewport was declared width first, yet its generic
  // value begins with `device_scale_factor`.
  EXPECT_EQ(vs::json::write(codec::to_value(b)),
            R"({"args":["--x"],"random":{"seed":1},"user_agent":"UA","viewport":{"device_scale_factor":2.0,"height":600,"mobile":true,"width":800}})");
  // The same record in declared order, so the two forms differ in key order alone.
  EXPECT_EQ(codec::to_json(b),
            R"({"viewport":{"width":800,"height":600,"device_scale_factor":2.0,"mobile":true},"user_agent":"UA","args":["--x"],"random":{"seed":1}})");

  // `body` is declared last but sorts first, so this record tells the two orders apart clearly.
  MockRule m{"/a", "GET", 404, "text/plain", vs::json::Value("x")};
  EXPECT_EQ(vs::json::write(codec::to_value(m)),
            R"({"body":"x","content_type":"text/plain","method":"GET","status":404,"url_contains":"/a"})");
  Control c{"C-1", "T", "D"};
  EXPECT_EQ(vs::json::write(codec::to_value(c)), R"({"description":"D","id":"C-1","title":"T"})");
  // The cookie's own keys must be sorted inside the array as well: `domain` comes before `name`
  // although it is declared third.
  SessionSetup s{{SessionCookie{"n", "v", "d"}}, {{"k", "v"}}};
  EXPECT_EQ(vs::json::write(codec::to_value(s)),
            R"({"cookies":[{"domain":"d","name":"n","value":"v"}],"local_storage":{"k":"v"}})");
}

// A scale factor that is not finite is written as null and reads back as
// absent.
TEST(SetupValues, NonFiniteScaleFactorBecomesNull) {
  // JSON has no spelling for infinity. The value is still present, so its key is written with
  // null, whereas the two std::nullopt members after it leave no key at all.
  ViewportSetup v{10, 20, std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt};
  std::string text = codec::to_json(v);
  EXPECT_EQ(text, R"({"width":10,"height":20,"device_scale_factor":null})");
  // The round trip loses information here: infinity goes out, null comes in, and null reads as an
  // absent optional. The text is valid input all the same.
  auto back = codec::from_json_text<ViewportSetup>(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_FALSE(back->device_scale_factor);
}

// On the JSON-value road objects arrive sorted and without repeats; errors
// carry no position. On JSON text they do.
TEST(SetupValues, OtherJsonRoads) {
  auto v = vs::json::parse(R"({"url_contains":"/a","zz":1})");
  ASSERT_TRUE(v.ok());
  // This read returns a structured error that still has to be rendered for a road, while the text
  // read further down returns its error as a finished string.
  auto r = codec::from_value<MockRule>(*v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(codec::Road::json_value()),
            "unknown field `zz`, expected one of `url_contains`, `method`, `status`, `content_type`, `body`");

  auto t = codec::from_json_text<BrowserSetup>(R"({"clock":{"at":"x","zone":1}})");
  ASSERT_FALSE(t.ok());
  // Column 25 is the closing quote of "zone" in the input: the key spans columns 20 to 25. The
  // refusal comes as soon as the key is read, before its value is looked at.
  EXPECT_EQ(t.error(), "unknown field `zone`, expected `at` or `timezone` at line 1 column 25");

  auto ok = codec::from_value<Control>(vs::json::parse(R"({"title":"t","id":"C"})").value());
  ASSERT_TRUE(ok.ok());
  // The extra parentheses are needed because the preprocessor would otherwise take the commas
  // inside the braces as separators between macro arguments.
  EXPECT_EQ(*ok, (Control{"C", "t", std::nullopt}));
}

// A list of rules must be neither sorted nor stripped of repeats. The input /b, /a, /b would come
// out changed under either.
TEST(SetupValues, RuleListsKeepOrderAndRepeats) {
  auto r = codec::from_json_text<std::vector<MockRule>>(R"([{"url_contains":"/b"},{"url_contains":"/a"},{"url_contains":"/b"}])");
  ASSERT_TRUE(r.ok()) << r.error();
  // Stops the test on a wrong size, since the lines below index up to element 2.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].url_contains, "/b");
  EXPECT_EQ((*r)[1].url_contains, "/a");
  // Compares whole records, so the status that both got by default has to agree as well.
  EXPECT_EQ((*r)[0], (*r)[2]);
}

}  // namespace
