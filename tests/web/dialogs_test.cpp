// Page events: JavaScript dialogs answered as armed or dismissed as
// unexpected, the console line window, and the in-flight request map.
#include <gtest/gtest.h>

#include "web/web_driver.h"
#include "web_fixture.h"

namespace vs::web {
namespace {

using namespace std::chrono_literals;
using driver::DialogArm;
using driver::FiredDialog;
using testing::eval;
using testing::FixtureServer;
using trace::DialogDisposition;

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = WebAppDriver::create();
    ASSERT_TRUE(d.ok()) << d.error().text();
    driver_ = std::move(d).value();
    auto r = driver_->launch(pages_.url("/dialogs.html"), "", 10s);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // Opens one dialog in the page and returns what the page got back; the
  // call returns only once the dialog was answered.
  json::Value ask(std::string_view kind, std::string_view message,
                  std::string_view value = "default") {
    std::string call = "ask(" + json::write(json::Value(kind)) + ", " +
                       json::write(json::Value(message)) + ", " + json::write(json::Value(value)) +
                       ")";
    return eval(driver_->tab().value(), call);
  }

  static DialogArm arm(DialogDisposition d, std::optional<std::string> reply = std::nullopt) {
    DialogArm a;
    a.disposition = d;
    a.reply = std::move(reply);
    a.message = "not read by the driver";
    return a;
  }

  FixtureServer pages_;
  std::unique_ptr<WebAppDriver> driver_;
};

TEST_F(Dialogs, AnUnarmedAlertIsDismissedAndKeptAsUnexpected) {
  EXPECT_EQ(ask("alert", "x"), json::Value("undefined"));
  EXPECT_EQ(driver_->take_fired_dialog(), std::nullopt);
  EXPECT_EQ(driver_->take_unexpected_dialog(), (FiredDialog{"alert", "x", std::nullopt, false}));
  EXPECT_EQ(driver_->take_unexpected_dialog(), std::nullopt);

  // An unarmed confirm is dismissed too: the page reads false.
  EXPECT_EQ(ask("confirm", "Sure?"), json::Value(false));
  EXPECT_EQ(driver_->take_unexpected_dialog(),
            (FiredDialog{"confirm", "Sure?", std::nullopt, false}));
}

TEST_F(Dialogs, ArmedAnswersReachThePageAndAreRecorded) {
  struct Case {
    std::string kind;
    DialogArm arm;
    json::Value page_got;
    FiredDialog fired;
  };
  const Case cases[] = {
      {"confirm",
       arm(DialogDisposition::Accept),
       json::Value(true),
       {"confirm", "Delete it?", std::nullopt, true}},
      // A dismissal never reports a reply, even when the arm carries one.
      {"confirm",
       arm(DialogDisposition::Dismiss, "ignored"),
       json::Value(false),
       {"confirm", "Delete it?", std::nullopt, false}},
      {"prompt",
       arm(DialogDisposition::Accept, "42"),
       json::Value("42"),
       {"prompt", "Delete it?", "42", true}},
      {"prompt",
       arm(DialogDisposition::Dismiss, "42"),
       json::Value(nullptr),
       {"prompt", "Delete it?", std::nullopt, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + json::write(c.page_got));
    ASSERT_TRUE(driver_->arm_dialog(c.arm).ok());
    EXPECT_EQ(ask(c.kind, "Delete it?"), c.page_got);
    EXPECT_EQ(driver_->take_fired_dialog(), c.fired);
    EXPECT_EQ(driver_->take_fired_dialog(), std::nullopt);
    EXPECT_EQ(driver_->take_unexpected_dialog(), std::nullopt);
  }

  // Accepting a prompt without a reply records no reply.
  ASSERT_TRUE(driver_->arm_dialog(arm(DialogDisposition::Accept)).ok());
  ask("prompt", "Name?", "preset");
  EXPECT_EQ(driver_->take_fired_dialog(), (FiredDialog{"prompt", "Name?", std::nullopt, true}));
}

TEST_F(Dialogs, AnArmServesOneDialog) {
  // Two dialogs after one arm: the first is the armed one, the second is
  // dismissed as unexpected.
  ASSERT_TRUE(driver_->arm_dialog(arm(DialogDisposition::Accept)).ok());
  EXPECT_EQ(ask("confirm", "first"), json::Value(true));
  EXPECT_EQ(ask("confirm", "second"), json::Value(false));
  EXPECT_EQ(driver_->take_fired_dialog(), (FiredDialog{"confirm", "first", std::nullopt, true}));
  EXPECT_EQ(driver_->take_unexpected_dialog(),
            (FiredDialog{"confirm", "second", std::nullopt, false}));

  // Taking the fired dialog when none fired discards the arm.
  ASSERT_TRUE(driver_->arm_dialog(arm(DialogDisposition::Accept)).ok());
  EXPECT_EQ(driver_->take_fired_dialog(), std::nullopt);
  EXPECT_EQ(ask("confirm", "later"), json::Value(false));
  EXPECT_EQ(driver_->take_unexpected_dialog(),
            (FiredDialog{"confirm", "later", std::nullopt, false}));

  // Arming again forgets a fired dialog nobody took, but not an unexpected
  // one.
  ASSERT_TRUE(driver_->arm_dialog(arm(DialogDisposition::Accept)).ok());
  ask("alert", "taken by the arm");
  ask("alert", "nobody armed");
  ASSERT_TRUE(driver_->arm_dialog(arm(DialogDisposition::Dismiss)).ok());
  EXPECT_EQ(driver_->take_fired_dialog(), std::nullopt);
  EXPECT_EQ(driver_->take_unexpected_dialog(),
            (FiredDialog{"alert", "nobody armed", std::nullopt, false}));
}

TEST_F(Dialogs, TheConsoleKeepsTheLast100Lines) {
  eval(driver_->tab().value(), "for (let i = 0; i < 150; i++) console.log('line ' + i); 0");
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    lines = driver_->console()->snapshot();
    if (!lines.empty() && lines.back() == "[Info] line 149") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "[Info] line 50");
  EXPECT_EQ(lines.back(), "[Info] line 149");
}

cdp::Event network_event(std::string method, std::string id, std::string type = "") {
  json::Object params;
  params["requestId"] = json::Value(std::move(id));
  if (!type.empty()) params["type"] = json::Value(std::move(type));
  return cdp::Event{std::move(method), "session", json::Value(std::move(params))};
}

TEST(NetworkActivity, RequestsCountUntilTheyFinishOrGrowStale) {
  NetworkActivity net;
  const auto t0 = std::chrono::steady_clock::now();
  net.on_event(network_event("Network.requestWillBeSent", "ws", "WebSocket"), t0);
  net.on_event(network_event("Network.requestWillBeSent", "media", "Media"), t0);
  net.on_event(network_event("Network.requestWillBeSent", "events", "EventSource"), t0);
  EXPECT_TRUE(net.idle_at(t0));

  net.on_event(network_event("Network.requestWillBeSent", "a", "Fetch"), t0);
  net.on_event(network_event("Network.requestWillBeSent", "b"), t0);
  net.on_event(network_event("Network.loadingFinished", "a"), t0);
  EXPECT_FALSE(net.idle_at(t0 + 4999ms));
  // A request that hangs stops counting 5 seconds after it started.
  EXPECT_TRUE(net.idle_at(t0 + 5s));
  EXPECT_EQ(net.in_flight_count(), 0u);

  // One sent "after" the instant asked about stays; a failed one goes.
  net.on_event(network_event("Network.requestWillBeSent", "c", "XHR"), t0 + 10s);
  net.on_event(network_event("Network.requestWillBeSent", "d", "XHR"), t0 + 10s);
  net.on_event(network_event("Network.loadingFailed", "d"), t0 + 10s);
  EXPECT_FALSE(net.idle_at(t0 + 9s));
  EXPECT_EQ(net.in_flight_count(), 1u);
}

}  // namespace
}  // namespace vs::web
