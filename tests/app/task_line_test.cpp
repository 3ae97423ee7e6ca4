#include "app/task_line.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/log.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(TaskLine, WaitingWorkIsServedInTurnsBetweenCallersAndWithoutACallerInOrder) {
  // Static: its task may still be ending when the test is over.
  static app::TaskLine line(1, app::Log(), "task failed");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> ran;
  // The one task is busy while the work below queues up.
  line.Add([released] { released.wait(); });
  const int a = 0, b = 0, c = 0;
  const auto work = [&](std::string name) {
    return [&mu, &ran, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
    };
  };
  line.Add(work("a1"), &a);
  line.Add(work("a2"), &a);
  line.Add(work("a3"), &a);
  line.Add(work("b1"), &b);
  line.Add(work("b2"), &b);
  line.Add(work("c1"), &c);
  line.Add(work("x1"));
  line.Add(work("x2"));
  release.set_value();

  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        std::lock_guard lock(mu);
        return ran.size() == 8;
      },
      10s));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "c1", "x1", "x2", "a2", "b2", "a3"}));
}

}  // namespace
