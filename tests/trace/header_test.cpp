// Writing the trace header: the compact line in declared order, the generic
// value with sorted keys, and reading both back.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "codec/codec.h"
#include "trace/header.h"
#include "trace/trace_line.h"

namespace {

using namespace vs::trace;

// Sets only the name and the adapter. The other members keep their defaults, which the writer
// leaves out, so app("web", Adapter::Web) comes out as just a name and an adapter.
AppInfo app(std::string name, Adapter adapter) {
  AppInfo a;
  a.name = std::move(name);
  a.adapter = adapter;
  return a;
}

// Gives each of the fifteen header members a value, with format and version coming from their
// defaults. Some nested optionals stay empty on purpose, so the expected texts show both written
// and omitted members. Four tests share this header, and two of them compare it with literal text,
// so a change here means editing both literals.
Header full_header() {
  Header h;
  h.trace_id = "0b0e9f7c-6a52-4d8e-9a4b-3f1f2b7f9c11";
  h.recorded_at = "2026-01-15T09:00:00Z";
  h.spec = SpecRef{"checkout", std::nullopt, std::nullopt};
  h.app = app("multi", Adapter::Multi);
  AppInfo shop = app("web", Adapter::Web);
  shop.url = "https://${SHOP_HOST}/";
  shop.browser = BrowserSetup{};
  // Only width and height are set. The three empty optionals must leave no trace, not even a null,
  // in the written viewport.
  shop.browser->viewport = ViewportSetup{1280, 720, std::nullopt, std::nullopt, std::nullopt};
  // The shop entry goes in before erp, yet the expected line lists erp first: apps are written by
  // key, not in order of insertion.
  h.apps["shop"] = shop;
  AppInfo erp = app("sap", Adapter::SapCom);
  // A negative x and a zero y check that the sign survives and that zero is written as a value,
  // not dropped as if it were absent.
  erp.geometry = WindowGeometry{800, 600, -10, 0};
  h.apps["erp"] = erp;
  h.agent = AgentInfo{AgentBackend::OpenaiCompatible, "m-1"};
  h.env = EnvInfo{std::string(kEnvOs), {1920, 1080}, std::nullopt, std::nullopt};
  h.recording = RecordingRef{"filmstrip/1", ".vornstead/recordings/x/rec", std::nullopt};
  // The rule is held as generic JSON, so its keys come out sorted even in the compact line: target
  // is given first here, but mode is written first.
  h.redaction = {vs::json::parse(R"({"target":"#pw","mode":"blur"})").value()};
  h.session = SessionSetup{{SessionCookie{"sid", "${SID}", std::nullopt}}, {}};
  h.mock = {MockRule{"/api/cart", "GET", 200, std::nullopt, vs::json::parse(R"({"items":[]})").value()}};
  h.browser = BrowserSetup{};
  h.browser->clock = ClockSetup{"2026-01-15T09:00:00Z", "UTC"};
  h.control = Control{"SOX-12", "Cart total", std::nullopt};
  return h;
}

TEST(Header, Defaults) {
  Header h;
  EXPECT_EQ(h.format, "vornstead-trace");
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(kEnvOs, "linux");
  EXPECT_EQ(backend_name(AgentBackend::OpenaiCompatible), "openai-compatible");
}

// Members that are empty or unset are omitted entirely, with no null or empty container in their
// place, so the line holds only the identity, app and env members. The resolution pair is written
// as a two-element array.
TEST(Header, MinimalLine) {
  Header h;
  h.trace_id = "t";
  h.recorded_at = "r";
  h.app = app("web", Adapter::Web);
  h.env = EnvInfo{"linux", {1, 1}, std::nullopt, std::nullopt};
  EXPECT_EQ(header_line(h),
            R"({"format":"vornstead-trace","version":1,"trace_id":"t","recorded_at":"r","app":{"name":"web","adapter":"web"},"env":{"os":"linux","resolution":[1,1]}})");
}

// Typed records follow the order of their declaration, so url comes before browser in an app. The
// adjacent raw strings join into one line, and a member moved in a struct shows up here as a
// mismatch.
TEST(Header, FullLineInDeclaredOrder) {
  EXPECT_EQ(
      header_line(full_header()),
      R"({"format":"vornstead-trace","version":1,"trace_id":"0b0e9f7c-6a52-4d8e-9a4b-3f1f2b7f9c11","recorded_at":"2026-01-15T09:00:00Z",)"
      R"("spec":{"name":"checkout"},"app":{"name":"multi","adapter":"multi"},)"
      R"("apps":{"erp":{"name":"sap","adapter":"sap-com","geometry":{"width":800,"height":600,"x":-10,"y":0}},)"
      R"("shop":{"name":"web","adapter":"web","url":"https://${SHOP_HOST}/","browser":{"viewport":{"width":1280,"height":720}}}},)"
      R"("agent":{"backend":"openai-compatible","model":"m-1"},"env":{"os":"linux","resolution":[1920,1080]},)"
      R"("recording":{"format":"filmstrip/1","dir":".vornstead/recordings/x/rec"},"redaction":[{"mode":"blur","target":"#pw"}],)"
      R"("session":{"cookies":[{"name":"sid","value":"${SID}"}]},"mock":[{"url_contains":"/api/cart","method":"GET","status":200,"body":{"items":[]}}],)"
      R"("browser":{"clock":{"at":"2026-01-15T09:00:00Z","timezone":"UTC"}},"control":{"id":"SOX-12","title":"Cart total"}})");
}

// Sorting applies at every depth: adapter precedes name inside each app, and version moves from
// second place to the very end. Arrays keep their order, so the resolution is still width first.
TEST(Header, GenericValueHasSortedKeys) {
  EXPECT_EQ(
      vs::json::write(header_value(full_header())),
      R"({"agent":{"backend":"openai-compatible","model":"m-1"},"app":{"adapter":"multi","name":"multi"},)"
      R"("apps":{"erp":{"adapter":"sap-com","geometry":{"height":600,"width":800,"x":-10,"y":0},"name":"sap"},)"
      R"("shop":{"adapter":"web","browser":{"viewport":{"height":720,"width":1280}},"name":"web","url":"https://${SHOP_HOST}/"}},)"
      R"("browser":{"clock":{"at":"2026-01-15T09:00:00Z","timezone":"UTC"}},"control":{"id":"SOX-12","title":"Cart total"},)"
      R"("env":{"os":"linux","resolution":[1920,1080]},"format":"vornstead-trace",)"
      R"("mock":[{"body":{"items":[]},"method":"GET","status":200,"url_contains":"/api/cart"}],)"
      R"("recorded_at":"2026-01-15T09:00:00Z","recording":{"dir":".vornstead/recordings/x/rec","format":"filmstrip/1"},)"
      R"("redaction":[{"mode":"blur","target":"#pw"}],"session":{"cookies":[{"name":"sid","value":"${SID}"}]},)"
      R"("spec":{"name":"checkout"},"trace_id":"0b0e9f7c-6a52-4d8e-9a4b-3f1f2b7f9c11","version":1})");
}

TEST(Header, RoundTripsThroughLineAndValue) {
  const Header h = full_header();
  auto parsed = parse_trace_line(header_line(h));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  // std::get throws if the line was read as another kind of trace line, so this also checks that
  // the header was recognised.
  EXPECT_EQ(std::get<Header>(*parsed), h);

  auto from_value = vs::codec::from_value<Header>(header_value(h));
  ASSERT_TRUE(from_value.ok()) << from_value.error().msg;
  EXPECT_EQ(*from_value, h);
}

// Members no writer of this system fills are kept and written back.
TEST(Header, UnfilledMembersSurvive) {
  Header h = full_header();
  h.spec = SpecRef{"s", "flows/s.flow.yaml", "abc"};
  h.app.version = "1.2";
  h.env.dpi_scale = 1.5;
  h.env.locale = "de_DE";
  // Going through the arrow is valid only because full_header has already filled the optional
  // recording.
  h.recording->started_at = "2026-01-15T08:59:00Z";
  auto parsed = parse_trace_line(header_line(h));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(std::get<Header>(*parsed), h);
}

TEST(Header, SubRecordErrors) {
  // The tag argument only carries the type to read; its value is never used. The text must be
  // valid JSON, because the parsed content is dereferenced without a check. A successful read
  // yields "ok", so one comparison covers both outcomes.
  auto read_err = [](auto tag, std::string_view text) {
    using T = decltype(tag);
    auto c = vs::json::parse_content(text);
    auto r = vs::codec::read<T>(*c, vs::codec::Road::trace_line());
    return r.ok() ? std::string("ok") : r.error().msg;
  };
  EXPECT_EQ(read_err(AgentInfo{}, R"({"backend":"openai"})"),
            "unknown variant `openai`, expected `anthropic` or `openai-compatible`");
  // A variant without data may also be spelled as a one-key object whose value is null.
  EXPECT_EQ(read_err(AgentInfo{}, R"({"backend":{"anthropic":null}})"), "ok");
  EXPECT_EQ(read_err(EnvInfo{}, R"({"os":"linux","resolution":[1920]})"),
            "invalid length 1, expected a tuple of size 2");
  // Too many elements give a different message from too few: the case above names the tuple size,
  // this one the excess.
  EXPECT_EQ(read_err(EnvInfo{}, R"({"os":"linux","resolution":[1920,1080,1]})"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(read_err(EnvInfo{}, R"({"os":"linux","resolution":{"width":1920}})"),
            "invalid type: map, expected a tuple of size 2");
  EXPECT_EQ(read_err(AppInfo{}, R"({"name":"web","adapter":"Web"})"),
            "unknown variant `Web`, expected one of `uia`, `sap-com`, `web`, `vision`, `api`, `agent`, `multi`");
  // A record may also arrive as an array, read by position. Optional members still count there, so
  // two elements for three members is an error. The expected counts in these messages change
  // whenever a member is added to the struct.
  EXPECT_EQ(read_err(SpecRef{}, R"(["s",null])"), "invalid length 2, expected struct SpecRef with 3 elements");
  EXPECT_EQ(read_err(AppInfo{}, R"(["web","web"])"), "invalid length 2, expected struct AppInfo with 9 elements");
  EXPECT_EQ(read_err(WindowGeometry{}, R"({"width":1,"height":1,"x":0})"), "missing field `y`");
  EXPECT_EQ(read_err(RecordingRef{}, R"({"format":"filmstrip/1"})"), "missing field `dir`");
  EXPECT_EQ(read_err(Header{}, R"(["vornstead-trace",1,"t","r"])"),
            "invalid length 4, expected struct Header with 15 elements");
}

}  // namespace
