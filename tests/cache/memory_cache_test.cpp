#include "cache/cache.h"
#include "cache/memory_cache.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A clock that only moves when the test moves it.
class FakeClock {
 public:
  FakeClock() : now_(std::chrono::nanoseconds(std::chrono::seconds(1740800000)).count()) {}
  cache::Clock clock() {
    return [this] { return base::Time(std::chrono::nanoseconds(now_.load())); };
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }

 private:
  std::atomic<int64_t> now_;
};

TEST(MemoryCacheTest, ItemLivesUntilItsExpiryInclusive) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    bool sweep;
    bool found;
  };
  const Case cases[] = {
      {2900ms, false, true}, {2900ms, true, true}, {3s, true, true},
      {3100ms, false, false}, {3100ms, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.elapsed.count() << "ns sweep=" << c.sweep);
    FakeClock clock;
    cache::MemoryCache memory(clock.clock());
    memory.Set("k", std::make_shared<const std::string>("v"), 3s);
    clock.Advance(c.elapsed);
    if (c.sweep) memory.ClearExpired();
    auto value = memory.Get<std::string>("k");
    EXPECT_EQ(value != nullptr, c.found);
    if (value) {
      EXPECT_EQ(*value, "v");
    }
  }
}

TEST(MemoryCacheTest, ZeroOrNegativeTimeToLiveNeverExpires) {
  for (auto ttl : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5s)}) {
    FakeClock clock;
    cache::MemoryCache memory(clock.clock());
    memory.Set("k", std::make_shared<int>(7), ttl);
    clock.Advance(24h * 365 * 100);
    memory.ClearExpired();
    ASSERT_NE(memory.Get<int>("k"), nullptr);
    EXPECT_EQ(*memory.Get<int>("k"), 7);
  }
}

TEST(MemoryCacheTest, SetOnExistingKeyReplacesValueAndExpiry) {
  FakeClock clock;
  cache::MemoryCache memory(clock.clock());
  memory.Set("k", std::make_shared<int>(1), 1s);
  memory.Set("k", std::make_shared<int>(2), 10s);
  clock.Advance(5s);
  ASSERT_NE(memory.Get<int>("k"), nullptr);
  EXPECT_EQ(*memory.Get<int>("k"), 2);

  memory.Set("k", std::make_shared<int>(3), 0s);
  clock.Advance(1h);
  memory.ClearExpired();
  EXPECT_EQ(*memory.Get<int>("k"), 3);

  memory.Set("k", std::make_shared<int>(4), 1s);
  clock.Advance(2s);
  EXPECT_EQ(memory.Get<int>("k"), nullptr);
}

TEST(MemoryCacheTest, ValuesAreSharedNotCopied) {
  FakeClock clock;
  cache::MemoryCache memory(clock.clock());
  auto stored = std::make_shared<const std::string>("snapshot");
  memory.Set("k", stored, 0s);
  EXPECT_EQ(memory.Get<std::string>("k").get(), stored.get());
  EXPECT_EQ(memory.Get<int>("k"), nullptr) << "a value is only handed out as the type it was stored as";
  EXPECT_EQ(memory.Get<std::string>("missing"), nullptr);
}

TEST(MemoryCacheTest, WithoutSweepExpiredItemsStayButAreNeverReturned) {
  FakeClock clock;
  auto memory = cache::New(0s, clock.clock());
  memory->Set("a", std::make_shared<int>(1), 1s);
  memory->Set("b", std::make_shared<int>(2), 0s);
  clock.Advance(2s);
  EXPECT_EQ(memory->Get<int>("a"), nullptr);
  EXPECT_EQ(memory->Len(), 2u);
  memory->ClearExpired();
  EXPECT_EQ(memory->Len(), 1u);
  EXPECT_NE(memory->Get<int>("b"), nullptr);
}

TEST(MemoryCacheTest, SweepTaskRemovesExpiredItems) {
  FakeClock clock;
  auto memory = cache::New(1ms, clock.clock());
  memory->Set("old", std::make_shared<int>(1), 1s);
  memory->Set("forever", std::make_shared<int>(2), 0s);
  clock.Advance(2s);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (memory->Len() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(memory->Len(), 1u);
  EXPECT_NE(memory->Get<int>("forever"), nullptr);

  memory->StopSweep();
  memory->Set("later", std::make_shared<int>(3), 1s);
  clock.Advance(2s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(memory->Len(), 2u) << "a stopped sweep removes nothing";
}

TEST(AppCacheTest, OneSharedInstanceWhoseSweepStartsOnce) {
  EXPECT_EQ(&cache::AppCache(), &cache::AppCache());
  cache::Init();
  cache::Init();
  cache::AppCache().Set("system_time_snapshot", std::make_shared<const std::string>("s"), 3s);
  ASSERT_NE(cache::AppCache().Get<std::string>("system_time_snapshot"), nullptr);
}

}  // namespace
