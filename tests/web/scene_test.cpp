// The scene script on small pages: what it lists, in which order, and the
// target tokens it builds.
#include "web/scene.h"

#include <gtest/gtest.h>

#include "web/web_driver.h"
#include "web_fixture.h"

namespace vs::web {
namespace {

using namespace std::chrono_literals;
using testing::eval;
using testing::FixtureServer;

// Each test loads a fixture page in a fresh driver, evaluates the scene script in its tab and
// checks the JSON text it answers with. open() has to come first, because the later steps use
// driver_'s tab; a test that needs a different page changes it with eval() between open() and
// entries(). From the parsed list, by_target() picks one entry and str() one string of it, and
// both name what was absent when a lookup fails.
class SceneScript : public ::testing::Test {
 protected:
  // An ASSERT here returns from open() alone, so tests wrap the call in ASSERT_NO_FATAL_FAILURE;
  // otherwise they would go on with a null driver_ or an unopened page.
  void open(std::string_view page) {
    auto d = WebAppDriver::create();
    ASSERT_TRUE(d.ok()) << d.error().text();
    driver_ = std::move(d).value();
    auto r = driver_->launch(pages_.url(page), "", 10s);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // The script's own answer, evaluated once.
  json::Value run() {
    auto text = eval(driver_->tab().value(), scene_script());
    // EXPECT, not ASSERT, because a fatal assertion cannot return from a function with a result. A
    // failed answer becomes a default Value.
    EXPECT_TRUE(text.is_string()) << json::write(text);
    if (!text.is_string()) return {};
    auto v = json::parse(text.as_string());
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
  }

  json::Array entries() {
    json::Value v = run();
    // The callers expect a loaded page; the loading case evaluates the script itself instead of
    // coming through here.
    EXPECT_EQ(*v.get("ready"), json::Value(true));
    return v.get("entries") ? v.get("entries")->as_array() : json::Array{};
  }

  // The result refers into `entries`, so callers keep the array in a local for as long as they use
  // the entry.
  static const json::Value& by_target(const json::Array& entries, std::string_view target) {
    for (const json::Value& e : entries)
      if (const json::Value* t = e.get("target"); t && t->is_string() && t->as_string() == target)
        return e;
    ADD_FAILURE() << "no entry " << target << " in " << json::write(json::Value(entries));
    // Static, so the returned reference stays valid after the call; the failure above is not fatal
    // and the test carries on with this value.
    static const json::Value none;
    return none;
  }

  // A key that is absent or not a string yields a marker such as "<label absent>", so the failed
  // comparison shows which key was at fault.
  static std::string str(const json::Value& e, std::string_view key) {
    const json::Value* v = e.get(key);
    return v && v->is_string() ? v->as_string() : "<" + std::string(key) + " absent>";
  }

  // Declared before driver_ and so destroyed after it: the server is still there while the driver
  // goes away.
  FixtureServer pages_;
  std::unique_ptr<WebAppDriver> driver_;
};

TEST_F(SceneScript, AFormIsListedFieldsFirst) {
  ASSERT_NO_FATAL_FAILURE(open("/scene_form.html"));
  json::Array es = entries();
  std::vector<std::string> targets = scene_shape(es);

  // Fields, then the other interactive elements, then readable texts.
  auto at = [&](std::string_view t) {
    // A target not in the list gets the list's size, which is above each real index. A missing #go
    // therefore passes as the right side of the first two comparisons but fails as the left side
    // of the third.
    return std::find(targets.begin(), targets.end(), t) - targets.begin();
  };
  EXPECT_LT(at("css:#pw"), at("css:#go"));
  EXPECT_LT(at("css:#country"), at("css:#go"));
  EXPECT_LT(at("css:#go"), at("css:#notice"));

  const json::Value& user = by_target(es, "css:#user");
  EXPECT_EQ(str(user, "label"), "User name");
  EXPECT_EQ(str(user, "value"), "alice");
  EXPECT_EQ(*user.get("actionable"), json::Value(true));

  // A password's value is never reported.
  const json::Value& pw = by_target(es, "css:#pw");
  // A null pointer means the key itself is missing, which is stricter than an empty value.
  EXPECT_EQ(pw.get("value"), nullptr);
  EXPECT_EQ(str(pw, "type"), "password");
  EXPECT_EQ(str(pw, "label"), "Password");
  // Searching the whole list as text also catches the password under another key or in another
  // entry.
  EXPECT_EQ(json::write(json::Value(es)).find("hunter22"), std::string::npos);

  // The label around a hidden checkbox stands in for it.
  const json::Value& remember = by_target(es, "css:label.switch");
  EXPECT_EQ(*remember.get("actionable"), json::Value(true));
  EXPECT_EQ(str(remember, "text"), "Remember me");

  // A rejected field with the page's own message.
  const json::Value& email = by_target(es, "css:#email");
  EXPECT_EQ(*email.get("invalid"), json::Value(true));
  EXPECT_EQ(*email.get("required"), json::Value(true));
  EXPECT_EQ(str(email, "rule"), "Enter a valid email address");
  EXPECT_EQ(str(email, "label"), "Email");
  // A field that is not rejected has no "invalid" key at all, rather than a false one.
  EXPECT_EQ(by_target(es, "css:#user").get("invalid"), nullptr);

  // The first 60 non-empty option texts.
  const json::Value& country = by_target(es, "css:#country");
  const json::Array& options = country.get("options")->as_array();
  // Fatal, because front() and back() need a non-empty array.
  ASSERT_EQ(options.size(), 60u);
  EXPECT_EQ(options.front(), json::Value("Country 1"));
  EXPECT_EQ(options.back(), json::Value("Country 60"));

  // A styled leaf reports its colour.
  const json::Value& notice = by_target(es, "css:#notice");
  EXPECT_EQ(str(notice, "background_color"), "rgb(255, 0, 0)");
  EXPECT_EQ(*notice.get("actionable"), json::Value(true));
}

TEST_F(SceneScript, ATextWithoutItsOwnSelectorIsNamedByItsNeighbour) {
  ASSERT_NO_FATAL_FAILURE(open("/scene_form.html"));
  json::Array es = entries();
  const json::Value& price =
      by_target(es, R"(scoped:css:div.card containing "Second" > css:span.price)");
  // The price tells the cards apart: it shows that the anchor "Second" led to the intended card
  // and not merely to some span.price.
  EXPECT_EQ(str(price, "text"), "20 EUR");
  // Besides the readable target, the entry carries a positional path that holds without the anchor
  // text.
  EXPECT_EQ(str(price, "css"), "body > div:nth-of-type(3) > span:nth-of-type(1)");
  // The scope holds the target's parts separately: container div.card, anchor "Second", inner
  // span.price.
  EXPECT_EQ(
      *price.get("scope"),
      json::parse(R"({"container":"css:div.card","anchor":"Second","inner":"css:span.price"})")
          .value());
  EXPECT_EQ(*price.get("actionable"), json::Value(false));
}

TEST_F(SceneScript, SameOriginFramesContributeTheirControls) {
  ASSERT_NO_FATAL_FAILURE(open("/scene_frames.html"));
  // A frame from another origin contributes nothing.
  FixtureServer other;
  // The handler is set before src, so the load cannot be missed, and json::write turns the URL
  // into a quoted script string.
  eval(driver_->tab().value(),
       "new Promise(ok => { const f = document.getElementById('elsewhere'); f.onload = () => ok(0);"
       " f.src = " +
           json::write(json::Value(other.url("/scene_frame_inner.html"))) + "; })");
  // This frame may have loaded already, and then its load event would not come again; hence the
  // readyState check before waiting for onload.
  eval(driver_->tab().value(),
       "new Promise(ok => { const f = document.querySelector('iframe[title=Payment]');"
       " if (f.contentDocument.readyState === 'complete') ok(0); else f.onload = () => ok(0); })");

  json::Array es = entries();
  std::vector<std::string> targets = scene_shape(es);
  std::vector<std::string> framed;
  // rfind with position 0 matches only at the start, so this is a prefix test.
  for (const std::string& t : targets)
    if (t.rfind("framed:", 0) == 0) framed.push_back(t);
  // Comparing the complete list checks the order and also that no further framed target, such as
  // one from the other origin, slipped in.
  EXPECT_EQ(framed, (std::vector<std::string>{
                        R"(framed:"Payment" > css:body)",
                        R"(framed:"Payment" > css:#card)",
                        R"(framed:"Payment" > css:input[name="cvc"])",
                        R"(framed:"Payment" > css:input[name="pin"])",
                        R"(framed:"Payment" > css:button[name="pay"])",
                    }));
  const json::Value& body = by_target(es, R"(framed:"Payment" > css:body)");
  EXPECT_EQ(str(body, "label"), "scroll surface");
  EXPECT_EQ(*body.get("scope"), json::parse(R"({"frame":"Payment","inner":"css:body"})").value());
  const json::Value& card = by_target(es, R"(framed:"Payment" > css:#card)");
  EXPECT_EQ(str(card, "label"), "Card number");
  EXPECT_EQ(str(card, "text"), "4111");
  EXPECT_EQ(str(by_target(es, R"(framed:"Payment" > css:input[name="cvc"])"), "label"), "CVC");
  EXPECT_EQ(by_target(es, R"(framed:"Payment" > css:input[name="pin"])").get("text"), nullptr);
  EXPECT_EQ(str(by_target(es, R"(framed:"Payment" > css:button[name="pay"])"), "text"), "Pay now");
}

TEST_F(SceneScript, AtMostAHundredElementsPlusCollections) {
  ASSERT_NO_FATAL_FAILURE(open("/page.html"));
  // The closing 0 makes the evaluation's result a plain number; without it the result would be the
  // last input appended by the loop.
  eval(driver_->tab().value(),
       "const ul = document.createElement('ul'); ul.id = 'list'; document.body.appendChild(ul);"
       "for (let i = 0; i < 150; i++) { const inp = document.createElement('input');"
       " inp.id = 'f' + i; document.body.appendChild(inp); } 0");
  json::Array es = entries();
  // Of the 150 inputs, f0 to f99 fill the hundred places, and the collection comes on top as entry
  // 101. Fatal, because the lines below index up to 100.
  ASSERT_EQ(es.size(), 101u);
  EXPECT_EQ(es[0].get("target")->as_string(), "css:#f0");
  EXPECT_EQ(es[99].get("target")->as_string(), "css:#f99");
  EXPECT_EQ(es[100].get("tag")->as_string(), "collection");
}

// Rewriting the document and running the script go out as one evaluation, so the script sees the
// document before anything closes it. entries() is no use here, since it expects ready to be true.
TEST_F(SceneScript, APageStillLoadingIsNotReady) {
  ASSERT_NO_FATAL_FAILURE(open("/page.html"));
  // A document written by hand stays "loading" until it is closed.
  json::Value v =
      eval(driver_->tab().value(),
           "document.open(); document.write('<p id=x>hi</p>');" + std::string(scene_script()));
  auto parsed = json::parse(v.as_string());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed->get("ready"), json::Value(false));
}

}  // namespace
}  // namespace vs::web
