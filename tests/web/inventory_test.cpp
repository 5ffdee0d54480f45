// The page inventory (`scene`): settling, remembered collections, masked
// secrets; and the debug bundle.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "trace/leak_scan.h"
#include "web/scene.h"
#include "web/web_driver.h"
#include "web_fixture.h"

namespace vs::web {
namespace {

using namespace std::chrono_literals;
using testing::eval;
using testing::FixtureServer;

class Inventory : public ::testing::Test {
 protected:
  void open(std::string_view page) {
    auto d = WebAppDriver::create(WebDriverOptions{{}, secrets_});
    ASSERT_TRUE(d.ok()) << d.error().text();
    driver_ = std::move(d).value();
    auto r = driver_->launch(pages_.url(page), "", 10s);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // A driver on an empty page: no request of its own.
  void open_blank() {
    auto d = WebAppDriver::create();
    ASSERT_TRUE(d.ok()) << d.error().text();
    driver_ = std::move(d).value();
    auto r = driver_->launch("about:blank", "", 10s);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  json::Array scene() {
    auto s = driver_->scene();
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (!s.ok() || !s->has_value()) return {};
    auto v = json::parse(**s);
    EXPECT_TRUE(v.ok() && v->is_array()) << **s;
    return v.ok() && v->is_array() ? v->as_array() : json::Array{};
  }

  json::Value page(std::string_view expr) { return eval(driver_->tab().value(), expr); }

  static const json::Value* by_target(const json::Array& entries, std::string_view target) {
    for (const json::Value& e : entries)
      if (const json::Value* t = e.get("target"); t && t->is_string() && t->as_string() == target)
        return &e;
    return nullptr;
  }

  FixtureServer pages_;
  // The run's secret set the driver masks the scene and the bundle with.
  std::shared_ptr<trace::SecretSet> secrets_ = std::make_shared<trace::SecretSet>();
  std::unique_ptr<WebAppDriver> driver_;
};

TEST_F(Inventory, WritesCompactEntriesWithSortedKeys) {
  ASSERT_NO_FATAL_FAILURE(open("/inventory.html"));
  auto text = driver_->scene();
  ASSERT_TRUE(text.ok()) << text.error().text();
  ASSERT_TRUE(text->has_value());
  const std::string& s = **text;
  EXPECT_EQ(
      s.rfind(
          R"([{"actionable":true,"css":"#save","tag":"button","target":"css:#save","text":"Save"},)",
          0),
      0u)
      << s;
  EXPECT_NE(
      s.find(R"x({"actionable":false,"count":2,"css":"#todo > :is(li, [role=\"listitem\"])",)x"
             R"x("label":"items in #todo","tag":"collection",)x"
             R"x("target":"css:#todo > :is(li, [role=\"listitem\"])"})x"),
      std::string::npos)
      << s;
}

TEST_F(Inventory, RemembersCollectionsThePageNoLongerLists) {
  ASSERT_NO_FATAL_FAILURE(open("/inventory.html"));
  auto first = scene();
  const json::Value* todo = by_target(first, R"(css:#todo > :is(li, [role="listitem"]))");
  ASSERT_NE(todo, nullptr);
  EXPECT_EQ(*todo->get("count"), json::Value(2));
  EXPECT_EQ(*todo->get("label"), json::Value("items in #todo"));
  const json::Value* done = by_target(first, R"(css:#done > :is(li, [role="listitem"]))");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(*done->get("label"), json::Value("items in finished work"));
  const json::Value* rows = by_target(first, "css:#orders tr");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(*rows->get("count"), json::Value(2));
  const json::Value* last = by_target(first, "css:#orders tr:last-child td:last-child");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(*last->get("text"), json::Value("12.50"));
  EXPECT_EQ(*last->get("tag"), json::Value("td"));

  // The table loses its rows and one list goes; the other list stays
  // empty.
  page(
      "document.querySelectorAll('#orders tr').forEach(r => r.remove());"
      "document.getElementById('done').remove();"
      "document.querySelectorAll('#todo li').forEach(li => li.remove()); 0");
  auto second = scene();
  const json::Value* kept = by_target(second, R"(css:#todo > :is(li, [role="listitem"]))");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept->get("count"), json::Value(0));
  EXPECT_EQ(kept->get("observed_before"), nullptr);
  for (std::string_view gone : {R"(css:#done > :is(li, [role="listitem"]))", "css:#orders tr"}) {
    const json::Value* e = by_target(second, gone);
    ASSERT_NE(e, nullptr) << gone;
    EXPECT_EQ(*e->get("count"), json::Value(0)) << gone;
    EXPECT_EQ(*e->get("observed_before"), json::Value(true)) << gone;
  }
  // Remembered entries come after the page's own, in the order first seen.
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(
      scene_shape({second.end() - 2, second.end()}),
      (std::vector<std::string>{R"(css:#done > :is(li, [role="listitem"]))", "css:#orders tr"}));

  // A new launch forgets them.
  ASSERT_TRUE(driver_->launch(pages_.url("/page.html"), "", 10s).ok());
  for (const json::Value& e : scene())
    EXPECT_EQ(e.get("observed_before"), nullptr) << json::write(e);
}

TEST_F(Inventory, AtMostFiftyCollectionsAreRemembered) {
  ASSERT_NO_FATAL_FAILURE(open("/page.html"));
  page(
      "for (let i = 0; i < 51; i++) { const ul = document.createElement('ul'); ul.id = 'l' + i;"
      " document.body.appendChild(ul); } 0");
  EXPECT_EQ(scene().size(), 51u);
  page("document.querySelectorAll('ul').forEach(u => u.remove()); 0");
  size_t remembered = 0;
  for (const json::Value& e : scene()) remembered += e.get("observed_before") != nullptr;
  EXPECT_EQ(remembered, 50u);
}

TEST_F(Inventory, APageThatNeverSettlesIsMeasuredTwentyMoreTimes) {
  // The shorter limit applies only while no request was seen in flight, and
  // the browser fetches the page's icon some time after the page loaded: so
  // the tab is watched from before the page opens until that fetch is done.
  ASSERT_NO_FATAL_FAILURE(open_blank());
  struct IconFetch {
    std::mutex mu;
    std::string request_id;
    bool done = false;
  };
  auto icon = std::make_shared<IconFetch>();
  // Registered after the driver's own listener, so it sees each event after
  // the driver has counted it.
  driver_->tab().value().add_event_listener([icon](const cdp::Event& ev, const cdp::Tab&) {
    const json::Value* id = ev.params.get("requestId");
    if (!id || !id->is_string()) return;
    std::lock_guard lk(icon->mu);
    if (ev.method == "Network.requestWillBeSent") {
      const json::Value* req = ev.params.get("request");
      const json::Value* url = req ? req->get("url") : nullptr;
      if (url && url->is_string() && url->as_string().ends_with("/favicon.ico"))
        icon->request_id = id->as_string();
    } else if ((ev.method == "Network.loadingFinished" || ev.method == "Network.loadingFailed") &&
               id->as_string() == icon->request_id) {
      icon->done = true;
    }
  });
  ASSERT_TRUE(driver_->navigate(pages_.url("/page.html")).ok());
  auto icon_done = [&] {
    std::lock_guard lk(icon->mu);
    return icon->done;
  };
  for (int i = 0; i < 600 && !icon_done(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(icon_done()) << "the browser fetched the page's icon";
  ASSERT_TRUE(driver_->network()->idle_at(std::chrono::steady_clock::now()));

  // A document left open stays "loading" whatever the page's timers get to
  // run, and its content keeps changing: it never settles.
  page(
      "document.open(); document.write('<button id=\"b\">x</button>'); let n = 0; "
      "setInterval(() => { document.body.innerHTML = '<button id=\"b' + (n++) + "
      "'\">x</button>'; }, 30); 0");
  ASSERT_EQ(page("document.readyState"), json::Value("loading"));
  const auto t0 = std::chrono::steady_clock::now();
  auto s = driver_->scene();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_GE(took, 2s);
  // The longer limit pauses 30 s between its rounds alone.
  EXPECT_LT(took, 25s);
}

TEST_F(Inventory, SecretsAreMaskedInTheSceneAndTheDebugBundle) {
  // A value the run resolved: the driver masks it with the run's set it
  // was built with.
  secrets_->add("s3cr3t-value-XYZ");
  ASSERT_NO_FATAL_FAILURE(open("/inventory.html"));
  page("console.log('the token s3cr3t-value-XYZ leaked'); 0");
  const json::Value* token = nullptr;
  json::Array entries = scene();
  token = by_target(entries, "css:#token");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(*token->get("text"), json::Value("token is <masked>"));

  std::vector<std::string> lines;
  for (int i = 0; i < 100 && lines.empty(); ++i) {
    lines = driver_->console()->snapshot();
    if (lines.empty()) std::this_thread::sleep_for(20ms);
  }
  auto bundle = driver_->debug_bundle();
  ASSERT_TRUE(bundle.ok());
  ASSERT_TRUE(bundle->has_value());
  ASSERT_TRUE((*bundle)->html.has_value());
  EXPECT_EQ((*bundle)->html->rfind("<html><head><title>Inventory</title>", 0), 0u)
      << *(*bundle)->html;
  EXPECT_NE((*bundle)->html->find("token is <masked>"), std::string::npos);
  EXPECT_EQ((*bundle)->html->find("s3cr3t"), std::string::npos);
  EXPECT_EQ((*bundle)->console, std::vector<std::string>{"[Info] the token <masked> leaked"});
}

TEST(InventoryWithoutPage, SceneFailsAndTheBundleIsEmpty) {
  auto d = WebAppDriver::create();
  ASSERT_TRUE(d.ok()) << d.error().text();
  auto s = (*d)->scene();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "browser driver failed: no page open: call launch first");
  auto bundle = (*d)->debug_bundle();
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(*bundle, std::optional(driver::DebugBundle{}));
}

}  // namespace
}  // namespace vs::web
