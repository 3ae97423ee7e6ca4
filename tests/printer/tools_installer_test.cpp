/*
 * Drives the printing tools installer through the lib-check route of a PrinterWorld, serving tool
 * archives from a fake download server and reading the newline-delimited JSON status lines
 * streamed back. Each test first calls serve(), which writes an archive, serves its bytes and sets
 * the archive URL and SHA-256 settings; the ScopedEnv objects in env_ hold those settings across
 * later check() calls. Tests then inspect the last line for success or an error, the progress
 * values of each status, the files placed under the tools folder, and, on failure, that no
 * versions.json or libs_temp archive is left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <random>

#include "api/json.h"
#include "base/digest.h"
#include "fakes/download_server.h"
#include "i18n/i18n.h"
#include "printer/tools.h"
#include "printer_world.h"
#include "support/archive_writer.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ArchiveEntry;
using printertest::Lines;
using testsupport::ScopedEnv;

// minFree=1 asks for one megabyte free, in the MB unit the 507 message uses, so the disk check
// passes on any test machine; tests append force=true or lang with "&".
constexpr const char* kCheck = "/api/printer/lib-check?minFree=1";
// Written as ghostscript/bin/gs and compared byte for byte after install; it exits with status 0,
// unlike the failing script of the 503 test.
const std::string kGsScript = "#!/bin/sh\necho 10.00.0\n";

// Bytes that do not compress, so that an archive is as large as its content.
std::string noise(size_t size) {
  // A fixed seed makes the noise, and so each archive built from it, the same bytes on every run.
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  // The char cast keeps only the low byte of each 32-bit mt19937 output.
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The printing tools as an archive: a Ghostscript that answers its version,
// the driver folder with a file large enough for many progress lines.
std::vector<ArchiveEntry> toolEntries() {
  // Folders need an explicit kind; the 400 KiB noise file under playwright gives the extractor
  // enough bytes to report more than one extracting value, which the install test requires.
  return {{.name = "ghostscript/", .mode = 0755, .kind = ArchiveEntry::Kind::Folder},
          {.name = "ghostscript/bin/gs", .content = kGsScript, .mode = 0755},
          {"playwright/package.json", R"({"name":"driver"})"},
          {"playwright/node_modules/driver/index.js", noise(400 * 1024)},
          {"versions.json", R"({"version":"1.0.1"})"}};
}

class ToolsInstallerTest : public testing::Test {
 public:
  // Serves the archive and points the settings at it.
  void serve(const std::string& format, const std::vector<ArchiveEntry>& entries, fakes::ServedFile file = {},
             const std::string& path = "") {
    // Any format other than tar.gz or zip is served as a 7z archive.
    const std::string name = format == "tar.gz" ? "tools.tgz" : format == "zip" ? "tools.zip" : "tools.7z";
    const fs::path archive = world_.root() / name;
    testsupport::WriteArchiveEntries(archive, format, entries);
    // The body is the exact file written, so the digest set below matches what is downloaded; file
    // keeps any pieceSize, pause or contentLength the caller set.
    file.body = testsupport::ReadFile(archive);
    // An explicit path serves the archive under another address; by default it sits under /static/
    // with the name chosen above.
    const std::string served = path.empty() ? "/static/" + name : path;
    downloads_.Add(served, file);
    setting("KIVANDOR_PRINT_TOOLS_ARCHIVE_URL", downloads_.url(served));
    setting("KIVANDOR_PRINT_TOOLS_ARCHIVE_SHA256", *base::FileSHA256Hex(archive.string()));
  }
  void setting(const std::string& name, const std::string& value) {
    // The ScopedEnv lives until env_ is cleared or the fixture ends, and a later setting of the
    // same name overrides an earlier one, which is how failure cases undo part of serve().
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // The 60-second limit covers a whole install, since the reply ends only after every progress
  // line has been streamed.
  testsupport::HttpResponse check(const std::string& target = kCheck) { return world_.Get(target, 60s); }
  // The message is JSON-encoded so quotes or backslashes in it match the stream; key order matters
  // because lines are compared as text.
  std::string errorLine(const std::string& message) {
    return R"({"code": "ERROR", "message": )" + api::EncodeJSON(api::Json(message)) +
           R"(, "data": null, "taskIndex": 1, "taskTotal": 1})";
  }
  void expectNothingLeft() {
    // versions.json marks a finished install, so no failure may leave one.
    EXPECT_FALSE(fs::exists(world_.tools() / "versions.json"));
    for (const char* temp : {"libs_temp.tgz", "libs_temp.zip", "libs_temp.7z"}) {
      EXPECT_FALSE(fs::exists(world_.tools() / temp)) << temp;
    }
  }

  printertest::PrinterWorld world_;
  fakes::FakeDownloadServer downloads_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Collects progress numbers of one status from lines without a message, so the starting "starting
// download" line is skipped; for a line ending in "progress": 42, "taskIndex": 1, "taskTotal": 1}
// it yields 42, as stoi stops at the comma.
std::vector<int> progressOf(const std::vector<std::string>& lines, const std::string& status) {
  std::vector<int> values;
  const std::string prefix = "{\"status\": \"" + status + "\", \"progress\": ";
  for (const auto& line : lines) {
    if (line.starts_with(prefix) && line.find("\"message\"") == std::string::npos &&
        line.ends_with(", \"taskIndex\": 1, \"taskTotal\": 1}")) {
      values.push_back(std::stoi(line.substr(prefix.size())));
    }
  }
  return values;
}

TEST_F(ToolsInstallerTest, InstallsEachArchiveKindAndThenFindsTheToolsUpToDate) {
  // The same fixture installs three times in a row; each serve replaces URL and digest, and
  // force=true makes the installer run although the previous format's tools are in place.
  for (const std::string format : {"tar.gz", "zip", "7z"}) {
    SCOPED_TRACE(format);
    fakes::ServedFile file;
    // 8 KiB pieces make the download report several values before 100.
    file.pieceSize = 8 * 1024;
    serve(format, toolEntries(), file);
    const auto reply = check(std::string(kCheck) + "&force=true");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/x-ndjson");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    const auto lines = Lines(reply.body);
    // At least the starting line, one download progress line, the extracting line and the success
    // line.
    ASSERT_GE(lines.size(), 4u) << reply.body;
    EXPECT_EQ(
        lines.front(),
        R"({"status": "downloading", "progress": 0, "message": "starting download", "taskIndex": 1, "taskTotal": 1})");
    EXPECT_EQ(lines.back(), R"({"status": "success", "message": "libs installed", "taskIndex": 1, "taskTotal": 1})");
    EXPECT_NE(
        std::find(
            lines.begin(), lines.end(),
            R"({"status": "extracting", "progress": 100, "message": "extracting libs", "taskIndex": 1, "taskTotal": 1})"),
        lines.end());
    // Both phases must report more than one value, never go down, and end at 100.
    for (const std::string status : {"downloading", "extracting"}) {
      const auto values = progressOf(lines, status);
      ASSERT_GT(values.size(), 1u) << status;
      EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << status;
      EXPECT_EQ(values.back(), 100) << status;
    }
    EXPECT_EQ(testsupport::ReadFile(world_.tools() / "ghostscript" / "bin" / "gs"), kGsScript);
    EXPECT_EQ(testsupport::ReadFile(world_.tools() / "versions.json"), R"({"version":"1.0.1"})");
    EXPECT_EQ(printer::GetPlaywrightDriverDir(), (world_.tools() / "playwright").string());
    // The download request carries a fixed user agent.
    EXPECT_EQ(downloads_.lastUserAgent(), "Kivandor/1.0");
    for (const char* temp : {"libs_temp.tgz", "libs_temp.zip", "libs_temp.7z"}) {
      EXPECT_FALSE(fs::exists(world_.tools() / temp));
    }

    // Without force, the second call finds the tools current and answers with one line naming the
    // installed gs.
    const auto again = check();
    EXPECT_EQ(again.body, R"({"status": "ok", "message": "libs are up to date", "path": )" +
                              api::EncodeJSON(api::Json((world_.tools() / "ghostscript" / "bin" / "gs").string())) +
                              R"(, "taskIndex": 1, "taskTotal": 1})"
                              "\n");
  }
}

TEST_F(ToolsInstallerTest, AGhostscriptThatDoesNotRunAnswers503InTheAskedLanguage) {
  fs::create_directories(world_.tools() / "ghostscript");
  // A gs that writes to standard error and exits 1; with versions.json present the tools look
  // installed, so only the runtime check can fail.
  testsupport::WriteFile(world_.tools() / "ghostscript" / "gs", "#!/bin/sh\necho broken >&2\nexit 1\n");
  fs::permissions(world_.tools() / "ghostscript" / "gs", fs::perms(0755));
  testsupport::WriteFile(world_.tools() / "versions.json", R"({"version":"1.0.1"})");
  // FindGhostscript accepts gs directly in the ghostscript folder, not only under bin.
  EXPECT_EQ(printer::FindGhostscript(), (world_.tools() / "ghostscript" / "gs").string());
  // The error joins the exit status with the captured output.
  EXPECT_EQ(printer::testGhostscript(*printer::FindGhostscript()).error().message(), "exit status 1 (Output: broken)");
  for (const std::string language : {"", "en", "vi"}) {
    SCOPED_TRACE(language);
    // An empty language leaves lang off the query; the expected text then uses vi, the language
    // the reply falls back to.
    const auto reply = check(std::string(kCheck) + (language.empty() ? "" : "&lang=" + language));
    EXPECT_EQ(reply.status, 503);
    const i18n::Translation text = i18n::T(language.empty() ? "vi" : language, "PRINTER_GS_MISSING_RUNTIME");
    EXPECT_EQ(reply.body, R"({"code": "PRINTER_GS_MISSING_RUNTIME", "data": null, "message": )" +
                              api::EncodeJSON(api::Json(text.Message + " " + text.Suggestion)) + "}\n");
  }
  // A spot check that the English reply carries real prose, not the translation key.
  EXPECT_NE(check("/api/printer/lib-check?minFree=1&lang=en").body.find("Ghostscript cannot run on this machine."),
            std::string::npos);
}

// Each extra entry tests one rule: a leading slash is dropped, a backslash separates folders, an
// existing file is replaced, and the setuid bit is cleared.
TEST_F(ToolsInstallerTest, EntriesLandBelowTheToolsFolderWithoutSpecialBits) {
  fs::create_directories(world_.tools() / "playwright");
  // Longer than the replacement, so a write that did not truncate would leave old bytes after
  // "new".
  testsupport::WriteFile(world_.tools() / "playwright" / "old.txt", "an older and much longer version of the file");
  std::vector<ArchiveEntry> entries = toolEntries();
  entries.push_back({"/rooted.txt", "taken as relative"});
  entries.push_back({"playwright\\windows.txt", "backslashes separate folders"});
  entries.push_back({"playwright/old.txt", "new"});
  entries.push_back({.name = "playwright/setuid", .content = "bits", .mode = 04755});
  serve("tar.gz", entries);
  const auto lines = Lines(check().body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"status": "success", "message": "libs installed", "taskIndex": 1, "taskTotal": 1})");

  EXPECT_EQ(testsupport::ReadFile(world_.tools() / "rooted.txt"), "taken as relative");
  EXPECT_EQ(testsupport::ReadFile(world_.tools() / "playwright" / "windows.txt"), "backslashes separate folders");
  EXPECT_EQ(testsupport::ReadFile(world_.tools() / "playwright" / "old.txt"), "new");
  struct stat info;
  ASSERT_EQ(::stat((world_.tools() / "playwright" / "setuid").c_str(), &info), 0);
  // Only permission bits are compared: the entry's 04755 must arrive as 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

// An entry that tries to write outside the tools folder, or to place a
// link, is left out; the rest of the archive installs.
TEST_F(ToolsInstallerTest, AnEntryOutsideTheToolsFolderOrALinkIsLeftOut) {
  // Two escapes by dot-dot and one symbolic link pointing outside the tree.
  const ArchiveEntry cases[] = {
      {"../escaped.txt", "outside"},
      {"playwright/../../escaped.txt", "outside"},
      {.name = "playwright/link", .mode = 0777, .kind = ArchiveEntry::Kind::Symlink, .linkTarget = "/etc/passwd"},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    // Each case starts without a tools folder, so a file from the previous case cannot stand in
    // for a missing one, and without versions.json the check installs again without force.
    fs::remove_all(world_.tools());
    std::vector<ArchiveEntry> entries = toolEntries();
    // Inserted third, after the two ghostscript entries, so package.json and the rest follow the
    // bad entry.
    entries.insert(entries.begin() + 2, bad);
    serve("tar.gz", entries);
    const auto lines = Lines(check().body);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"status": "success", "message": "libs installed", "taskIndex": 1, "taskTotal": 1})");
    EXPECT_FALSE(fs::exists(world_.root() / "cache" / "escaped.txt"));
    EXPECT_FALSE(fs::exists(world_.root() / "escaped.txt"));
    // symlink_status sees a link even when its target is missing, so any link placed there fails
    // this check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(world_.tools() / "playwright" / "link")));
    // The entries after the one left out are written.
    EXPECT_TRUE(fs::exists(world_.tools() / "playwright" / "package.json"));
  }
}

// A link already standing at the playwright folder must stop zip extraction rather than let it
// write through to elsewhere.
TEST_F(ToolsInstallerTest, AFolderOnTheWayThatIsALinkStopsTheUnpacking) {
  fs::create_directories(world_.tools());
  fs::create_directories(world_.root() / "elsewhere");
  fs::create_directory_symlink(world_.root() / "elsewhere", world_.tools() / "playwright");
  serve("zip", toolEntries());
  const auto lines = Lines(check().body);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(
      R"({"code": "ERROR", "message": "extraction/installation failed: zip extraction failed: )"))
      << lines.back();
  // elsewhere stays empty: nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(world_.root() / "elsewhere"));
  // Although ghostscript may already be unpacked, the failed install leaves no marker and no
  // temporary archive.
  expectNothingLeft();
}

// Each case arranges one failure on a clean fixture; settings and timings are reset after it so
// the next case starts from defaults.
TEST_F(ToolsInstallerTest, FailuresEndWithTheirErrorLineAndLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(ToolsInstallerTest&)> arrange;
    std::string last;  // the whole last line, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"no address", [](ToolsInstallerTest& t) { t.setting("KIVANDOR_PRINT_TOOLS_ARCHIVE_URL", ""); },
       "Download URL not configured for OS: linux. Please update libs_manager"},
      {"no digest",
       [](ToolsInstallerTest& t) {
         t.serve("zip", toolEntries());
         // serve() set a digest; an empty one must stop the install before anything is unpacked.
         t.setting("KIVANDOR_PRINT_TOOLS_ARCHIVE_SHA256", "");
       },
       "download failed: no SHA-256 checksum is configured for the printing tools"},
      {"404",
       [](ToolsInstallerTest& t) {
         t.serve("zip", toolEntries());
         // The archive is served, but the URL names a path the server does not know.
         t.setting("KIVANDOR_PRINT_TOOLS_ARCHIVE_URL", t.downloads_.url("/static/gone.zip"));
       },
       "download status: 404 Not Found"},
      {"wrong digest",
       [](ToolsInstallerTest& t) {
         t.serve("7z", toolEntries());
         // 64 characters like a real digest but not the archive's, so the comparison fails; the
         // actual digest varies and is left out of the expected text.
         t.setting("KIVANDOR_PRINT_TOOLS_ARCHIVE_SHA256", std::string(64, 'a'));
       },
       "download checksum mismatch: expected " + std::string(64, 'a') + ", got ..."},
      {"not an archive",
       [](ToolsInstallerTest& t) {
         fakes::ServedFile file;
         file.body = "this is no archive";
         t.downloads_.Add("/static/tools.tgz", file);
         t.setting("KIVANDOR_PRINT_TOOLS_ARCHIVE_URL", t.downloads_.url("/static/tools.tgz"));
         // The digest matches the body, so the download passes and the failure comes from
         // extraction.
         t.setting("KIVANDOR_PRINT_TOOLS_ARCHIVE_SHA256", base::SHA256Hex(file.body));
       },
       "extraction/installation failed: ..."},
      {"slow body past the time limit",
       [](ToolsInstallerTest& t) {
         fakes::ServedFile file;
         file.pieceSize = 1024;
         // About 400 pieces of 1 KiB at 100 ms each take some 40 seconds, far beyond the 500 ms
         // limit set below.
         file.pause = 100ms;
         t.serve("zip", toolEntries(), file);
         printer::Timings timings = printer::timings();
         timings.toolsDownloadTimeout = 500ms;
         printer::SetTimingsForTest(timings);
       },
       // The limit covers the body too: it runs out while the body is copied.
       "download write failed: context deadline exceeded (Client.Timeout or context cancellation while reading "
       "body)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    // Install failures still answer 200; the error arrives as the stream's last line.
    const auto reply = check();
    EXPECT_EQ(reply.status, 200);
    const auto lines = Lines(reply.body);
    ASSERT_FALSE(lines.empty());
    // A case ending in "..." checks only the start and the envelope's end, for messages with a
    // varying tail such as the actual digest or the extractor's text.
    if (c.last.ends_with("...")) {
      // Encoding the known start as a JSON string and dropping its closing quote gives a prefix
      // like {"code": "ERROR", "message": "extraction/installation failed: , which the full
      // message still begins with.
      std::string start =
          R"({"code": "ERROR", "message": )" + api::EncodeJSON(api::Json(c.last.substr(0, c.last.size() - 3)));
      start.pop_back();  // the closing quote: the message goes on
      EXPECT_TRUE(lines.back().starts_with(start)) << lines.back();
      EXPECT_TRUE(lines.back().ends_with(R"(, "data": null, "taskIndex": 1, "taskTotal": 1})")) << lines.back();
    } else {
      EXPECT_EQ(lines.back(), errorLine(c.last));
    }
    // Whatever stage failed, no marker or temporary archive may remain.
    expectNothingLeft();
    // Clearing env_ ends this case's settings, and default timings keep one case's short timeout
    // from reaching the next.
    env_.clear();
    printer::SetTimingsForTest(printer::Timings{});
  }
}

// Without Content-Length no percentage can be computed: only the starting line precedes the
// extracting line at lines[1], and no downloading progress line follows.
TEST_F(ToolsInstallerTest, WithoutAnnouncedLengthNoDownloadProgressIsWritten) {
  fakes::ServedFile file;
  file.contentLength = false;
  file.pieceSize = 4096;
  serve("tar.gz", toolEntries(), file);
  const auto lines = Lines(check().body);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(
      lines[1],
      R"({"status": "extracting", "progress": 100, "message": "extracting libs", "taskIndex": 1, "taskTotal": 1})");
  EXPECT_TRUE(progressOf(lines, "downloading").empty());
  EXPECT_FALSE(progressOf(lines, "extracting").empty());
}

TEST_F(ToolsInstallerTest, TooLittleFreeSpaceAnswers507) {
  // A minimum far above any disk's free space gives 507 with a compact envelope, unlike the spaced
  // lines of the stream.
  const auto reply = check("/api/printer/lib-check?minFree=999999999");
  EXPECT_EQ(reply.status, 507);
  EXPECT_EQ(reply.body, R"x({"code":"ERROR","data":null,"message":"not enough disk space (min 999999999MB required)"})x"
                        "\n");
  // Not a number, or below 1: the default 300 MB, which this machine has.
  for (const char* minFree : {"abc", "0", "-5"}) {
    // With no URL the install fails inside the stream, so status 200 shows the disk check passed
    // without any download.
    setting("KIVANDOR_PRINT_TOOLS_ARCHIVE_URL", "");
    EXPECT_EQ(check(std::string("/api/printer/lib-check?minFree=") + minFree).status, 200) << minFree;
  }
}

// The second call must attach to the running install and share its stream, not start another
// download.
TEST_F(ToolsInstallerTest, ASecondCallerJoinsTheRunningInstallation) {
  fakes::ServedFile file;
  file.pieceSize = 4 * 1024;
  // 10 ms per 4 KiB piece keeps the download running long enough for the second call to arrive
  // midway.
  file.pause = 10ms;
  serve("zip", toolEntries(), file);
  auto owner = std::async(std::launch::async, [&] { return check(); });
  // Waiting for the owner's request and then 300 ms more puts the second call after the download
  // has made some progress.
  ASSERT_TRUE(downloads_.WaitForRequests("/static/tools.zip", 1, 10s));
  std::this_thread::sleep_for(300ms);
  const auto joined = check();
  const auto own = owner.get();

  const auto joinLines = Lines(joined.body);
  const auto ownLines = Lines(own.body);
  ASSERT_GE(joinLines.size(), 2u) << joined.body;
  const std::string prefix = R"({"status": "downloading", "progress": )";
  ASSERT_TRUE(joinLines.front().starts_with(prefix)) << joinLines.front();
  EXPECT_TRUE(
      joinLines.front().ends_with(R"(, "message": "joining existing download", "taskIndex": 1, "taskTotal": 1})"));
  // The joining line reports the current percentage, which must lie strictly between 0 and 100
  // when the join happened midway.
  const int joinedAt = std::stoi(joinLines.front().substr(prefix.size()));
  EXPECT_GT(joinedAt, 0);
  EXPECT_LT(joinedAt, 100);
  EXPECT_EQ(joinLines.back(), ownLines.back());
  EXPECT_EQ(ownLines.back(), R"({"status": "success", "message": "libs installed", "taskIndex": 1, "taskTotal": 1})");
  // What the joiner got after its first line is what the owner wrote from then on.
  for (size_t i = 1; i < joinLines.size(); ++i) {
    EXPECT_NE(std::find(ownLines.begin(), ownLines.end(), joinLines[i]), ownLines.end()) << joinLines[i];
  }
  // One download served both callers.
  EXPECT_EQ(downloads_.requests("/static/tools.zip"), 1);
}

}  // namespace
