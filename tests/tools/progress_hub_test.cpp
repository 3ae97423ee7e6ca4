/*
 * Exercises the progress hub, which fans one job's progress lines out to subscriber queues, and
 * the relay, which streams a joined caller's queue into a response. BeginOrJoin makes the first
 * caller the owner. Each later caller gets its own queue and the current percent, and EndJob
 * closes those queues. Broadcast drops lines for a full queue rather than waiting. RelayJoined
 * writes until a terminal status line arrives or the client goes away.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/json.h"
#include "net/conn.h"
#include "tools/progress_hub.h"
#include "tools/progress_stream.h"
#include "tools_test_util.h"

namespace {

using namespace std::chrono_literals;
using tools::ProgressHub;
using tools::ProgressLine;
using tools::ProgressQueue;

// Collects what a relay writes.
class LineWriter : public net::ResponseWriter {
 public:
  net::Header& Header() override { return header_; }
  void WriteHeader(int) override {}
  // Called from the relay thread while the test may read body() at the same time, so both take
  // mu_.
  bool Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    body_.append(data);
    return true;
  }
  void Flush() override {}
  base::Result<std::unique_ptr<net::Conn>> Hijack() override { return base::Fail("not supported"); }
  int Status() const override { return 200; }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }

 private:
  net::Header header_;
  std::mutex mu_;
  std::string body_;
};

// Takes lines with a zero wait until Next reports anything but a line, so it returns only what is
// buffered now and stops at either TimedOut or Closed.
std::vector<std::string> drain(ProgressQueue& queue) {
  std::vector<std::string> lines;
  std::string line;
  while (queue.Next(line, 0ms) == ProgressQueue::Take::Line) lines.push_back(line);
  return lines;
}

TEST(ProgressHub, BroadcastNeverWaitsAndAFullQueueLosesLinesForItselfOnly) {
  ProgressHub hub;
  auto slow = hub.AddSubscriber();
  auto quick = hub.AddSubscriber();
  std::vector<std::string> quickLines;
  // Quick is drained after every broadcast so it never fills, while slow is not read until the
  // loop ends.
  for (int i = 1; i <= 30; ++i) {
    hub.Broadcast(ProgressLine("downloading").Int("progress", i));
    for (auto& line : drain(*quick)) quickLines.push_back(line);
  }
  EXPECT_EQ(quickLines.size(), 30u);
  const auto slowLines = drain(*slow);
  ASSERT_EQ(slowLines.size(), tools::kProgressQueueCapacity);
  EXPECT_EQ(slowLines.back(), "{\"status\": \"downloading\", \"progress\": 20}\n");

  // Lines offered before the close are still handed out, then the close.
  hub.RemoveSubscriber(slow);
  hub.Broadcast(ProgressLine("success"));
  hub.CloseAll();
  std::string line;
  EXPECT_EQ(quick->Next(line, 0ms), ProgressQueue::Take::Line);
  EXPECT_EQ(line, "{\"status\": \"success\"}\n");
  EXPECT_EQ(quick->Next(line, 0ms), ProgressQueue::Take::Closed);
  // CloseAll reaches only current subscribers, so the removed queue is left open and empty and a
  // zero wait times out.
  EXPECT_EQ(slow->Next(line, 0ms), ProgressQueue::Take::TimedOut);  // removed, not closed
}

TEST(ProgressHub, OneJobAtATimeJoinersGetThePercentAndTheEnd) {
  ProgressHub hub;
  ProgressHub::Entry owner = hub.BeginOrJoin();
  EXPECT_TRUE(owner.owner());
  // The percent recorded here is what a later joiner receives as its starting point.
  hub.SetPercent(42);
  ProgressHub::Entry joiner = hub.BeginOrJoin();
  ASSERT_FALSE(joiner.owner());
  EXPECT_EQ(joiner.percent, 42);
  hub.Broadcast(ProgressLine("downloading").Int("progress", 50));
  // Ending the job closes the joiner's queue behind the one broadcast line, and the next
  // BeginOrJoin starts a fresh job.
  hub.EndJob();
  EXPECT_FALSE(hub.Running());
  EXPECT_EQ(drain(*joiner.joined).size(), 1u);
  std::string line;
  EXPECT_EQ(joiner.joined->Next(line, 0ms), ProgressQueue::Take::Closed);
  // The next caller owns a new job, starting from 0.
  ProgressHub::Entry next = hub.BeginOrJoin();
  EXPECT_TRUE(next.owner());
  EXPECT_EQ(hub.Percent(), 0);
  hub.EndJob();
}

TEST(ProgressStream, JoinedCallerRelaysUntilTheTerminalLineOrItsDeparture) {
  ProgressHub hub;
  ASSERT_TRUE(hub.BeginOrJoin().owner());
  auto entry = hub.BeginOrJoin();
  net::Request request;
  LineWriter writer;
  // The relay runs on its own thread because it blocks until the job reaches a terminal line.
  std::thread relay([&] { tools::RelayJoined(writer, request, hub, entry.joined, "join\n"); });
  hub.Broadcast(ProgressLine("downloading").Int("progress", 7));
  hub.Broadcast(ProgressLine("error").Str("message", R"(extraction failed: open C:\Users\x\"file".zip)"));
  // The error line is terminal, so the relay has already stopped and this line never reaches the
  // writer.
  hub.Broadcast(ProgressLine("downloading").Int("progress", 8));  // after the end: not relayed
  relay.join();
  const auto lines = toolstest::Lines(writer.body());
  // The expected lines are the join preamble, progress 7 and the error; lines[2] shows backslashes
  // and quotes escaped, and parsing it gives back the original message.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "join");
  EXPECT_EQ(lines[2], R"({"status": "error", "message": "extraction failed: open C:\\Users\\x\\\"file\".zip"})");
  EXPECT_EQ(api::ParseJSON(lines[2]).value()["message"], R"(extraction failed: open C:\Users\x\"file".zip)");

  // A caller whose client goes away leaves the hub at once; the job goes on.
  auto second = hub.BeginOrJoin();
  std::atomic<bool> gone{false};
  net::Request leaving;
  leaving.setGoneProbe([&] { return gone.load(); });
  LineWriter other;
  std::thread relay2([&] { tools::RelayJoined(other, leaving, hub, second.joined, "join\n"); });
  // The sleep lets the relay start waiting before the probe reports the client gone.
  std::this_thread::sleep_for(50ms);
  gone = true;
  relay2.join();
  EXPECT_EQ(other.body(), "join\n");
  hub.Broadcast("late\n");
  // The relay removed its queue when it left, so the late broadcast is not delivered to it.
  EXPECT_TRUE(drain(*second.joined).empty());  // no longer in the hub
  EXPECT_TRUE(hub.Running());
  hub.EndJob();
}

}  // namespace
