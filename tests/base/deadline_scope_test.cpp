#include "base/deadline_scope.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace vs {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineScope::Clock;

TEST(DeadlineScope, BoundsTheCallsOfItsThreadWithALeastWait) {
  EXPECT_FALSE(DeadlineScope::current());
  EXPECT_EQ(bounded_wait(30s), 30s);
  {
    DeadlineScope outer(Clock::now() + 20s);
    const auto twenty = bounded_wait(30s);
    EXPECT_GT(twenty, 19s);
    EXPECT_LE(twenty, 20s);
    // A limit shorter than the time left holds.
    EXPECT_EQ(bounded_wait(2s), 2s);
    {
      // The earlier deadline holds while the inner scope lives; a later
      // one changes nothing.
      DeadlineScope later(Clock::now() + 60s);
      EXPECT_LE(bounded_wait(30s), 20s);
      DeadlineScope past(Clock::now() - 1s);
      EXPECT_EQ(bounded_wait(30s), kLeastBoundedWait);
      EXPECT_EQ(bounded_wait(1s), 1s);
    }
    EXPECT_GT(bounded_wait(30s), 19s);
    // Other threads are not bounded.
    std::optional<std::chrono::milliseconds> elsewhere;
    std::thread([&] { elsewhere = bounded_wait(30s); }).join();
    EXPECT_EQ(elsewhere, 30s);
  }
  EXPECT_FALSE(DeadlineScope::current());
  EXPECT_EQ(bounded_wait(30s), 30s);
  // A wait without end (the clock's last instant) leaves the limit alone.
  DeadlineScope never(Clock::time_point::max());
  EXPECT_EQ(bounded_wait(30s), 30s);
}

}  // namespace
}  // namespace vs
