// "Open" of the storage folder in the real binary, with a stand-in xdg-open
// first on its PATH: the answer says whether the folder could be shown, and
// why not. An opener that stays (it runs the file manager itself) is
// answered while it runs, and collected when it ends. A storage folder not
// made yet is made, as the first clip would make it, before it is shown.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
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
// "fail" as xdg-open does without a way to open it, "check" fails as a
// desktop's xdg-open does when the folder is not there, "stay" until a line
// comes through the release pipe (and writes on its error stream after
// that), anything else ends at once.
constexpr const char* kOpenerScript = R"sh(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$1" >> "$dir/opened"
case "$(cat "$dir/behaviour")" in
  fail) echo "xdg-open: no method available for opening '$1'" >&2; exit 3 ;;
  check) [ -e "$1" ] || { echo "xdg-open: file '$1' does not exist" >&2; exit 2; } ;;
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

// On a fresh machine the storage folder, and the home folder above it, are
// not there until the first clip; "Open" makes them as the clip would (the
// modes the service's umask leaves) and shows the folder. One where no
// folder can be made is answered with the reason, and nothing is opened.
TEST_F(OpenFolder, MakesAStorageFolderNotMadeYetOrSaysWhyItCannot) {
  ASSERT_FALSE(fs::exists(service_.root() / "home"));
  runWithDisplay(":99");
  testsupport::WriteFile(standIns() / "behaviour", "check");
  const auto reply = testsupport::Request(ServiceProcess::kPort, "GET", "/api/config/open-folder", {}, "", 60s);
  EXPECT_EQ(reply.body,
            R"({"code":"SUCCESS","data":{"status":"success","opened":")" + storage() + R"("},"message":null})" + "\n");
  EXPECT_TRUE(testsupport::Eventually([&] { return opened() == storage() + "\n"; }, 10s)) << opened();
  const mode_t umask = ::umask(0);
  ::umask(umask);
  for (const fs::path& folder : {service_.root() / "home", fs::path(storage())}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
    EXPECT_EQ(info.st_mode & 07777, 0777 & ~umask) << folder;
  }

  const std::string gone = (service_.root() / "unmounted" / "videos").string();
  struct Case {
    const char* name;
    std::function<void()> make;  // puts it in the folder's place
    std::string reason;
  };
  const Case cases[] = {
      {"a link to a disk that is gone", [&] { fs::create_symlink(gone, storage()); },
       "it is a link to " + gone + ", which does not exist"},
      {"a file", [&] { testsupport::WriteFile(storage(), "not a folder"); }, "it is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(storage());
    c.make();
    fs::remove(standIns() / "opened");
    const auto refused = testsupport::Request(ServiceProcess::kPort, "GET", "/api/config/open-folder", {}, "", 60s);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, R"({"code":"ERROR","data":null,"message":"failed to open folder: the storage folder )" +
                                storage() + " cannot be used: " + c.reason + R"("})" + "\n");
    EXPECT_EQ(opened(), "");
  }
}

}  // namespace
