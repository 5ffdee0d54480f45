// The typed views of the open parameter objects: what each view reads from a
// stored object (missing and wrongly typed members included), what it writes
// into one, and trace lines that stay byte for byte what they were.
#include "trace/params.h"

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "roads.h"

namespace vs::trace_test {
namespace {

using trace::Action;
using Kind = trace::Action::Kind;

// The view of `kind` read from `params`, written back alone as compact JSON
// (what the view holds), or "error: " and the refusal.
template <Kind K>
std::string view_text(const json::Object& params) {
  // The kind selects its view struct at compile time through ParamsOf, so a kind without a mapping
  // does not compile here.
  auto v = trace::read_params<typename trace::ParamsOf<K>::type>(params);
  if (!v.ok()) return "error: " + v.error();
  // The view is written into a fresh object, so members it did not take up vanish from the text.
  // That makes an ignored value visible as a missing key.
  return json::write(json::Value(trace::params_object(*v)));
}

// Turns a runtime kind into the matching template instance, which lets the cases sit in one table.
// Text that does not parse, or is not an object, returns a marker string that matches no expected
// view. A kind with a new view needs its own case here, or it ends in "no view".
std::string view_text(Kind kind, std::string_view params_json) {
  auto parsed = json::parse(params_json);
  if (!parsed.ok() || !parsed->is_object()) return "not an object";
  const json::Object& o = parsed->as_object();
  switch (kind) {
    case Kind::Launch: return view_text<Kind::Launch>(o);
    case Kind::Click: return view_text<Kind::Click>(o);
    case Kind::DoubleClick: return view_text<Kind::DoubleClick>(o);
    case Kind::RightClick: return view_text<Kind::RightClick>(o);
    case Kind::Hover: return view_text<Kind::Hover>(o);
    case Kind::Drag: return view_text<Kind::Drag>(o);
    case Kind::Scroll: return view_text<Kind::Scroll>(o);
    case Kind::Capture: return view_text<Kind::Capture>(o);
    case Kind::CaptureDownload: return view_text<Kind::CaptureDownload>(o);
    case Kind::SetChecked: return view_text<Kind::SetChecked>(o);
    default: return "no view";
  }
}

// Apart from dialogs, a member of the wrong type counts as missing and does not refuse the view.
// For example, a launch with reload "yes" and url 42 reads as an empty view.
TEST(ParamsView, MissingAndWronglyTypedMembers) {
  struct ViewCase {
    Kind kind;
    const char* params;
    const char* view;  // the view written back alone
  };
  // Flags that are false are omitted, but checked is always written and defaults to true.
  // Percentages are floating point, so 10 comes back as 10.0, and no range is enforced: -3 is
  // kept. Pixel offsets must be whole and not negative: 4294967296, one past the 32-bit range, is
  // kept, while 1.5 and -3 are dropped. A double click has no position, so its x_pct disappears.
  const ViewCase cases[] = {
      {Kind::Launch, R"({"url":"/orders","reload":true})", R"({"reload":true,"url":"/orders"})"},
      {Kind::Launch, R"({"reload":"yes","url":42})", "{}"},
      {Kind::Launch, R"({"reload":false,"url":null})", "{}"},
      {Kind::Click, R"({"x_pct":10,"y_pct":90.5})", R"({"x_pct":10.0,"y_pct":90.5})"},
      {Kind::Click, R"({"x_pct":-3,"y_pct":"5"})", R"({"x_pct":-3.0})"},
      {Kind::Click, R"({"x_pct":null,"note":1})", "{}"},
      {Kind::Click, R"({"dialog":{"disposition":"dismiss"}})",
       R"({"dialog":{"disposition":"dismiss","match":"contains"}})"},
      // A declared dialog that does not read refuses the view, null included.
      {Kind::Click, R"({"x_pct":1,"y_pct":2,"dialog":"accept"})",
       R"(error: invalid type: string "accept", expected struct Dialog)"},
      {Kind::Hover, R"({"dialog":null})", "error: invalid type: null, expected struct Dialog"},
      {Kind::RightClick, R"({"dialog":{"disposition":"accept","note":1}})",
       "error: unknown field `note`, expected one of `disposition`, `message`, `match`, `reply`"},
      {Kind::DoubleClick, R"({"x_pct":1})", "{}"},
      {Kind::Drag, R"({"onto":[{"tier":"native_id","provenance":"web","payload":{"css":"#lane"}}]})",
       R"({"onto":[{"payload":{"css":"#lane"},"provenance":"web","tier":"native_id"}]})"},
      // Not a ladder, or one rung that does not read: an empty ladder.
      {Kind::Drag, R"({"onto":[{"tier":"bogus"}]})", R"({"onto":[]})"},
      {Kind::Drag, R"({"onto":{"tier":"a11y"}})", R"({"onto":[]})"},
      {Kind::Drag, "{}", R"({"onto":[]})"},
      {Kind::Scroll, R"({"into_view":true,"to":"top"})", R"({"into_view":true,"to":"top"})"},
      {Kind::Scroll, R"({"to_px":4294967296,"to":"bottom"})", R"({"to":"bottom","to_px":4294967296})"},
      {Kind::Scroll, R"({"to":"middle","into_view":"yes","to_px":1.5})", "{}"},
      {Kind::Scroll, R"({"to_px":-3,"to":{"top":null}})", "{}"},
      {Kind::Scroll, R"({"to":"Top"})", "{}"},
      {Kind::Capture, R"({"name":"total","count":true})", R"({"count":true,"name":"total"})"},
      {Kind::Capture, R"({"name":5,"count":1})", "{}"},
      {Kind::CaptureDownload, R"({"name":"f","timeout_ms":250})", R"({"name":"f","timeout_ms":250})"},
      {Kind::CaptureDownload, R"({"name":7,"timeout_ms":-5})", "{}"},
      {Kind::CaptureDownload, R"({"timeout_ms":2.5})", "{}"},
      {Kind::SetChecked, R"({"checked":false})", R"({"checked":false})"},
      {Kind::SetChecked, R"({"checked":"no"})", R"({"checked":true})"},
      {Kind::SetChecked, "{}", R"({"checked":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(view_text(c.kind, c.params), c.view) << trace::kind_name(c.kind) << " " << c.params;
  }
}

TEST(ParamsView, TypeTextOptionsFromExtra) {
  // The optional list separates an absent values member from an empty one; replace is true only
  // for a real JSON true.
  struct OptionsCase {
    const char* extra;
    std::optional<std::vector<std::string>> values;
    bool replace;
  };
  // Within an array, elements that are not strings are skipped one by one: "a", 1, null, "b",
  // ["c"] leaves "a" and "b". An empty array stays an empty list, while a bare string in place of
  // the array counts as no list at all.
  const OptionsCase cases[] = {
      {R"({"values":["a",1,null,"b",["c"]],"replace":true})", std::vector<std::string>{"a", "b"}, true},
      {R"({"values":[],"replace":"yes"})", std::vector<std::string>{}, false},
      {R"({"values":"a","replace":1})", std::nullopt, false},
      {"{}", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto extra = json::parse(c.extra);
    ASSERT_TRUE(extra.ok() && extra->is_object()) << c.extra;
    // The options are read from the extra members beside the typed text, so the text given here
    // plays no part in the result.
    const trace::TypeTextOptions o = trace::type_text_options({"typed", std::nullopt, extra->as_object()});
    // Only the texts are compared, and the optional is carried over so that a missing list does
    // not pass for an empty one.
    EXPECT_EQ(o.values ? std::optional(o.values->texts) : std::nullopt, c.values) << c.extra;
    EXPECT_EQ(o.replace, c.replace) << c.extra;
  }
}

// Reading an expectation has no failure path: a string or null in place of the object gives an
// empty view, as the last two cases show.
TEST(ParamsView, ElementExpectation) {
  struct ExpectCase {
    const char* expect;
    const char* view;  // the view written back alone
  };
  // Counts must be written as integers, so 2.0 is treated as absent although its value is whole.
  // An offset may have either form and keeps it: -2 stays an integer and 2.5 a fraction, while the
  // string "2" is dropped and the capture name beside it remains.
  const ExpectCase cases[] = {
      {R"({"value_equals":"Paid","timeout_ms":2500,"negate":true,"normalize":"numeric"})",
       R"({"negate":true,"normalize":"numeric","timeout_ms":2500,"value_equals":"Paid"})"},
      // Members of another type count as absent; unknown ones are not kept.
      {R"({"timeout_ms":-1,"element_count":2.0,"checked":"yes","negate":1,"title_equals":3,"colour":"red"})", "{}"},
      // `value_empty` and `value_contains` count whatever their value; only a
      // value of their type is kept.
      {R"({"value_empty":null,"value_contains":5})", R"({"value_contains":null,"value_empty":null})"},
      {R"({"value_empty":true,"value_contains":"a"})", R"({"value_contains":"a","value_empty":true})"},
      // The offset keeps the form of its number.
      {R"({"capture":"total","offset":-2})", R"({"capture":"total","offset":-2})"},
      {R"({"capture":"total","offset":2.5})", R"({"capture":"total","offset":2.5})"},
      {R"({"capture":"total","offset":"2"})", R"({"capture":"total"})"},
      {R"("value_equals")", "{}"},
      {"null", "{}"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.expect);
    ASSERT_TRUE(v.ok()) << c.expect;
    EXPECT_EQ(json::write(json::Value(trace::params_object(trace::expectation_of(*v)))), c.view) << c.expect;
  }
}

// Each kind's view written into a fresh action, the action written as a
// trace line, read back and viewed again.
template <Kind K>
void round_trip(const typename trace::ParamsOf<K>::type& view, const std::string& line) {
  // Every kind runs through the same checks, so a failure would point at the same line each time;
  // the trace adds the kind's name. An ASSERT that fails below leaves only this helper, and the
  // calling test goes on with the next kind.
  SCOPED_TRACE(std::string(trace::kind_name(K)));
  const Action a = trace::action_with<K>(view);
  EXPECT_EQ(codec::to_json(a), line);
  auto back = codec::from_json_text<Action>(line);
  ASSERT_TRUE(back.ok()) << back.error();
  // The kind is checked before the parameters are viewed, since a view can also be read from the
  // parameters of another kind.
  EXPECT_EQ(back->kind, K);
  auto read = trace::params_of<K>(*back);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, view);
}

// One complete rung for the drag ladder. Its tier and provenance must be readable, because a
// single bad rung empties the whole ladder and the round trip would then fail.
trace::Selector lane() {
  trace::Selector s;
  s.tier = trace::SelectorTier::NativeId;
  s.provenance = trace::Adapter::Web;
  s.payload = {{"css", json::Value("#lane")}};
  return s;
}

TEST(ParamsView, EachKindRoundTripsThroughATraceLine) {
  // Only message and reply are set. The accept and contains in the expected lines come from the
  // defaults of Dialog and are written out even though nobody set them.
  trace::Dialog prompt;
  prompt.message = "Name?";
  prompt.reply = "${USER_NAME}";
  round_trip<Kind::Launch>({"/orders/7", false}, R"({"type":"launch","params":{"url":"/orders/7"}})");
  round_trip<Kind::Launch>({std::nullopt, true}, R"({"type":"launch","params":{"reload":true}})");
  // The views are filled by position, here x, y and dialog, so reordering the members of a view
  // struct changes what these lines mean.
  round_trip<Kind::Click>({12.5, 80.0, std::nullopt}, R"({"type":"click","params":{"x_pct":12.5,"y_pct":80.0}})");
  round_trip<Kind::Click>(
      {std::nullopt, std::nullopt, prompt},
      R"({"type":"click","params":{"dialog":{"disposition":"accept","match":"contains","message":"Name?","reply":"${USER_NAME}"}}})");
  // With no dialog the view is empty, yet the params object is still written as {}.
  round_trip<Kind::DoubleClick>({}, R"({"type":"double_click","params":{}})");
  round_trip<Kind::RightClick>({prompt},
                               R"({"type":"right_click","params":{"dialog":{"disposition":"accept","match":"contains",)"
                               R"("message":"Name?","reply":"${USER_NAME}"}}})");
  round_trip<Kind::Hover>({}, R"({"type":"hover","params":{}})");
  round_trip<Kind::Drag>({{lane()}},
                         R"({"type":"drag","params":{"onto":[{"payload":{"css":"#lane"},"provenance":"web",)"
                         R"("tier":"native_id"}]}})");
  // The order is edge, pixel offset, then into_view. Each of the three scroll lines sets one of
  // them, and the unset ones, including a false into_view, leave no key.
  round_trip<Kind::Scroll>({trace::ScrollEdge::Bottom, std::nullopt, false},
                           R"({"type":"scroll","params":{"to":"bottom"}})");
  round_trip<Kind::Scroll>({std::nullopt, 300, false}, R"({"type":"scroll","params":{"to_px":300}})");
  round_trip<Kind::Scroll>({std::nullopt, std::nullopt, true}, R"({"type":"scroll","params":{"into_view":true}})");
  round_trip<Kind::Capture>({"rows", true}, R"({"type":"capture","params":{"count":true,"name":"rows"}})");
  round_trip<Kind::Capture>({"total", false}, R"({"type":"capture","params":{"name":"total"}})");
  round_trip<Kind::CaptureDownload>({"report", 90000},
                                    R"({"type":"capture_download","params":{"name":"report","timeout_ms":90000}})");
  // Unlike the other flags, a false checked has to be written: a missing one reads as true, so
  // leaving it out would turn an uncheck into a check.
  round_trip<Kind::SetChecked>({false}, R"({"type":"set_checked","params":{"checked":false}})");
  round_trip<Kind::SetChecked>({true}, R"({"type":"set_checked","params":{"checked":true}})");
}

// The largest timeout here is 18446744073709551615, the top of the unsigned 64-bit range. It would
// lose digits if it passed through a double, so the comparison also shows that integers stay
// integers.
TEST(ParamsView, StoredLinesStayByteIdentical) {
  // Members no view names, values of the wrong type and nested values stay
  // as they were; viewing the parameters changes nothing.
  const std::string lines[] = {
      R"({"type":"click","params":{"dialog":{"disposition":"dismiss","match":"contains"},"extra":{"b":[1,{"a":null}]},"x_pct":10,"y_pct":-0.5}})",
      R"({"type":"scroll","params":{"into_view":"yes","to":"middle","to_px":1.5}})",
      R"({"type":"set_checked","params":{"checked":"no","z":true}})",
      R"({"type":"capture_download","params":{"name":7,"timeout_ms":18446744073709551615}})",
      R"({"type":"type_text","params":{"text":"a","replace":1,"values":["x",2]}})",
  };
  // Each line is viewed as four kinds, mostly ones it does not have, and the results are
  // discarded. Only the text written afterwards matters.
  for (const std::string& line : lines) {
    auto a = codec::from_json_text<Action>(line);
    ASSERT_TRUE(a.ok()) << a.error();
    (void)trace::params_of<Kind::Click>(*a);
    (void)trace::params_of<Kind::Scroll>(*a);
    (void)trace::params_of<Kind::SetChecked>(*a);
    (void)trace::params_of<Kind::CaptureDownload>(*a);
    EXPECT_EQ(codec::to_json(*a), line);
  }
}

// A view owns the keys it names: an unset member removes its key, and a set one replaces whatever
// was stored, even a value of the wrong type. Keys it does not name are left alone.
TEST(ParamsView, WritingAViewKeepsOtherMembers) {
  json::Object stored = {{"x_pct", json::Value(5)}, {"note", json::Value("kept")}, {"y_pct", json::Value("bad")}};
  // With no x in the view, the stored 5 is erased; "bad" gives way to 25.0, and note stays.
  trace::write_params(trace::ClickParams{std::nullopt, 25.0, std::nullopt}, stored);
  EXPECT_EQ(json::write(json::Value(stored)), R"({"note":"kept","y_pct":25.0})");

  json::Object scroll = {{"into_view", json::Value(true)}, {"to", json::Value("top")}};
  // A false into_view removes the stored true, and the empty edge removes "top", so no earlier
  // scroll target remains beside the new offset.
  trace::write_params(trace::ScrollParams{std::nullopt, 40, false}, scroll);
  EXPECT_EQ(json::write(json::Value(scroll)), R"({"to_px":40})");

  // The stored values member is a plain string, which the options would read as no list, so the
  // write has to replace it, not add to it.
  trace::TypeTextParams typed{"Blue", std::nullopt, {{"values", json::Value("x")}, {"keep", json::Value(1)}}};
  // The options go into the extra members only. The typed text is a member of its own and comes
  // first in the line, followed by the extras in key order: keep, replace, values.
  trace::write_params(trace::TypeTextOptions{trace::TextList{{"Red", "Green"}}, true, std::nullopt}, typed.extra);
  EXPECT_EQ(codec::to_json(Action::type_text(typed)),
            R"({"type":"type_text","params":{"text":"Blue","keep":1,"replace":true,"values":["Red","Green"]}})");
}

}  // namespace
}  // namespace vs::trace_test
