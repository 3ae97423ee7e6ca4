/*
 * Drives the lib-check route end to end. A fixture points the user folders, an empty PATH and the
 * archive URL and SHA-256 variables at a loopback download server. Each test then POSTs to the
 * route and reads back its newline-delimited JSON status lines. The tests check which tools are
 * fetched, how archives are flattened into the tools folder, what versions.json records, the error
 * line each failure ends with, and how a second caller joins a running install. Installed hooks
 * count readiness signals and record streaming-server pause flags in a record shared with the
 * check's own thread, and environment overrides are stacked and undone newest first.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "fakes/download_server.h"
#include "fakes/stand_ins.h"
#include "media/hooks.h"
#include "media/lib_check.h"
#include "media/media.h"
#include "media/tools.h"
#include "media_test_util.h"
#include "platform/process.h"
#include "support/archive_writer.h"
#include "support/http_client.h"
#include "support/router_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mediatest::Lines;
using testsupport::ScopedEnv;

// Served paths on the fake download server; the go2rtc path carries v1.9.14, the version
// go2rtcInPlace records and a fresh install writes.
constexpr const char* kFFmpegPath = "/static/ffmpeg-bundle.zip";
constexpr const char* kGo2rtcPath = "/releases/download/v1.9.14/go2rtc.zip";
// minFree is read in megabytes, as the 507 message below shows, so 1 MB never blocks a test.
constexpr const char* kCheck = "/api/config/lib-check?minFree=1";

// Hashes the exact bytes to be served by writing them to a scratch file first, since the digest
// helper reads from a path; the same scratch file is overwritten on each call.
std::string sha256Of(const std::string& content, const fs::path& scratch) {
  testsupport::WriteFile(scratch, content);
  return *base::FileSHA256Hex(scratch.string());
}

// Sets how the fake server hands out a body: pieceSize bytes at a time, pause between pieces, with
// or without a Content-Length header; stallAfter stays -1 except in the stall case.
fakes::ServedFile servedAs(size_t pieceSize, std::chrono::milliseconds pause = 0ms, bool contentLength = true,
                           long long stallAfter = -1) {
  fakes::ServedFile file;
  file.pieceSize = pieceSize;
  file.pause = pause;
  file.contentLength = contentLength;
  file.stallAfter = stallAfter;
  return file;
}

std::string readFile(const fs::path& path) { return testsupport::ReadFile(path); }

// Requires all three execute bits (owner, group and other), not just one; a failed stat counts as
// not executable.
bool executable(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0111) == 0111;
}

// Downloads that go on may pause for a while on a busy machine; only a test
// of a stalled download sets a short limit.
constexpr auto kPatientStallLimit = std::chrono::seconds(60);

// The tools folder, the archives on a loopback server, and the recorder's
// routes on another; PATH holds nothing, so no tool is provided by the system.
class LibCheckTest : public testing::Test {
 public:
  // folders_ is declared before path_, so its root exists when path_ builds the value; PATH then
  // names a folder with nothing in it.
  LibCheckTest() : path_("PATH", (folders_.root() / "empty-path").string()) {
    fs::create_directories(folders_.root() / "empty-path");
    // Init and the stall limit are set only after the environment already names the test folders
    // and the empty PATH.
    media::Init();
    media::SetDownloadStallTimeout(kPatientStallLimit);
    // The hooks keep what they record in a shared record and stay installed
    // after the test: the tools check calls them from its own thread, which
    // may still run when the test is over.
    media::LibsReadyHook = [hooks = hooks_] { ++hooks->libsReady; };
    // Each flag is appended under the lock, since the check's thread writes while the test may
    // read.
    media::StreamingServerUpdatingHook = [hooks = hooks_](bool updating) {
      std::lock_guard lock(hooks->mu);
      hooks->updating.push_back(updating);
    };
  }
  ~LibCheckTest() override {
    while (!env_.empty()) env_.pop_back();  // newest first, so each restores what it found
  }

  // Serves an archive and points the task at it.
  void serveFFmpeg(const std::string& archive, fakes::ServedFile file = {}) {
    // The body is always set here, so a caller's ServedFile only chooses the pacing.
    file.body = archive;
    downloads_.Add(kFFmpegPath, file);
    // Pushed onto env_, so a later push of the same variable overrides this one until the fixture
    // ends; the failure cases spoil one setting that way.
    env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_FFMPEG_ARCHIVE_URL", downloads_.url(kFFmpegPath)));
    env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_FFMPEG_ARCHIVE_SHA256",
                                               sha256Of(archive, folders_.root() / "digest-scratch")));
  }
  void serveGo2rtc(const std::string& archive) {
    fakes::ServedFile file;
    file.body = archive;
    downloads_.Add(kGo2rtcPath, file);
    env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_GO2RTC_ARCHIVE_URL", downloads_.url(kGo2rtcPath)));
    env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_GO2RTC_ARCHIVE_SHA256",
                                               sha256Of(archive, folders_.root() / "digest-scratch")));
  }

  // Builds a zip whose tools sit in two subfolders of bundle/ beside a README, so the installer's
  // flattening and skipping can be seen; toolContent lets a test make the ffmpeg entry large.
  std::string ffmpegZip(const std::string& toolContent = "ffmpeg build") {
    const fs::path zip = folders_.root() / "ffmpeg-bundle.zip";
    testsupport::WriteArchiveEntries(zip, "zip",
                                     {{"bundle/bin/ffmpeg", toolContent},
                                      {"bundle/bin/ffprobe", "ffprobe build"},
                                      {"bundle/bin/ffplay", "ffplay build"},
                                      {"bundle/legacy/ffmpeg_legacy", "legacy build"},
                                      {"bundle/README.txt", "not a tool"}});
    return readFile(zip);
  }

  // go2rtc is present and current while the ffmpeg version is empty, so only the ffmpeg archive is
  // due (taskTotal 1 where this is used).
  void go2rtcInPlace() {
    testsupport::WriteFile(folders_.tools() / "go2rtc", "server");
    testsupport::WriteFile(folders_.tools() / "versions.json", R"({"ffmpeg":"","go2rtc":"v1.9.14"})");
  }

  // Sends to the route server's port with a 20-second limit; tests pass another method or target
  // to reach the refusals.
  testsupport::HttpResponse check(const std::string& target = kCheck, const std::string& method = "POST") {
    return testsupport::Request(server_.port(), method, target, {}, "", 20s);
  }

  // Returns a copy taken under the lock, so the test compares without holding mu while the check's
  // thread may still append.
  std::vector<bool> updating() {
    std::lock_guard lock(hooks_->mu);
    return hooks_->updating;
  }
  int libsReady() const { return hooks_->libsReady; }

  mediatest::UserFolders folders_;
  ScopedEnv path_;
  fakes::FakeDownloadServer downloads_;
  testsupport::RouterServer server_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  // libsReady is atomic and updating is guarded by mu because both are written from the tools
  // check's thread.
  struct HookRecord {
    std::atomic<int> libsReady{0};
    std::mutex mu;
    std::vector<bool> updating;
  };
  std::shared_ptr<HookRecord> hooks_ = std::make_shared<HookRecord>();
};

// Progress values of the lines of one status, in order.
std::vector<int> progressOf(const std::vector<std::string>& lines, const std::string& status) {
  std::vector<int> values;
  // A line such as {"status": "downloading", "progress": 42, "taskIndex": 1} matches, the rest
  // begins "42, ..." and stoi stops at the comma, giving 42.
  const std::string prefix = "{\"status\": \"" + status + "\", \"progress\": ";
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) values.push_back(std::stoi(line.substr(prefix.size())));
  }
  return values;
}

TEST_F(LibCheckTest, InstallsToolsFlatFromASubFolderAndRecordsTheVersion) {
  go2rtcInPlace();
  // 300 KiB of random bytes hardly compress, so the archive goes out in about twenty 16 KiB
  // pieces, enough for several progress lines.
  serveFFmpeg(ffmpegZip(mediatest::RandomBytes(300 * 1024, 1)), servedAs(16 * 1024));

  const auto reply = check();
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  const auto lines = Lines(reply.body);
  // At least the start, progress, extracting and success lines.
  ASSERT_GE(lines.size(), 4u) << reply.body;
  EXPECT_EQ(lines.front(),
            R"({"status": "downloading", "message": "starting download ffmpeg_temp", "taskIndex": 1, "taskTotal": 1})");
  EXPECT_EQ(lines.back(), R"({"status": "success", "message": "updated libs installed"})");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"status": "extracting", "message": "extracting ffmpeg_temp", "taskIndex": 1, "taskTotal": 1})"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"status": "downloading", "progress": 100, "taskIndex": 1, "taskTotal": 1})"),
            lines.end());
  // Each phase must report progress, never go down, and finish at 100.
  for (const std::string status : {"downloading", "extracting"}) {
    const auto values = progressOf(lines, status);
    ASSERT_FALSE(values.empty()) << status;
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << status;
    EXPECT_EQ(values.back(), 100) << status;
  }

  // Tools from bundle/bin and bundle/legacy land flat in the tools folder as executables; the
  // README, the bundle folder and the downloaded ffmpeg_temp.zip do not.
  for (const char* tool : {"ffmpeg", "ffprobe", "ffplay", "ffmpeg_legacy"}) {
    EXPECT_TRUE(executable(folders_.tools() / tool)) << tool;
  }
  EXPECT_EQ(readFile(folders_.tools() / "ffplay"), "ffplay build");
  EXPECT_FALSE(fs::exists(folders_.tools() / "README.txt"));
  EXPECT_FALSE(fs::exists(folders_.tools() / "bundle"));
  EXPECT_FALSE(fs::exists(folders_.tools() / "ffmpeg_temp.zip"));
  // Only the ffmpeg entry changes, to 7.1.0; the go2rtc entry written by go2rtcInPlace stays.
  EXPECT_EQ(readFile(folders_.tools() / "versions.json"), R"({"ffmpeg":"7.1.0","go2rtc":"v1.9.14"})");
  EXPECT_TRUE(downloads_.lastUserAgent().starts_with("Mozilla/5.0"));
  // The ready hook runs on the check's thread, so the test waits for it rather than reading at
  // once.
  EXPECT_TRUE(mediatest::WaitUntil([&] { return libsReady() == 1; }, 2s));
  // The streaming server was left alone, and told to carry on at the end.
  EXPECT_EQ(updating(), std::vector<bool>{false});

  // Everything is in place now: one "ok" line, nothing downloaded.
  const auto again = check();
  EXPECT_EQ(again.body, "{\"status\": \"ok\", \"message\": \"libs are up to date\"}\n");
  // Still the first call's single request: the second found everything current.
  EXPECT_EQ(downloads_.requests(kFFmpegPath), 1);
  // An up-to-date check fires the ready hook too, bringing the count to 2.
  EXPECT_TRUE(mediatest::WaitUntil([&] { return libsReady() == 2; }, 2s));
}

TEST_F(LibCheckTest, FailedDownloadsEndWithTheirErrorLineAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(LibCheckTest&)> arrange;
    std::string lastLinePrefix;
  };
  // Cases run one after another in the same fixture; each calls serveFFmpeg again, replacing the
  // previous case's URL and digest before pushing its own override.
  const Case cases[] = {
      {"404",
       [](LibCheckTest& t) {
         t.serveFFmpeg(t.ffmpegZip());
         // A path the fake server was never given yields the 404 line.
         t.env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_FFMPEG_ARCHIVE_URL", t.downloads_.url("/gone.zip")));
       },
       R"({"status": "error", "message": "download failed with status: 404 Not Found", "taskIndex": 1)"},
      {"wrong digest",
       [](LibCheckTest& t) {
         t.serveFFmpeg(t.ffmpegZip());
         // Sixty-four hex digits, the right length for SHA-256, that do not match the archive.
         t.env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_FFMPEG_ARCHIVE_SHA256", std::string(64, 'a')));
       },
       R"({"status": "error", "message": "download checksum mismatch: expected aaaa)"},
      {"no digest configured",
       [](LibCheckTest& t) {
         t.serveFFmpeg(t.ffmpegZip());
         // A blank digest is treated as none configured.
         t.env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_FFMPEG_ARCHIVE_SHA256", " "));
       },
       R"({"status": "error", "message": "download failed: no SHA-256 checksum is configured for ffmpeg_temp")"},
      {"stall",
       [](LibCheckTest& t) {
         // Pieces of 4096 bytes with stallAfter 8192 and a 500 ms limit; the elapsed-time bound
         // below shows the short limit, not the patient one, ended this download.
         t.serveFFmpeg(t.ffmpegZip(mediatest::RandomBytes(100 * 1024, 2)),
                       servedAs(4096, 0ms, true, 8192));
         media::SetDownloadStallTimeout(500ms);
       },
       R"({"status": "error", "message": "download write failed: no data received for 500 ms", "taskIndex": 1)"},
      {"nothing wanted in the archive",
       [](LibCheckTest& t) {
         // A zip holding only a text file under docs/ gives the installer nothing to install.
         const fs::path zip = t.folders_.root() / "other.zip";
         testsupport::WriteArchiveEntries(zip, "zip", {{"docs/ffmpeg.txt", "no tools here"}});
         t.serveFFmpeg(testsupport::ReadFile(zip));
       },
       R"({"status": "error", "message": "extraction failed: no lib binaries found in zip", "taskIndex": 1)"},
      {"unreachable server",
       [](LibCheckTest& t) {
         t.serveFFmpeg(t.ffmpegZip());
         // The expected line shows the connection to this loopback address being refused.
         t.env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_FFMPEG_ARCHIVE_URL", "http://127.0.0.1:9/x.zip"));
       },
       R"({"status": "error", "message": "download failed: Get \"http://127.0.0.1:9/x.zip\": dial tcp 127.0.0.1:9: connect: connection refused")"},
  };
  go2rtcInPlace();
  for (const Case& c : cases) {
    // Reset for every case because the stall case lowers it to 500 ms and later cases would
    // otherwise inherit that.
    media::SetDownloadStallTimeout(kPatientStallLimit);
    c.arrange(*this);
    const auto started = std::chrono::steady_clock::now();
    const auto reply = check();
    // Every failure must end within 5 s, far below both the 60-second patient limit and the
    // 20-second request limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    const auto lines = Lines(reply.body);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_TRUE(lines.back().starts_with(c.lastLinePrefix)) << c.name << ": " << lines.back();
    // Exactly one line may carry the error status: the last one.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find("\"error\"") != std::string::npos; }), 1)
        << c.name;
    // A failure leaves no installed ffmpeg, no downloaded archive, and versions.json unchanged.
    EXPECT_FALSE(fs::exists(folders_.tools() / "ffmpeg")) << c.name;
    EXPECT_FALSE(fs::exists(folders_.tools() / "ffmpeg_temp.zip")) << c.name;
    EXPECT_EQ(readFile(folders_.tools() / "versions.json"), R"({"ffmpeg":"","go2rtc":"v1.9.14"})") << c.name;
  }
  // No failed check fires the ready hook.
  EXPECT_EQ(libsReady(), 0);
}

TEST_F(LibCheckTest, ToolThatIsRunningIsReplacedWithoutDisturbingIt) {
  go2rtcInPlace();
  // A real program running from the tools folder under the name of the tool
  // to be replaced: writing into its file would fail ("text file busy").
  fs::copy_file("/bin/sleep", folders_.tools() / "ffmpeg");
  platform::ProcessOptions options;
  options.argv = {(folders_.tools() / "ffmpeg").string(), "30"};
  auto running = platform::Process::Start(options);
  ASSERT_TRUE(running) << running.error().message();
  serveFFmpeg(ffmpegZip());

  EXPECT_EQ(Lines(check().body).back(), R"({"status": "success", "message": "updated libs installed"})");
  EXPECT_EQ(readFile(folders_.tools() / "ffmpeg"), "ffmpeg build");
  // The sleeping program must still be alive after its file was replaced.
  EXPECT_FALSE((*running)->exited());
  for (const auto& entry : fs::directory_iterator(folders_.tools())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();  // no temporary left
  }
  (*running)->Kill();
  (*running)->Wait();
}

TEST_F(LibCheckTest, DownloadWithoutLengthReportsNoDownloadProgress) {
  go2rtcInPlace();
  // 512-byte pieces and no Content-Length header, so the downloaded amount has no total to be
  // measured against.
  serveFFmpeg(ffmpegZip(), servedAs(512, 0ms, false));
  const auto lines = Lines(check().body);
  EXPECT_TRUE(progressOf(lines, "downloading").empty());
  // Extraction still knows its total, so its progress lines remain.
  EXPECT_FALSE(progressOf(lines, "extracting").empty());
  EXPECT_EQ(lines.back(), R"({"status": "success", "message": "updated libs installed"})");
  EXPECT_EQ(readFile(folders_.tools() / "ffmpeg"), "ffmpeg build");
}

TEST_F(LibCheckTest, OnlyTheMissingServerIsFetchedWhileTheServerIsPaused) {
  for (const char* tool : {"ffmpeg", "ffprobe", "ffplay", "ffmpeg_legacy"}) {
    testsupport::WriteFile(folders_.tools() / tool, "old");
  }
  // ffmpeg is recorded at 7.1.0, the version a fresh install writes, while go2rtc is at v1.8.0,
  // older than the v1.9.14 the check wants.
  testsupport::WriteFile(folders_.tools() / "versions.json", R"({"ffmpeg":"7.1.0","go2rtc":"v1.8.0"})");
  const fs::path archive = folders_.root() / "go2rtc.7z";
  // A 7-Zip archive with the server in a subfolder, so another format and another flattening are
  // exercised.
  testsupport::WriteArchiveEntries(archive, "7zip", {{"go2rtc_linux/go2rtc", "new server"}});
  serveGo2rtc(readFile(archive));
  env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_GO2RTC_ARCHIVE_URL", downloads_.url(kGo2rtcPath)));

  const auto lines = Lines(check().body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            R"({"status": "downloading", "message": "starting download go2rtc_temp", "taskIndex": 1, "taskTotal": 1})");
  EXPECT_EQ(lines.back(), R"({"status": "success", "message": "updated libs installed"})");
  EXPECT_EQ(readFile(folders_.tools() / "go2rtc"), "new server");
  // The ffmpeg tools keep their old contents: only go2rtc was fetched.
  EXPECT_EQ(readFile(folders_.tools() / "ffmpeg"), "old");
  EXPECT_EQ(readFile(folders_.tools() / "versions.json"), R"({"ffmpeg":"7.1.0","go2rtc":"v1.9.14"})");
  // The streaming server is paused (true) for its own replacement and resumed (false) after,
  // unlike the single false when only ffmpeg changes.
  EXPECT_EQ(updating(), (std::vector<bool>{true, false}));
}

TEST_F(LibCheckTest, ServerPublishedAsTheBareProgramIsInstalledAsIt) {
  for (const char* tool : {"ffmpeg", "ffprobe", "ffplay", "ffmpeg_legacy"}) {
    testsupport::WriteFile(folders_.tools() / tool, "old");
  }
  testsupport::WriteFile(folders_.tools() / "versions.json", R"({"ffmpeg":"7.1.0","go2rtc":""})");
  // The body is the program itself, not an archive.
  serveGo2rtc("\x7f" "ELF a bare server program");
  EXPECT_EQ(Lines(check().body).back(), R"({"status": "success", "message": "updated libs installed"})");
  EXPECT_EQ(readFile(folders_.tools() / "go2rtc"), "\x7f" "ELF a bare server program");
  EXPECT_TRUE(executable(folders_.tools() / "go2rtc"));
}

TEST_F(LibCheckTest, ToolsThatTheSystemProvidesNeedNoDownload) {
  // The distribution's ffmpeg, ffprobe and ffplay on PATH, the tools folder
  // empty of them: only the streaming server is fetched.
  const fs::path bin = folders_.root() / "system-bin";
  // Three executable scripts on the new PATH; ffmpeg_legacy is provided by neither PATH nor the
  // tools folder.
  for (const char* tool : {"ffmpeg", "ffprobe", "ffplay"}) {
    testsupport::WriteFile(bin / tool, "#!/bin/sh\n");
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  // Overrides the fixture's empty PATH until the end of this test.
  ScopedEnv path("PATH", bin.string());
  const fs::path archive = folders_.root() / "go2rtc.zip";
  testsupport::WriteArchiveEntries(archive, "zip", {{"go2rtc", "server"}});
  serveGo2rtc(readFile(archive));

  const auto lines = Lines(check().body);
  EXPECT_EQ(lines.back(), R"({"status": "success", "message": "updated libs installed"})");
  EXPECT_EQ(downloads_.requests(kFFmpegPath), 0);
  EXPECT_EQ(media::FFmpegPath(), (bin / "ffmpeg").string());
  EXPECT_EQ(media::getBinaryPath("go2rtc"), (folders_.tools() / "go2rtc").string());
  // With no copy in either place, the bare name comes back.
  EXPECT_EQ(media::getBinaryPath("ffmpeg_legacy"), "ffmpeg_legacy");

  // Forced, everything is fetched again.
  serveFFmpeg(ffmpegZip());
  // force=true fetches both archives even though the system provides ffmpeg, hence taskTotal 2.
  const auto forced = Lines(check(std::string(kCheck) + "&force=true").body);
  EXPECT_EQ(forced.front(),
            R"({"status": "downloading", "message": "starting download ffmpeg_temp", "taskIndex": 1, "taskTotal": 2})");
  EXPECT_EQ(forced.back(), R"({"status": "success", "message": "updated libs installed"})");
  // After the forced install the tools folder's ffmpeg is chosen over the one on PATH.
  EXPECT_EQ(media::FFmpegPath(), (folders_.tools() / "ffmpeg").string());
}

TEST_F(LibCheckTest, RefusedBeforeAnyJob) {
  go2rtcInPlace();
  serveFFmpeg(ffmpegZip());
  const auto get = check(kCheck, "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("Allow"), "POST");
  EXPECT_EQ(get.body, "{\"code\":\"ERROR\",\"data\":null,\"message\":\"method not allowed\"}\n");

  // 999999999999 MB can't be free, so the call is refused with 507 and a single JSON body instead
  // of a stream.
  const auto full = check("/api/config/lib-check?minFree=999999999999");
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.header("Content-Type"), "application/json");
  EXPECT_EQ(full.header("Cache-Control"), "no-cache");
  EXPECT_EQ(full.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(full.body,
            "{\"code\":\"ERROR\",\"data\":null,\"message\":\"not enough disk space (min 999999999999MB required)\"}\n");
  // Neither refusal reached the download server.
  EXPECT_EQ(downloads_.requests(kFFmpegPath), 0);
}

TEST_F(LibCheckTest, SecondCallerJoinsTheRunningInstallAndReceivesTheSameLines) {
  go2rtcInPlace();
  // About two seconds of download, so that the second caller comes in during it.
  serveFFmpeg(ffmpegZip(mediatest::RandomBytes(200 * 1024, 3)),
              servedAs(4 * 1024, 40ms));

  testsupport::HttpResponse first;
  // The first caller owns the install and runs on its own thread so the test can call again
  // meanwhile.
  std::thread owner([&] { first = check(); });
  // Waits until the download has been requested, then a little longer, so the second call lands
  // mid-download.
  ASSERT_TRUE(downloads_.WaitForRequests(kFFmpegPath, 1, 5s));
  std::this_thread::sleep_for(200ms);
  const auto second = check();
  owner.join();

  const auto owned = Lines(first.body);
  const auto joined = Lines(second.body);
  ASSERT_GE(joined.size(), 2u) << second.body;
  // The joined caller's first line reports the current progress together with the join message.
  EXPECT_TRUE(joined.front().starts_with(R"({"status": "downloading", "progress": )")) << joined.front();
  EXPECT_TRUE(joined.front().ends_with(R"(, "message": "joining existing download"})")) << joined.front();
  EXPECT_EQ(joined.back(), R"({"status": "success", "message": "updated libs installed"})");
  EXPECT_EQ(owned.back(), joined.back());
  // After its join line, the joined caller saw a run of the owner's lines,
  // without the announcements meant for the owner alone.
  std::vector<std::string> relayed(joined.begin() + 1, joined.end());
  std::vector<std::string> broadcast;
  // The owner's lines without the start and extraction announcements.
  for (const auto& line : owned) {
    if (line.find("\"message\": \"starting download") == std::string::npos &&
        line.find("\"message\": \"extracting") == std::string::npos) {
      broadcast.push_back(line);
    }
  }
  // The relayed lines must appear as one contiguous run among them.
  EXPECT_NE(std::search(broadcast.begin(), broadcast.end(), relayed.begin(), relayed.end()), broadcast.end())
      << second.body;
  // The join came early enough to relay at least five download progress lines.
  EXPECT_GE(progressOf(relayed, "downloading").size(), 5u);
  // Both callers were served by one download.
  EXPECT_EQ(downloads_.requests(kFFmpegPath), 1);
}

}  // namespace
