/*
 * Drives the lib-check route end to end. A RouterServer serves the recorder's routes, a
 * FakeDownloadServer on loopback serves the FFmpeg and go2rtc archives, and toolstest::UserFolders
 * provides the tools folder. Each test sets up the tools folder and versions.json, points the
 * archive variables at the fake server with matching SHA-256 digests, posts a check and reads the
 * newline-delimited JSON reply. The fixture empties PATH and installs hooks that count readiness
 * and record pause and resume calls. Environment overrides pile up in env_ and are undone newest
 * first.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "fakes/download_server.h"
#include "fakes/stand_ins.h"
#include "fakes/tls_front.h"
#include "platform/process.h"
#include "support/archive_writer.h"
#include "support/http_client.h"
#include "support/router_server.h"
#include "support/test_ca.h"
#include "tools/hooks.h"
#include "tools/lib_check.h"
#include "tools/tool_paths.h"
#include "tools/tools.h"
#include "tools_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using toolstest::Lines;
using testsupport::ScopedEnv;

constexpr const char* kFFmpegPath = "/static/ffmpeg-bundle.zip";
constexpr const char* kGo2rtcPath = "/releases/download/v1.9.14/go2rtc.zip";
// minFree=1 asks for only 1 MB free, so the space check passes on any machine. RefusedBeforeAnyJob
// raises it to make the check fail.
constexpr const char* kCheck = "/api/config/lib-check?minFree=1";

// Hashes through the same file digest the service uses. Every call overwrites one shared scratch
// file.
std::string sha256Of(const std::string& content, const fs::path& scratch) {
  testsupport::WriteFile(scratch, content);
  return *base::FileSHA256Hex(scratch.string());
}

// Builds the serving options: piece size, pause between pieces, whether Content-Length is sent,
// and stallAfter. serveFFmpeg fills in the body later.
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

mode_t permissionsOf(const fs::path& path) {
  struct stat info;
  // Only the permission bits are kept, so a result compares directly with 0755. A failed stat
  // gives 0.
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

bool executable(const fs::path& path) {
  struct stat info;
  // All three execute bits must be set, not only the owner's.
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0111) == 0111;
}

// A tool put in place the way a working installation has it: executable.
void writeTool(const fs::path& path, const std::string& content) {
  testsupport::WriteFile(path, content);
  // Owner rwx and group r-x: the program can run, which is what the check requires of a tool it
  // counts as in place.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Downloads that go on may pause for a while on a busy machine; only a test
// of a stalled download sets a short limit.
constexpr auto kPatientStallLimit = std::chrono::seconds(60);

// The tools folder, the archives on a loopback server, and the recorder's
// routes on another; PATH holds nothing, so no tool is provided by the system.
class LibCheckTest : public testing::Test {
 public:
  // folders_ is declared before path_, so its root already exists when the PATH value is built.
  // The folder itself is created in the body, and it stays empty.
  LibCheckTest() : path_("PATH", (folders_.root() / "empty-path").string()) {
    fs::create_directories(folders_.root() / "empty-path");
    tools::Init();
    // The stall case lowers this limit. The fixture and each loop of cases set it back first, so a
    // short limit never carries into another download.
    tools::SetDownloadStallTimeout(kPatientStallLimit);
    // The hooks keep what they record in a shared record and stay installed
    // after the test: the tools check calls them from its own thread, which
    // may still run when the test is over.
    tools::LibsReadyHook = [hooks = hooks_] { ++hooks->libsReady; };
    tools::StreamingServerUpdatingHook = [hooks = hooks_](bool updating) {
      std::lock_guard lock(hooks->mu);
      hooks->updating.push_back(updating);
    };
  }
  ~LibCheckTest() override {
    while (!env_.empty()) env_.pop_back();  // newest first, so each restores what it found
  }

  // Serves an archive and points the task at it.
  void serveFFmpeg(const std::string& archive, fakes::ServedFile file = {}) {
    // Each call pushes another URL and digest pair onto env_. A later push of the same variable
    // wins until the fixture ends, which lets cases override one half.
    file.body = archive;
    downloads_.Add(kFFmpegPath, file);
    env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_FFMPEG_ARCHIVE_URL", downloads_.url(kFFmpegPath)));
    // The digest is of the exact bytes served, so the download passes verification unless a case
    // overrides it.
    env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_FFMPEG_ARCHIVE_SHA256",
                                               sha256Of(archive, folders_.root() / "digest-scratch")));
  }
  void serveGo2rtc(const std::string& archive, const std::string& path = kGo2rtcPath) {
    fakes::ServedFile file;
    file.body = archive;
    downloads_.Add(path, file);
    env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_GO2RTC_ARCHIVE_URL", downloads_.url(path)));
    env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_GO2RTC_ARCHIVE_SHA256",
                                               sha256Of(archive, folders_.root() / "digest-scratch")));
  }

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

  // The FFmpeg set installed, the streaming server as recorded, and its
  // program not in place: a check fetches only the server.
  void ffmpegSetInPlace(const std::string& recordedGo2rtc = "") {
    // Writes the FFmpeg set as current at 7.1.0 and removes the server's program. A check then has
    // only go2rtc to fetch, unless the caller writes a server back.
    for (const char* tool : {"ffmpeg", "ffprobe", "ffplay", "ffmpeg_legacy"}) writeTool(folders_.tools() / tool, "old");
    fs::remove(folders_.tools() / "go2rtc");
    testsupport::WriteFile(folders_.tools() / "versions.json",
                           R"({"ffmpeg":"7.1.0","go2rtc":")" + recordedGo2rtc + R"("})");
  }

  void go2rtcInPlace() {
    writeTool(folders_.tools() / "go2rtc", "server");
    // The server is in place as v1.9.14 and the FFmpeg version is empty, so a check fetches only
    // the FFmpeg set.
    testsupport::WriteFile(folders_.tools() / "versions.json", R"({"ffmpeg":"","go2rtc":"v1.9.14"})");
  }

  testsupport::HttpResponse check(const std::string& target = kCheck, const std::string& method = "POST") {
    // The 20 s client timeout covers the whole streamed reply, from the first line to the last.
    return testsupport::Request(server_.port(), method, target, {}, "", 20s);
  }

  // Copied under the lock, because the hook may append from the check's thread at the same time.
  std::vector<bool> updating() {
    std::lock_guard lock(hooks_->mu);
    return hooks_->updating;
  }
  int libsReady() const { return hooks_->libsReady; }

  toolstest::UserFolders folders_;
  ScopedEnv path_;
  fakes::FakeDownloadServer downloads_;
  testsupport::RouterServer server_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  // Shared between the fixture and the installed hooks. libsReady is atomic because it is bumped
  // without the mutex.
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
  // Progress lines put the status first and the progress second, so this exact prefix picks them
  // out. stoi stops at the following comma. Example: {"status": "downloading", "progress": 42,
  // ...} gives 42.
  const std::string prefix = "{\"status\": \"" + status + "\", \"progress\": ";
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) values.push_back(std::stoi(line.substr(prefix.size())));
  }
  return values;
}

TEST_F(LibCheckTest, InstallsToolsFlatFromASubFolderAndRecordsTheVersion) {
  go2rtcInPlace();
  // 300 KiB of random tool content in 16 KiB pieces gives enough progress lines to check their
  // order.
  serveFFmpeg(ffmpegZip(toolstest::RandomBytes(300 * 1024, 1)), servedAs(16 * 1024));

  const auto reply = check();
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  const auto lines = Lines(reply.body);
  ASSERT_GE(lines.size(), 4u) << reply.body;
  // taskIndex 1 of taskTotal 1: the server is already in place, so the FFmpeg set is the only
  // task.
  EXPECT_EQ(lines.front(),
            R"({"status": "downloading", "message": "starting download ffmpeg_temp", "taskIndex": 1, "taskTotal": 1})");
  EXPECT_EQ(lines.back(), R"({"status": "success", "message": "updated libs installed"})");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"status": "extracting", "message": "extracting ffmpeg_temp", "taskIndex": 1, "taskTotal": 1})"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"status": "downloading", "progress": 100, "taskIndex": 1, "taskTotal": 1})"),
            lines.end());
  // Within each phase, progress never goes down and ends at 100.
  for (const std::string status : {"downloading", "extracting"}) {
    const auto values = progressOf(lines, status);
    ASSERT_FALSE(values.empty()) << status;
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << status;
    EXPECT_EQ(values.back(), 100) << status;
  }

  for (const char* tool : {"ffmpeg", "ffprobe", "ffplay", "ffmpeg_legacy"}) {
    EXPECT_TRUE(executable(folders_.tools() / tool)) << tool;
  }
  EXPECT_EQ(readFile(folders_.tools() / "ffplay"), "ffplay build");
  EXPECT_FALSE(fs::exists(folders_.tools() / "README.txt"));
  EXPECT_FALSE(fs::exists(folders_.tools() / "bundle"));
  // The downloaded archive is removed once its tools are installed.
  EXPECT_FALSE(fs::exists(folders_.tools() / "ffmpeg_temp.zip"));
  // The FFmpeg version goes from empty to 7.1.0, and the server's recorded version stays as it
  // was.
  EXPECT_EQ(readFile(folders_.tools() / "versions.json"), R"({"ffmpeg":"7.1.0","go2rtc":"v1.9.14"})");
  EXPECT_TRUE(downloads_.lastUserAgent().starts_with("Mozilla/5.0"));
  // The hook may fire on the check's own thread after the reply ends, so the test waits for it.
  EXPECT_TRUE(toolstest::WaitUntil([&] { return libsReady() == 1; }, 2s));
  // The streaming server was left alone, and told to carry on at the end.
  EXPECT_EQ(updating(), std::vector<bool>{false});

  // Everything is in place now: one "ok" line, nothing downloaded.
  const auto again = check();
  EXPECT_EQ(again.body, "{\"status\": \"ok\", \"message\": \"libs are up to date\"}\n");
  // Still one request: the second check downloaded nothing, yet it signals readiness again.
  EXPECT_EQ(downloads_.requests(kFFmpegPath), 1);
  EXPECT_TRUE(toolstest::WaitUntil([&] { return libsReady() == 2; }, 2s));
}

TEST_F(LibCheckTest, FailedDownloadsEndWithTheirErrorLineAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(LibCheckTest&)> arrange;
    std::string lastLinePrefix;
  };
  // Cases run one after another on the same fixture, so their overrides pile up. A case that
  // changes a variable pushes it after serveFFmpeg so that it wins.
  const Case cases[] = {
      {"404",
       [](LibCheckTest& t) {
         t.serveFFmpeg(t.ffmpegZip());
         // Pushed after serveFFmpeg, so this URL replaces the served one while the digest stays
         // valid.
         t.env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_FFMPEG_ARCHIVE_URL", t.downloads_.url("/gone.zip")));
       },
       R"x({"status": "error", "message": "download failed with status: 404 Not Found from 127.0.0.1: the FFmpeg tools 7.1.0 could not be downloaded. Try again later, or install FFmpeg from the system's packages (ffmpeg)", "taskIndex": 1)x"},
      {"wrong digest",
       [](LibCheckTest& t) {
         t.serveFFmpeg(t.ffmpegZip());
         // Sixty-four 'a's make a well-formed digest that does not match the archive.
         t.env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_FFMPEG_ARCHIVE_SHA256", std::string(64, 'a')));
       },
       R"({"status": "error", "message": "download checksum mismatch: expected aaaa)"},
      {"no digest configured",
       [](LibCheckTest& t) {
         t.serveFFmpeg(t.ffmpegZip());
         // A blank digest counts as none configured, as the expected line says.
         t.env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_FFMPEG_ARCHIVE_SHA256", " "));
       },
       R"({"status": "error", "message": "download failed: no SHA-256 checksum is configured for ffmpeg_temp: KIVANDOR_FFMPEG_ARCHIVE_URL is set without KIVANDOR_FFMPEG_ARCHIVE_SHA256", "taskIndex": 1)"},
      {"stall",
       [](LibCheckTest& t) {
         // 100 KiB in 4 KiB pieces with stallAfter 8192. The 500 ms limit set here makes the error
         // line come quickly. The loop sets the patient limit back before the next case.
         t.serveFFmpeg(t.ffmpegZip(toolstest::RandomBytes(100 * 1024, 2)),
                       servedAs(4096, 0ms, true, 8192));
         tools::SetDownloadStallTimeout(500ms);
       },
       R"x({"status": "error", "message": "download write failed: the FFmpeg tools 7.1.0 could not be downloaded from 127.0.0.1: the download stopped: no data received for 500 ms. Check the internet connection, or install FFmpeg from the system's packages (ffmpeg)", "taskIndex": 1)x"},
      {"nothing wanted in the archive",
       [](LibCheckTest& t) {
         const fs::path zip = t.folders_.root() / "other.zip";
         // A valid zip with no tool names in it: download and digest pass, and only extraction
         // fails.
         testsupport::WriteArchiveEntries(zip, "zip", {{"docs/ffmpeg.txt", "no tools here"}});
         t.serveFFmpeg(testsupport::ReadFile(zip));
       },
       R"({"status": "error", "message": "extraction failed: no lib binaries found in zip", "taskIndex": 1)"},
      {"unreachable server",
       [](LibCheckTest& t) {
         t.serveFFmpeg(t.ffmpegZip());
         // The expected line says this loopback port refuses the connection.
         t.env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_FFMPEG_ARCHIVE_URL", "http://127.0.0.1:9/x.zip"));
       },
       R"x({"status": "error", "message": "download failed: the FFmpeg tools 7.1.0 could not be downloaded from 127.0.0.1: the connection was refused. Check the internet connection, or install FFmpeg from the system's packages (ffmpeg)", "taskIndex": 1)x"},
  };
  go2rtcInPlace();
  for (const Case& c : cases) {
    tools::SetDownloadStallTimeout(kPatientStallLimit);
    c.arrange(*this);
    const auto started = std::chrono::steady_clock::now();
    const auto reply = check();
    // Far below the patient stall limit: a failure is told at once, not after it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;
    const auto lines = Lines(reply.body);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_TRUE(lines.back().starts_with(c.lastLinePrefix)) << c.name << ": " << lines.back();
    // Exactly one error line: the failure is reported once and ends the stream.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find("\"error\"") != std::string::npos; }), 1)
        << c.name;
    EXPECT_FALSE(fs::exists(folders_.tools() / "ffmpeg")) << c.name;
    EXPECT_FALSE(fs::exists(folders_.tools() / "ffmpeg_temp.zip")) << c.name;
    // versions.json stays as go2rtcInPlace wrote it: a failed task records nothing.
    EXPECT_EQ(readFile(folders_.tools() / "versions.json"), R"({"ffmpeg":"","go2rtc":"v1.9.14"})") << c.name;
  }
  // No failed case signalled readiness.
  EXPECT_EQ(libsReady(), 0);
}

TEST_F(LibCheckTest, ToolThatIsRunningIsReplacedWithoutDisturbingIt) {
  go2rtcInPlace();
  // A real program running from the tools folder under the name of the tool
  // to be replaced: writing into its file would fail ("text file busy").
  fs::copy_file("/bin/sleep", folders_.tools() / "ffmpeg");
  // The copied sleep runs from the tool's own path for 30 s. The install must swap in a new file
  // rather than write into the running one.
  platform::ProcessOptions options;
  options.argv = {(folders_.tools() / "ffmpeg").string(), "30"};
  auto running = platform::Process::Start(options);
  ASSERT_TRUE(running) << running.error().message();
  serveFFmpeg(ffmpegZip());

  EXPECT_EQ(Lines(check().body).back(), R"({"status": "success", "message": "updated libs installed"})");
  EXPECT_EQ(readFile(folders_.tools() / "ffmpeg"), "ffmpeg build");
  // Still running: the name now points at new content while the old program goes on.
  EXPECT_FALSE((*running)->exited());
  for (const auto& entry : fs::directory_iterator(folders_.tools())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();  // no temporary left
  }
  (*running)->Kill();
  (*running)->Wait();
}

TEST_F(LibCheckTest, DownloadWithoutLengthReportsNoDownloadProgress) {
  go2rtcInPlace();
  // 512-byte pieces without Content-Length: with no total, no download percentage is reported, but
  // extraction still reports its progress.
  serveFFmpeg(ffmpegZip(), servedAs(512, 0ms, false));
  const auto lines = Lines(check().body);
  EXPECT_TRUE(progressOf(lines, "downloading").empty());
  EXPECT_FALSE(progressOf(lines, "extracting").empty());
  EXPECT_EQ(lines.back(), R"({"status": "success", "message": "updated libs installed"})");
  EXPECT_EQ(readFile(folders_.tools() / "ffmpeg"), "ffmpeg build");
}

TEST_F(LibCheckTest, OnlyTheMissingServerIsFetchedWhileTheServerIsPaused) {
  for (const char* tool : {"ffmpeg", "ffprobe", "ffplay", "ffmpeg_legacy"}) writeTool(folders_.tools() / tool, "old");
  // The FFmpeg set is current at 7.1.0. The server is recorded as v1.8.0 but its program is
  // absent.
  testsupport::WriteFile(folders_.tools() / "versions.json", R"({"ffmpeg":"7.1.0","go2rtc":"v1.8.0"})");
  const fs::path archive = folders_.root() / "go2rtc.7z";
  // A 7-Zip archive with the program in a subfolder, so the test shows the program is found and
  // installed flat.
  testsupport::WriteArchiveEntries(archive, "7zip", {{"go2rtc_linux/go2rtc", "new server"}});
  serveGo2rtc(readFile(archive));
  env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_GO2RTC_ARCHIVE_URL", downloads_.url(kGo2rtcPath)));

  const auto lines = Lines(check().body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            R"({"status": "downloading", "message": "starting download go2rtc_temp", "taskIndex": 1, "taskTotal": 1})");
  EXPECT_EQ(lines.back(), R"({"status": "success", "message": "updated libs installed"})");
  EXPECT_EQ(readFile(folders_.tools() / "go2rtc"), "new server");
  EXPECT_EQ(readFile(folders_.tools() / "ffmpeg"), "old");
  EXPECT_EQ(readFile(folders_.tools() / "versions.json"), R"({"ffmpeg":"7.1.0","go2rtc":"v1.9.14"})");
  // The server is paused (true) before its program is replaced and resumed (false) after.
  EXPECT_EQ(updating(), (std::vector<bool>{true, false}));
}

// The project publishes the server's Linux builds as the bare program: it is
// taken whole under its own name, executable, and only with its digest.
TEST_F(LibCheckTest, ServerPublishedAsTheBareProgramIsInstalledOnlyWithItsDigest) {
  // Starts with the ELF magic bytes the way a Linux executable does, and is served as is, not
  // inside an archive.
  const std::string program = "\x7f" "ELF a bare server program";
  const std::string refused = R"({"status": "error", "message": "download checksum mismatch: expected )";
  struct Case {
    std::string name;
    std::string digest;  // empty: the program's own
    std::string lastLinePrefix;
  };
  const Case cases[] = {
      {"another digest", std::string(64, 'b'), refused + std::string(64, 'b') + ", got "},
      {"its own digest", "", R"({"status": "success", "message": "updated libs installed"})"},
  };
  for (const Case& c : cases) {
    // Each case starts from the same state: the FFmpeg set current, the server removed and its
    // version empty.
    ffmpegSetInPlace();
    serveGo2rtc(program, "/releases/download/v1.9.14/go2rtc_linux_amd64");
    // Pushed after serveGo2rtc, so the wrong digest wins over the matching one it set.
    if (!c.digest.empty()) {
      env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_GO2RTC_ARCHIVE_SHA256", c.digest));
    }
    const auto lines = Lines(check().body);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_TRUE(lines.back().starts_with(c.lastLinePrefix)) << c.name << ": " << lines.back();
    const std::set<std::string> ffmpegSet = {"ffmpeg", "ffprobe", "ffplay", "ffmpeg_legacy", "versions.json"};
    if (c.digest.empty()) {
      EXPECT_EQ(readFile(folders_.tools() / "go2rtc"), program) << c.name;
      // Mode 0755 regardless of how it was served: the bare program is made executable when
      // installed.
      EXPECT_EQ(permissionsOf(folders_.tools() / "go2rtc"), 0755) << c.name;
      EXPECT_EQ(readFile(folders_.tools() / "versions.json"), R"({"ffmpeg":"7.1.0","go2rtc":"v1.9.14"})") << c.name;
      std::set<std::string> withServer = ffmpegSet;
      withServer.insert("go2rtc");
      EXPECT_EQ(namesIn(folders_.tools()), withServer) << c.name;  // no download or temporary left
    } else {
      // A refused download records no server version.
      EXPECT_EQ(readFile(folders_.tools() / "versions.json"), R"({"ffmpeg":"7.1.0","go2rtc":""})") << c.name;
      EXPECT_EQ(namesIn(folders_.tools()), ffmpegSet) << c.name;  // nothing installed, the download gone
    }
  }
}

// Without overrides the server comes from its release downloads, as the
// build for the machine's architecture with that build's digest; an
// address of the owner's needs a digest of its own.
TEST_F(LibCheckTest, ServerDownloadIsTheReleaseBuildOfTheArchitectureUnlessOverridden) {
  // Calls go2rtcDownloadTask directly, with no download, to check which address, digest and
  // refusal it picks.
  const std::string folder = "/srv/kivandor/tools";
  const std::string release = "https://github.com/AlexxIT/go2rtc/releases/download/v1.9.14/";
  const std::string amd64Digest = "32d616af226bd731678ffde328b94cfb94e30339bfefc469cfb76323144615a6";
  const std::string arm64Digest = "359fabade8a7a51e81a55fe6df6b0ef81764a5e1d63179577534eaaa71904b50";
  const std::string own = "http://127.0.0.1:1/go2rtc-own-build";
  struct Case {
    std::string arch;
    std::string urlVariable;
    std::string digestVariable;
    std::string url;
    std::string sha256;
    std::string refusal;
  };
  const Case cases[] = {
      // the release's builds
      {"amd64", "", "", release + "go2rtc_linux_amd64", amd64Digest, ""},
      {"arm64", "", "", release + "go2rtc_linux_arm64", arm64Digest, ""},
      {"riscv64", "", "", "", "",
       "the streaming server go2rtc v1.9.14 has no release for this machine's architecture (riscv64): place the "
       "program go2rtc in /srv/kivandor/tools by hand"},
      // the owner's address, with or without its digest
      {"amd64", own, "", own, "",
       "no SHA-256 checksum is configured for go2rtc_temp: KIVANDOR_GO2RTC_ARCHIVE_URL is set without "
       "KIVANDOR_GO2RTC_ARCHIVE_SHA256"},
      {"amd64", own, std::string(64, 'c'), own, std::string(64, 'c'), ""},
      {"riscv64", own, std::string(64, 'c'), own, std::string(64, 'c'), ""},
      // the owner's digest for the release's address
      {"arm64", "", std::string(64, 'd'), release + "go2rtc_linux_arm64", std::string(64, 'd'), ""},
  };
  // Both ScopedEnv objects live for one iteration and are restored at its end. An empty value sets
  // the variable to "", which the cases show counts as no override.
  for (const Case& c : cases) {
    const std::string name = c.arch + " " + c.urlVariable + " " + c.digestVariable;
    ScopedEnv url("KIVANDOR_GO2RTC_ARCHIVE_URL", c.urlVariable);
    ScopedEnv digest("KIVANDOR_GO2RTC_ARCHIVE_SHA256", c.digestVariable);
    // The architecture is passed in, so the riscv64 refusal can be tested on any machine.
    const tools::DownloadTask task = tools::go2rtcDownloadTask(c.arch, folder);
    EXPECT_EQ(task.url, c.url) << name;
    EXPECT_EQ(task.sha256, c.sha256) << name;
    EXPECT_EQ(task.refusal, c.refusal) << name;
    EXPECT_EQ(task.name, "go2rtc_temp") << name;
    EXPECT_EQ(task.bareTool, "go2rtc") << name;
  }
}

// A download that fails says which tool it was, from which host, why in
// plain words, and what the owner can do about it.
TEST_F(LibCheckTest, FailedServerDownloadNamesTheToolTheHostAndWhatToDo) {
  // An HTTPS server whose certificate this machine does not trust.
  const testsupport::TestCA ca = testsupport::MakeTestCA(folders_.root() / "ca");
  // A TLS front on the download server's port, with a certificate from a test CA that this process
  // was not told to trust.
  fakes::TlsFront untrusted(ca.certFile.string(), ca.keyFile.string(), static_cast<uint16_t>(downloads_.port()));
  fakes::ServedFile moved;
  // Redirects to localhost:9, so the error must name the host the redirect led to, not the one
  // first asked.
  moved.redirectTo = "http://localhost:9/go2rtc_linux_amd64";
  downloads_.Add("/moved/go2rtc_linux_amd64", moved);

  const std::string server = "the streaming server go2rtc v1.9.14";
  const std::string checkConnection = "Check the internet connection";
  struct Case {
    std::string url;
    std::string cause;  // the message up to what to do
    std::string advice;
    bool causeGoesOn = false;  // the cause ends with the network's own words
  };
  // Each case gives a URL and the message it must produce. A .invalid name never resolves, which
  // gives the lookup failure.
  const Case cases[] = {
      {"http://127.0.0.1:9/go2rtc_linux_amd64",
       "download failed: " + server + " could not be downloaded from 127.0.0.1: the connection was refused. ",
       checkConnection},
      {"http://kivandor-release.invalid/go2rtc_linux_amd64",
       "download failed: " + server + " could not be downloaded from kivandor-release.invalid: the name could not be "
       "resolved. ",
       checkConnection},
      // the host named is the one the redirect led to
      {downloads_.url("/moved/go2rtc_linux_amd64"),
       "download failed: " + server + " could not be downloaded from localhost: the connection was refused. ",
       checkConnection},
      {"https://127.0.0.1:" + std::to_string(untrusted.port()) + "/go2rtc_linux_amd64",
       "download failed: " + server + " could not be downloaded from 127.0.0.1: the secure connection failed (",
       "Check the internet connection and the computer's date and time", true},
      {downloads_.url("/gone/go2rtc_linux_amd64"),
       "download failed with status: 404 Not Found from 127.0.0.1: " + server + " could not be downloaded. ",
       "Try again later"},
  };
  // Every message ends the same way: the advice, then the folder to place the program in, then the
  // task fields.
  const std::string insteadAndEnd =
      ", or place the program go2rtc in " + folders_.tools().string() + R"( by hand", "taskIndex": 1, "taskTotal": 1})";
  for (const Case& c : cases) {
    ffmpegSetInPlace();
    env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_GO2RTC_ARCHIVE_URL", c.url));
    // The digest is never compared: every case fails before the download completes.
    env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_GO2RTC_ARCHIVE_SHA256", std::string(64, 'a')));
    const auto lines = Lines(check().body);
    ASSERT_FALSE(lines.empty()) << c.url;
    const std::string& last = lines.back();
    const std::string head = R"({"status": "error", "message": ")" + c.cause;
    // In the TLS case the network's own words sit inside the parenthesis, so only the start and
    // the end of the line are checked.
    if (c.causeGoesOn) {
      EXPECT_TRUE(last.starts_with(head)) << last;
      EXPECT_TRUE(last.ends_with("). " + c.advice + insteadAndEnd)) << last;
    } else {
      EXPECT_EQ(last, head + c.advice + insteadAndEnd);
    }
    EXPECT_FALSE(fs::exists(folders_.tools() / "go2rtc")) << c.url;
    EXPECT_EQ(readFile(folders_.tools() / "versions.json"), R"({"ffmpeg":"7.1.0","go2rtc":""})") << c.url;
  }
}

// A server the owner placed in the tools folder (what a failed download
// tells him to do) is kept, and the supervisor told to try it; one that we
// installed in an older version is replaced, and so is any when forced.
TEST_F(LibCheckTest, ServerPlacedByHandIsKeptAndAnOlderOneOfOursReplaced) {
  struct Case {
    std::string name;
    std::string recorded;
    bool force;
    bool replaced;
  };
  const Case cases[] = {
      {"placed by hand", "", false, false},
      {"ours, older", "v1.8.0", false, true},
      {"placed by hand, forced", "", true, true},
  };
  const std::string release = "\x7f" "ELF the release build";
  for (const Case& c : cases) {
    // An empty recorded version means the service did not install the server. v1.8.0 means it did,
    // in an older version.
    ffmpegSetInPlace(c.recorded);
    testsupport::WriteFile(folders_.tools() / "go2rtc", "a server already there");
    // owner_all makes the existing server runnable, so only the recorded version and force decide
    // whether it is replaced.
    fs::permissions(folders_.tools() / "go2rtc", fs::perms::owner_all);
    serveGo2rtc(release, "/releases/download/v1.9.14/go2rtc_linux_amd64");
    // Served in every case, so a forced check also has the FFmpeg set to fetch.
    serveFFmpeg(ffmpegZip());  // fetched again when forced
    // downloads_ and hooks_ keep their counts across cases, so this case's activity is measured as
    // a difference.
    const int fetchedBefore = downloads_.requests("/releases/download/v1.9.14/go2rtc_linux_amd64");
    const size_t updatesBefore = updating().size();

    const auto body = check(std::string(kCheck) + (c.force ? "&force=true" : "")).body;
    const int fetched = downloads_.requests("/releases/download/v1.9.14/go2rtc_linux_amd64") - fetchedBefore;
    if (c.replaced) {
      EXPECT_EQ(Lines(body).back(), R"({"status": "success", "message": "updated libs installed"})") << c.name;
      EXPECT_EQ(fetched, 1) << c.name;
      EXPECT_EQ(readFile(folders_.tools() / "go2rtc"), release) << c.name;
    } else {
      EXPECT_EQ(body, "{\"status\": \"ok\", \"message\": \"libs are up to date\"}\n") << c.name;
      EXPECT_EQ(fetched, 0) << c.name;
      EXPECT_EQ(readFile(folders_.tools() / "go2rtc"), "a server already there") << c.name;
      EXPECT_EQ(readFile(folders_.tools() / "versions.json"), R"({"ffmpeg":"7.1.0","go2rtc":""})") << c.name;
      // A supervisor that found no server before starts this one now.
      const auto updates = updating();
      // Only this case's updates: a single resume (false) with no pause before it.
      EXPECT_EQ(std::vector<bool>(updates.begin() + updatesBefore, updates.end()), std::vector<bool>{false});
    }
  }
}

// A tool the check counts as in place is one the service can run: one
// without its execute bit (a server placed by hand, say) ends the check with
// an error that names it, its folder and what to do, and is neither started
// nor downloaded over; once it is made executable the check passes.
TEST_F(LibCheckTest, ToolInPlaceThatCannotRunEndsTheCheckWithWhatToDo) {
  struct Case {
    std::string name;
    std::string recordedGo2rtc;
    std::string notExecutable;
    bool go2rtcThere;
  };
  const Case cases[] = {
      {"server placed by hand", "", "go2rtc", true},
      {"server of ours", "v1.9.14", "go2rtc", true},
      {"a tool of the FFmpeg set", "v1.9.14", "ffprobe", true},
      {"a tool of the FFmpeg set while the server is to be fetched", "", "ffmpeg_legacy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ffmpegSetInPlace(c.recordedGo2rtc);
    if (c.go2rtcThere) writeTool(folders_.tools() / "go2rtc", "a server already there");
    const fs::path stuck = folders_.tools() / c.notExecutable;
    // Owner read-write and group read only: no execute bit at all.
    fs::permissions(stuck, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    serveGo2rtc("\x7f" "ELF the release build", "/releases/download/v1.9.14/go2rtc_linux_amd64");
    const int fetchedBefore = downloads_.requests("/releases/download/v1.9.14/go2rtc_linux_amd64");
    const size_t updatesBefore = updating().size();

    const auto reply = check();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status": "error", "message": ")" + c.notExecutable + " in " +
                              folders_.tools().string() + " cannot be run: make it executable (chmod +x " +
                              stuck.string() + ")\"}\n");
    // Nothing fetched, even in the case whose server is missing: the error stops the check before
    // any download.
    EXPECT_EQ(downloads_.requests("/releases/download/v1.9.14/go2rtc_linux_amd64"), fetchedBefore);
    EXPECT_EQ(updating().size(), updatesBefore) << "the supervisor is not told to start a server";
    EXPECT_EQ(readFile(folders_.tools() / "versions.json"),
              R"({"ffmpeg":"7.1.0","go2rtc":")" + c.recordedGo2rtc + R"("})");
    if (c.go2rtcThere) {
      EXPECT_EQ(readFile(folders_.tools() / "go2rtc"), "a server already there");
    }

    // Adding only the owner's execute bit is enough for the check to accept the tool.
    fs::permissions(stuck, fs::perms::owner_exec, fs::perm_options::add);
    const auto fixed = Lines(check().body);
    ASSERT_FALSE(fixed.empty());
    // With a server present nothing is left to do. With none, it is fetched now.
    EXPECT_EQ(fixed.back(), c.go2rtcThere ? R"({"status": "ok", "message": "libs are up to date"})"
                                          : R"({"status": "success", "message": "updated libs installed"})");
  }
  // One readiness signal per case, from the passing second check. The failed first checks give
  // none.
  EXPECT_TRUE(toolstest::WaitUntil([&] { return libsReady() == 4; }, 2s));
}

TEST_F(LibCheckTest, ToolsThatTheSystemProvidesNeedNoDownload) {
  // The distribution's ffmpeg, ffprobe and ffplay on PATH, the tools folder
  // empty of them: only the streaming server is fetched.
  const fs::path bin = folders_.root() / "system-bin";
  for (const char* tool : {"ffmpeg", "ffprobe", "ffplay"}) {
    testsupport::WriteFile(bin / tool, "#!/bin/sh\n");
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  // PATH now holds only system-bin, which has ffmpeg, ffprobe and ffplay but no ffmpeg_legacy.
  ScopedEnv path("PATH", bin.string());
  const fs::path archive = folders_.root() / "go2rtc.zip";
  testsupport::WriteArchiveEntries(archive, "zip", {{"go2rtc", "server"}});
  serveGo2rtc(readFile(archive));

  const auto lines = Lines(check().body);
  EXPECT_EQ(lines.back(), R"({"status": "success", "message": "updated libs installed"})");
  EXPECT_EQ(downloads_.requests(kFFmpegPath), 0);
  EXPECT_EQ(tools::FFmpegPath(), (bin / "ffmpeg").string());
  EXPECT_EQ(tools::getBinaryPath("go2rtc"), (folders_.tools() / "go2rtc").string());
  // ffmpeg_legacy is found in neither place, so its bare name comes back.
  EXPECT_EQ(tools::getBinaryPath("ffmpeg_legacy"), "ffmpeg_legacy");

  // Forced, everything is fetched again.
  serveFFmpeg(ffmpegZip());
  // taskTotal 2: when forced, both the FFmpeg set and the server are fetched.
  const auto forced = Lines(check(std::string(kCheck) + "&force=true").body);
  EXPECT_EQ(forced.front(),
            R"({"status": "downloading", "message": "starting download ffmpeg_temp", "taskIndex": 1, "taskTotal": 2})");
  EXPECT_EQ(forced.back(), R"({"status": "success", "message": "updated libs installed"})");
  // After the forced install, the tools folder's ffmpeg is chosen over the one on PATH.
  EXPECT_EQ(tools::FFmpegPath(), (folders_.tools() / "ffmpeg").string());
}

TEST_F(LibCheckTest, RefusedBeforeAnyJob) {
  go2rtcInPlace();
  serveFFmpeg(ffmpegZip());
  // A GET is refused with 405 and an Allow header before any download starts.
  const auto get = check(kCheck, "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("Allow"), "POST");
  EXPECT_EQ(get.body, "{\"code\":\"ERROR\",\"data\":null,\"message\":\"method not allowed\"}\n");

  // 999999999999 MB can never be free, so the check stops with 507 and a plain JSON error, not a
  // stream.
  const auto full = check("/api/config/lib-check?minFree=999999999999");
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.header("Content-Type"), "application/json");
  EXPECT_EQ(full.header("Cache-Control"), "no-cache");
  EXPECT_EQ(full.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(full.body,
            "{\"code\":\"ERROR\",\"data\":null,\"message\":\"not enough disk space (min 999999999999MB required)\"}\n");
  EXPECT_EQ(downloads_.requests(kFFmpegPath), 0);
}

TEST_F(LibCheckTest, SecondCallerJoinsTheRunningInstallAndReceivesTheSameLines) {
  go2rtcInPlace();
  // About two seconds of download, so that the second caller comes in during it.
  serveFFmpeg(ffmpegZip(toolstest::RandomBytes(200 * 1024, 3)),
              servedAs(4 * 1024, 40ms));

  testsupport::HttpResponse first;
  std::thread owner([&] { first = check(); });
  // Waits for the owner's request to reach the server, then a little more, so the second caller
  // arrives mid-download.
  ASSERT_TRUE(downloads_.WaitForRequests(kFFmpegPath, 1, 5s));
  std::this_thread::sleep_for(200ms);
  const auto second = check();
  owner.join();

  const auto owned = Lines(first.body);
  const auto joined = Lines(second.body);
  ASSERT_GE(joined.size(), 2u) << second.body;
  EXPECT_TRUE(joined.front().starts_with(R"({"status": "downloading", "progress": )")) << joined.front();
  EXPECT_TRUE(joined.front().ends_with(R"(, "message": "joining existing download"})")) << joined.front();
  EXPECT_EQ(joined.back(), R"({"status": "success", "message": "updated libs installed"})");
  EXPECT_EQ(owned.back(), joined.back());
  // After its join line, the joined caller saw a run of the owner's lines,
  // without the announcements meant for the owner alone.
  std::vector<std::string> relayed(joined.begin() + 1, joined.end());
  // The owner's lines without its start and extracting announcements. The relayed lines must
  // appear as one unbroken run in this list.
  std::vector<std::string> broadcast;
  for (const auto& line : owned) {
    if (line.find("\"message\": \"starting download") == std::string::npos &&
        line.find("\"message\": \"extracting") == std::string::npos) {
      broadcast.push_back(line);
    }
  }
  EXPECT_NE(std::search(broadcast.begin(), broadcast.end(), relayed.begin(), relayed.end()), broadcast.end())
      << second.body;
  // At least five download progress lines reached the joined caller.
  EXPECT_GE(progressOf(relayed, "downloading").size(), 5u);
  // A single download served both callers.
  EXPECT_EQ(downloads_.requests(kFFmpegPath), 1);
}

}  // namespace
