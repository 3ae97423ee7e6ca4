#include "platform/free_memory.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_status.h"

namespace {

int64_t residentKiB() { return testsupport::ProcessStatusField(::getpid(), "VmRSS").value_or(0); }

// Large request bodies decoded on many threads at once, as a busy service
// takes them: once they are freed and handed back, the process is about as
// large as before, whatever threads they passed through.
TEST(FreeMemory, LargeBlocksFreedOnManyThreadsGoBackToTheSystem) {
  if (!testsupport::kResidentSizeTells) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  platform::KeepLargeBlocksInOwnMappings();
  constexpr size_t kBlock = 16 << 20;
  { std::string first(kBlock, 'f'); }
  const int64_t before = residentKiB();
  ASSERT_GT(before, 0);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < 3; ++round) {
        std::string body(kBlock, static_cast<char>('a' + t));
        std::string decoded = body;
        ASSERT_EQ(decoded.back(), body.front());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  platform::ReturnFreeMemory();

  // 384 MiB went through; without their own mappings each thread's arena
  // kept about two blocks of it.
  EXPECT_LT(residentKiB() - before, 32 * 1024) << "before " << before << " KiB";
}

}  // namespace
