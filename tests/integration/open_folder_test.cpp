// "Open" of the storage folder in the real binary, with a stand-in xdg-open
// first on its PATH: the answer says whether the folder could be shown, and
// why not. An opener that stays (it runs the file manager itself) is
// answered while it runs, and collected when it ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/process_tree.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ServiceProcess;

// Notes the folder it is given, then does what the behaviour file says:
// "fail" as xdg-open does without a way to open it, "stay" until a line
// comes through the release pipe (and writes on its error stream after
// that), anything else ends at once.
constexpr const char* kOpenerScript = R"sh(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$1" >> "$dir/opened"
case "$(cat "$dir/behaviour")" in
  fail) echo "xdg-open: no method available for opening '$1'" >&2; exit 3 ;;
  stay)
    echo $$ > "$dir/pid"
    read line < "$dir/release"
    echo "the file manager was closed" >&2
    echo closed >> "$dir/opened" ;;
esac
)sh";

class OpenFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteFile(standIns() / "xdg-open", kOpenerScript);
    fs::permissions(standIns() / "xdg-open", fs::perms(0755));
    ASSERT_EQ(::mkfifo((standIns() / "release").c_str(), 0600), 0);
    service_.setEnv("PATH", standIns().string() + ":/usr/bin:/bin");
  }

  // The program started anew unless it already runs with this display.
  void runWithDisplay(const std::string& display) {
    if (service_.running() && display == display_) return;
    if (service_.running()) {
      ASSERT_EQ(service_.Stop(SIGTERM), 0);
    }
    service_.setEnv("DISPLAY", display);
    service_.setEnv("WAYLAND_DISPLAY", "");
    display_ = display;
    ASSERT_TRUE(service_.Start()) << service_.console();
  }

  fs::path standIns() const { return service_.root() / "stand-ins"; }
  std::string storage() const { return (service_.root() / "home" / "KIVANDOR_VIDEOS").string(); }
  std::string opened() const {
    std::error_code ec;
    return fs::exists(standIns() / "opened", ec) ? testsupport::ReadFile(standIns() / "opened") : "";
  }
  // Lets the staying opener end: a line through its pipe, once it listens.
  bool release() const {
    return testsupport::Eventually(
        [&] {
          const int pipe = ::open((standIns() / "release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (pipe < 0) return false;
          const bool written = ::write(pipe, "go\n", 3) == 3;
          ::close(pipe);
          return written;
        },
        10s);
  }

  ServiceProcess service_;
  std::string display_;
};

TEST_F(OpenFolder, AnswersWhetherTheFolderCouldBeShown) {
  struct Case {
    const char* name;
    std::string display;
    std::string behaviour;
    int status;
    std::string message;  // of a failure
  };
  const Case cases[] = {
      {"no desktop session", "", "succeed", 500,
       "failed to open folder: no desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"the opener fails", ":99", "fail", 500,
       "failed to open folder: xdg-open: no method available for opening '" + storage() +
           "' (xdg-open: exit status 3)"},
      {"the opener ends", ":99", "succeed", 200, ""},
      {"the opener stays", ":99", "stay", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runWithDisplay(c.display);
    testsupport::WriteFile(standIns() / "behaviour", c.behaviour);
    fs::remove(standIns() / "opened");
    const auto reply = testsupport::Request(ServiceProcess::kPort, "GET", "/api/config/open-folder", {}, "", 60s);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, R"({"code":"SUCCESS","data":{"status":"success","opened":")" + storage() +
                                R"("},"message":null})" + "\n");
    } else {
      EXPECT_EQ(reply.body, R"({"code":"ERROR","data":null,"message":")" + c.message + R"("})" + "\n");
    }
    // Without a desktop session nothing is tried.
    if (c.display.empty()) {
      EXPECT_EQ(opened(), "");
    } else {
      EXPECT_TRUE(testsupport::Eventually([&] { return opened() == storage() + "\n"; }, 10s)) << opened();
    }
  }

  // The staying opener was answered while it ran; it writes on after that
  // (to a stream still read), ends, and is collected.
  std::optional<testsupport::ProcessEntry> opener;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const std::string pid = testsupport::ReadFile(standIns() / "pid");
        if (!pid.ends_with('\n')) return false;
        opener = testsupport::ReadProcessEntry(std::stoi(pid));
        return true;
      },
      10s));
  ASSERT_TRUE(opener && !opener->zombie());
  EXPECT_EQ(opened(), storage() + "\n");
  ASSERT_TRUE(release());
  EXPECT_TRUE(testsupport::Eventually([&] { return opened() == storage() + "\nclosed\n"; }, 10s)) << opened();
  EXPECT_TRUE(testsupport::Eventually([&] { return !testsupport::StillThere(*opener); }, 10s))
      << "the opener was not collected";
}

}  // namespace
