/*
 * Tests net::DialInBackground, which reports each dial's end through a callback, against the
 * blocking net::DialTCP. Each background dial takes a deadline that covers the lookup as well as
 * the connect, plus a stop token. DialEnds gathers the reported endings under a mutex so a test
 * can wait for a given number of them. A name server that never answers means names resolve only
 * through the hosts entries it is given, and a full listener leaves connects hanging. Thread
 * counts read from the process status show that waiting dials and pending lookups do not each hold
 * a thread.
 */
#include "net/dial_watch.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket.h"
#include "support/full_listener.h"
#include "support/process_status.h"
#include "support/silent_name_server.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// How the dials ended, as their callbacks told: "" for a connection, else
// the error.
class DialEnds {
 public:
  // The callback captures this, so a DialEnds must outlive every dial that may still report to it.
  // Each call appends "" for a socket or the error text, in arrival order.
  net::DialDone Callback() {
    return [this](base::Result<net::Socket> dialled) {
      std::lock_guard lock(mu_);
      ends_.push_back(dialled ? "" : dialled.error().message());
    };
  }
  // Waits up to 30 seconds for at least count endings, records a failure without stopping the
  // test, and returns a copy of whatever has arrived.
  std::vector<std::string> WaitFor(size_t count) {
    EXPECT_TRUE(testsupport::Eventually([&] { return size() >= count; }, 30s)) << size();
    std::lock_guard lock(mu_);
    return ends_;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return ends_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ends_;
};

// Each case requires the background dial to end with exactly the text DialTCP gives. The stopped
// case skips the direct dial, because with a 60-second timeout it would only end at the deadline.
// 127.1 is parsed as an address without a lookup, and desk-camera resolves from the hosts entry.
TEST(DialInBackground, EndsAsDialTCPWould) {
  // No name is ever answered by a server: a name that connects was found in
  // the hosts file.
  testsupport::SilentNameServer names("127.0.0.1 desk-camera\n");
  ASSERT_TRUE(names.ok()) << names.why();
  testsupport::FullListener hanging;
  ASSERT_TRUE(hanging.full());
  auto open = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(open) << open.error().message();
  const std::string openPort = std::to_string(open->LocalPort());
  const std::string hangingPort = std::to_string(hanging.port());
  struct Case {
    std::string host;
    std::string port;
    std::chrono::milliseconds timeout;
    bool stopped;
    std::string end;
  };
  const Case cases[] = {
      {"127.0.0.1", openPort, 10s, false, ""},
      {"127.0.0.3", "9", 10s, false, "dial tcp 127.0.0.3:9: connect: connection refused"},
      {"127.0.0.1", hangingPort, 300ms, false, "dial tcp 127.0.0.1:" + hangingPort + ": i/o timeout"},
      {"127.0.0.1", hangingPort, 60s, true, "dial tcp 127.0.0.1:" + hangingPort + ": operation was canceled"},
      {"127.1", openPort, 10s, false, ""},  // an address in a short form: no lookup either
      {"desk-camera", openPort, 10s, false, ""},
      {"localhost", openPort, 10s, false, ""},
      {"desk-camera", "9", 10s, false, "dial tcp desk-camera:9: connect: connection refused"},
      {"desk-camera", hangingPort, 300ms, false, "dial tcp desk-camera:" + hangingPort + ": i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + c.port);
    if (!c.stopped) {
      auto direct = net::DialTCP(c.host, c.port, c.timeout);
      EXPECT_EQ(direct ? "" : direct.error().message(), c.end);
    }
    DialEnds ends;
    std::stop_source stop;
    net::DialInBackground(c.host, c.port, net::Socket::Clock::now() + c.timeout, stop.get_token(), ends.Callback());
    // The stop is requested after DialInBackground has returned, so it has to cancel a connect
    // that is already waiting.
    if (c.stopped) stop.request_stop();
    EXPECT_EQ(ends.WaitFor(1), std::vector<std::string>{c.end});
  }
}

// All 100 connects hang on the full listener while the process gains at most one thread. After the
// stop, every dial ends as canceled, and the listener's hanging connects drop to zero, showing the
// sockets were closed.
TEST(DialInBackground, WaitingDialsHoldOneThreadBetweenThemAndEndWhenStopped) {
  testsupport::FullListener hanging;
  ASSERT_TRUE(hanging.full());
  const auto threads = [] { return testsupport::ProcessStatusField(getpid(), "Threads").value_or(0); };
  const int64_t before = threads();
  constexpr size_t kDials = 100;
  DialEnds ends;
  std::stop_source stop;
  for (size_t i = 0; i < kDials; ++i) {
    net::DialInBackground("127.0.0.1", std::to_string(hanging.port()), net::Socket::Clock::now() + 60s,
                          stop.get_token(), ends.Callback());
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return hanging.HangingConnects() >= kDials; }, 30s))
      << hanging.HangingConnects();
  EXPECT_LE(threads(), before + 1);
  EXPECT_EQ(ends.size(), 0u);

  stop.request_stop();
  const std::vector<std::string> ended = ends.WaitFor(kDials);
  EXPECT_EQ(ended, std::vector<std::string>(
                       kDials, "dial tcp 127.0.0.1:" + std::to_string(hanging.port()) + ": operation was canceled"));
  EXPECT_TRUE(testsupport::Eventually([&] { return hanging.HangingConnects() == 0; }, 30s));
}

TEST(DialInBackground, LookupsThatHangHoldNoThreadAndEndAtTheDeadlineOrWhenStopped) {
  testsupport::SilentNameServer names;
  ASSERT_TRUE(names.ok()) << names.why();
  const auto threads = [] { return testsupport::ProcessStatusField(getpid(), "Threads").value_or(0); };
  // The deadline counts the lookup in.
  struct Case {
    std::chrono::milliseconds timeout;
    bool stopped;
    std::string end;
  };
  // A lookup that is never answered ends with the lookup error rather than an address, either as
  // an i/o timeout at the 300 ms deadline or as canceled once stopped.
  for (const Case& c : {Case{300ms, false, "dial tcp: lookup nosuch.invalid: i/o timeout"},
                        Case{60s, true, "dial tcp: lookup nosuch.invalid: operation was canceled"}}) {
    SCOPED_TRACE(c.end);
    DialEnds ends;
    std::stop_source stop;
    net::DialInBackground("nosuch.invalid", "554", net::Socket::Clock::now() + c.timeout, stop.get_token(),
                          ends.Callback());
    if (c.stopped) stop.request_stop();
    EXPECT_EQ(ends.WaitFor(1), std::vector<std::string>{c.end});
  }

  const int64_t before = threads();
  constexpr size_t kDials = 100;
  DialEnds ends;
  std::stop_source stop;
  std::vector<std::string> canceled;
  for (size_t i = 0; i < kDials; ++i) {
    const std::string host = "nosuch-" + std::to_string(i) + ".invalid";
    net::DialInBackground(host, "554", net::Socket::Clock::now() + 60s, stop.get_token(), ends.Callback());
    canceled.push_back("dial tcp: lookup " + host + ": operation was canceled");
  }
  // Every name is asked for at once, none waiting for another's answer.
  ASSERT_TRUE(testsupport::Eventually([&] { return names.NamesAsked().size() >= kDials + 1; }, 30s))
      << names.NamesAsked().size();
  EXPECT_LE(threads(), before + 1);
  EXPECT_EQ(ends.size(), 0u);

  stop.request_stop();
  std::vector<std::string> ended = ends.WaitFor(kDials);
  // Endings arrive in any order, so both lists are sorted before comparing.
  std::sort(ended.begin(), ended.end());
  std::sort(canceled.begin(), canceled.end());
  EXPECT_EQ(ended, canceled);
}

}  // namespace
