// The expiring cache: fixed lifetimes, sweeping, compare-and-delete, concurrent use.
#include "toolbox/cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace toolbox {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  ExpiringCache<int>::Clock::time_point now{};
};

TEST(ExpiringCache, EntriesLiveTheirLifetimeFromStoringAndNoLonger) {
  auto clock = std::make_shared<FakeClock>();
  ExpiringCache<int> c(60min, 10min, [clock] { return clock->now; });
  c.Set("a", 1);
  clock->now += 59min;
  EXPECT_EQ(c.Get("a"), 1);  // reading does not extend the lifetime
  clock->now += 1min;
  EXPECT_EQ(c.Get("a"), std::nullopt);
  c.Set("a", 2);  // storing again starts a new lifetime
  clock->now += 30min;
  EXPECT_EQ(c.Get("a"), 2);
}

TEST(ExpiringCache, SweepDropsExpiredEntriesOnlyEveryInterval) {
  auto clock = std::make_shared<FakeClock>();
  ExpiringCache<int> c(1min, 10min, [clock] { return clock->now; });
  c.Set("a", 1);
  c.Set("b", 2);
  clock->now += 2min;
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(c.Size(), 2u);  // expired but not yet swept
  clock->now += 8min;
  c.Get("x");
  EXPECT_EQ(c.Size(), 0u);
}

TEST(ExpiringCache, DeleteIfRemovesOnlyTheSameValue) {
  ExpiringCache<std::shared_ptr<int>> c;
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  c.Set("k", first);
  c.Set("k", second);      // a newer entry replaced the first
  c.DeleteIf("k", first);  // the first one's clean-up must not remove the newer entry
  EXPECT_EQ(c.Get("k"), second);
  c.DeleteIf("k", second);
  EXPECT_EQ(c.Get("k"), std::nullopt);
  EXPECT_EQ(*first, 1);  // expiry and deletion never touch the values themselves
}

TEST(ExpiringCache, SafeForConcurrentUse) {
  ExpiringCache<int> c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 5000; ++i) {
        auto key = std::to_string((i + t) % 50);
        c.Set(key, i);
        c.Get(key);
        if (i % 7 == 0) c.Delete(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(c.Size(), 50u);
}

}  // namespace
}  // namespace toolbox
