// The worker program's own rules: its command line, the token it accepts,
// the browser's command line and the DevTools pipe's framing.

#include <algorithm>

#include <gtest/gtest.h>

#include "devtools_pipe.h"
#include "host_options.h"

namespace {

bool has(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

TEST(WorkerHost, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string url;  // "" when refused
    std::string dataDir;
  };
  const Case cases[] = {
      {{"--url", "http://127.0.0.1:1984/internal/webcam-worker", "--data-dir", "/data/w"},
       "http://127.0.0.1:1984/internal/webcam-worker", "/data/w"},
      {{"--data-dir=/d", "--url=http://localhost:1984/p"}, "http://localhost:1984/p", "/d"},
      {{"--url", "http://127.0.0.1:1984/p"}, "", ""},
      {{"--url", "file:///etc/passwd", "--data-dir", "/d"}, "", ""},
      {{"--url", "http://127.0.0.1:1984/p", "--data-dir", "/d", "--token", "abc"}, "", ""},
      {{"--url"}, "", ""},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto options = worker::ParseArgs(c.args, error);
    EXPECT_EQ(options ? options->url : "", c.url) << error;
    EXPECT_EQ(options ? options->dataDir : "", c.dataDir);
    EXPECT_EQ(options.has_value(), error.empty());
  }
}

TEST(WorkerHost, TokensAndThePageAddress) {
  const std::pair<std::string, bool> tokens[] = {
      {std::string(64, 'a'), true},
      {"6f1c2a3e-52b4-4c7e-9d1a-0b2c3d4e5f60", true},
      {"", false},
      {std::string(129, 'a'), false},
      {"abc&url=http://evil", false},
      {"abc def", false},
  };
  for (const auto& [token, valid] : tokens) EXPECT_EQ(worker::ValidToken(token), valid) << token;

  EXPECT_EQ(worker::PageURL("http://127.0.0.1:1984/internal/webcam-worker", "ab12"),
            "http://127.0.0.1:1984/internal/webcam-worker?token=ab12");
  EXPECT_EQ(worker::PageURL("http://127.0.0.1:1984/p?x=1", "ab12"), "http://127.0.0.1:1984/p?x=1&token=ab12");
  EXPECT_EQ(worker::OriginOf("http://127.0.0.1:1984/internal/webcam-worker"), "http://127.0.0.1:1984");
  EXPECT_EQ(worker::OriginOf("http://localhost:1984"), "http://localhost:1984");
}

TEST(WorkerHost, TheBrowsersCommandLine) {
  const worker::HostOptions options{"http://127.0.0.1:1984/internal/webcam-worker", "/data/worker"};
  const auto asUser = worker::BrowserArgs("/usr/bin/chromium", options, false, "");
  EXPECT_EQ(asUser.front(), "/usr/bin/chromium");
  EXPECT_EQ(asUser.back(), "about:blank");
  for (const char* flag : {"--headless", "--remote-debugging-pipe", "--user-data-dir=/data/worker", "--disable-gpu",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync",
                           "--no-first-run", "--disable-quic", "--disable-background-timer-throttling",
                           "--disable-renderer-backgrounding"}) {
    EXPECT_TRUE(has(asUser, flag)) << flag;
  }
  EXPECT_TRUE(std::any_of(asUser.begin(), asUser.end(), [](const std::string& a) {
    return a.starts_with("--disable-features=") && a.find("WebRtcHideLocalIpsWithMdns") != std::string::npos;
  }));
  EXPECT_FALSE(has(asUser, "--no-sandbox"));
  // The page itself is not on the command line: it is opened over the pipe.
  for (const auto& arg : asUser) EXPECT_EQ(arg.find("webcam-worker"), std::string::npos) << arg;

  const auto asRoot = worker::BrowserArgs("chromium", options, true, "  --use-fake-device-for-media-stream\t--x=1 ");
  EXPECT_TRUE(has(asRoot, "--no-sandbox"));
  EXPECT_EQ(std::vector<std::string>(asRoot.end() - 3, asRoot.end()),
            (std::vector<std::string>{"--use-fake-device-for-media-stream", "--x=1", "about:blank"}));
}

TEST(WorkerHost, DevToolsMessagesAreSplitAtNulBytes) {
  std::string buffer = std::string(R"({"id":1,"result":{}})") + '\0' + "not json" + '\0' + R"({"method":"Target.t)";
  auto messages = worker::TakeMessages(buffer);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].value("id", 0), 1);
  EXPECT_EQ(buffer, R"({"method":"Target.t)");
  buffer += std::string(R"(argetCrashed","params":{"targetId":"T1"}})") + '\0';
  messages = worker::TakeMessages(buffer);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].value("method", ""), "Target.targetCrashed");
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
