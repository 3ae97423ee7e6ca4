/*
 * Tests of POST /api/app/update, driven through UpdateWorld, which read the reply as JSON lines:
 * checking, then up-to-date, waiting, downloading with rising percentages, error or success. After
 * success the archive goes to a launcher in a private temporary folder. The process exit is
 * recorded through a seam rather than performed, so tests poll exits(), the launcher's note file
 * and the update folders until the hand-off settles. The last test covers the order in which the
 * launcher is looked for.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "playback/combine.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "tools/lib_check.h"
#include "tools/update_archive.h"
#include "update/hand_off.h"
#include "update/update.h"
#include "update_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Eventually;
using updatetest::UpdateReply;
using updatetest::UpdateWorld;

const std::string kChecking = R"({"status": "checking", "message": "Đang kiểm tra phiên bản mới..."})"
                              "\n";
const std::string kSuccess =
    R"({"status": "success", "next_step": "do_nothing", "message": "Bản cập nhật đã sẵn sàng. Ứng dụng sẽ khởi động lại sau 2 giây..."})"
    "\n";

std::string startLine(const std::string& version) {
  return R"({"status": "downloading", "progress": 0, "message": "Bắt đầu tải bản cập nhật )" + version +
         R"(..."})"
         "\n";
}
std::string errorLine(const std::string& message) {
  return R"({"status": "error", "message": ")" + message +
         R"("})"
         "\n";
}

// An archive's bytes: content that does not compress, so that it arrives
// in many pieces.
std::string archiveBytes(size_t size) {
  // Each byte is the top eight bits of a 32-bit state advanced by a multiply-and-add step that
  // wraps modulo 2^32, so the same size always yields the same bytes.
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Progress lines, each above the one before, ending at 100.
void expectProgressToTheEnd(const std::vector<std::string>& lines, size_t from, size_t to) {
  // Starting at 0 means the first percentage must already be above zero, and an empty range leaves
  // last at 0 so the final check fails.
  int last = 0;
  for (size_t i = from; i < to; ++i) {
    int percent = -1;
    // sscanf matches the literal text around %d, so it returns 1 only when a number follows
    // "progress": (for example 37 from "progress": 37}).
    ASSERT_EQ(std::sscanf(lines[i].c_str(), R"({"status": "downloading", "progress": %d})", &percent), 1) << lines[i];
    // sscanf tolerates extra whitespace and trailing text, so the whole line is rebuilt from the
    // parsed number and compared exactly.
    EXPECT_EQ(lines[i], R"({"status": "downloading", "progress": )" + std::to_string(percent) + "}\n");
    EXPECT_GT(percent, last);
    last = percent;
  }
  EXPECT_EQ(last, 100);
}

TEST(AppUpdate, DownloadsChecksAndHandsTheArchiveToTheLauncher) {
  UpdateWorld world;
  world.setLocalVersion("1.2.3");
  world.installLauncher();
  const std::string archive = archiveBytes(300 * 1024);
  // 300 KiB in 16 KiB pieces arrives as 19 pieces (18.75 rounded up), enough for several progress
  // lines.
  world.publish("1.3.0", {.body = archive, .pieceSize = 16 * 1024});

  const std::vector<std::string> lines = world.update();
  ASSERT_GE(lines.size(), 4u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], kChecking);
  EXPECT_EQ(lines[1], startLine("1.3.0"));
  // Everything between the start line and the final success line must be a progress line.
  expectProgressToTheEnd(lines, 2, lines.size() - 1);
  EXPECT_EQ(lines.back(), kSuccess);

  // The launcher runs once the process is gone, on the archive in a private
  // folder; the folder is removed after it.
  ASSERT_TRUE(Eventually([&] { return world.exits() == std::vector<int>{0}; }, 5s));
  ASSERT_TRUE(Eventually([&] { return fs::exists(world.launcherNote()); }, 10s));
  const std::string note = testsupport::ReadFile(world.launcherNote());
  // The launcher's note holds the archive path it received, under a folder in temp() named with
  // the kivandor-update- prefix, and the octal mode of that folder.
  EXPECT_TRUE(note.starts_with("archive: " + (world.temp() / "kivandor-update-").string())) << note;
  EXPECT_TRUE(note.ends_with("/Kivandor.zip\nfolder mode: 700\n")) << note;
  EXPECT_EQ(testsupport::ReadFile(world.handedArchive()), archive);
  EXPECT_TRUE(Eventually([&] { return world.updateFolders().empty(); }, 5s));
}

TEST(AppUpdate, TheSameVersionIsUpToDateUnlessForced) {
  UpdateWorld world;
  // The local version carries a line feed and the remote one spaces, yet both are reported as
  // 1.3.0, so both sides are trimmed before the comparison.
  world.setLocalVersion("1.3.0\n");
  world.installLauncher();
  world.publish(" 1.3.0 ", {.body = archiveBytes(1000)});
  EXPECT_EQ(
      world.update(),
      (std::vector<std::string>{
          kChecking,
          R"({"status": "up-to-date", "local": "1.3.0", "remote": "1.3.0", "message": "Ứng dụng đã là bản mới nhất."})"
          "\n"}));
  // Being up to date means the archive is never requested.
  EXPECT_EQ(world.releases().requests("/releases/Kivandor-linux.zip"), 0);

  // With force=true the same version is downloaded and handed over, ending with one recorded exit.
  const std::vector<std::string> forced = world.update("?force=true");
  EXPECT_EQ(forced.back(), kSuccess);
  EXPECT_TRUE(Eventually([&] { return world.exits().size() == 1; }, 5s));
}

// What ends the run before any download, with the line the caller gets.
TEST(AppUpdate, RefusalsBeforeTheDownload) {
  // 64 hex characters make a well-formed digest; the cases below change one thing at a time from
  // it.
  const std::string good = std::string(64, 'a');
  const struct {
    const char* what;
    std::string manifest;  // empty: none published
    std::string line;
  } cases[] = {
      {"no manifest", "", errorLine("Không thể đọc thông tin cập nhật: release manifest returned 404 Not Found")},
      {"not a manifest", R"({"version":["1.3.0"]})",
       errorLine("Không thể đọc thông tin cập nhật: decode release manifest: json: cannot unmarshal array into Go "
                 "struct field releaseManifest.version of type string")},
      {"no version", R"({"version":"","platforms":{}})",
       errorLine("Không thể đọc thông tin cập nhật: release manifest has no version")},
      {"plain http archive", fakes::ReleaseManifest("1.3.0", "linux", "http://127.0.0.1/a.zip", good),
       errorLine("release manifest has an invalid linux URL")},
      {"archive address with a password", fakes::ReleaseManifest("1.3.0", "linux", "https://u:p@x.test/a.zip", good),
       errorLine("release manifest has an invalid linux URL")},
      {"63-character digest", fakes::ReleaseManifest("1.3.0", "linux", "https://x.test/a.zip", std::string(63, 'a')),
       errorLine("release manifest has no valid linux update")},
      {"digest not hexadecimal", fakes::ReleaseManifest("1.3.0", "linux", "https://x.test/a.zip", "z" + good.substr(1)),
       errorLine("release manifest has an invalid linux checksum")},
      {"only another platform", fakes::ReleaseManifest("1.3.0", "windows", "https://x.test/a.zip", good),
       errorLine("release manifest has no valid linux update")},
      {"an older release", fakes::ReleaseManifest("1.2.9", "linux", "https://x.test/a.zip", good),
       errorLine("Bản phát hành 1.2.9 cũ hơn phiên bản đang chạy 1.3.0, không cập nhật.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateWorld world;
    world.setLocalVersion("1.3.0");
    // An empty manifest publishes nothing, so the manifest address answers 404.
    if (!c.manifest.empty()) world.releases().SetManifest(c.manifest);
    // force=true shows these refusals come from the manifest itself, not from a version
    // comparison, except for the older release, which is refused even when forced.
    EXPECT_EQ(world.update("?force=true"), (std::vector<std::string>{kChecking, c.line}));
    // No update folder is created before the download starts.
    EXPECT_TRUE(world.updateFolders().empty());
  }
}

TEST(AppUpdate, OnlyPostRunsIt) {
  UpdateWorld world;
  for (const char* method : {"GET", "HEAD", "PUT"}) {
    SCOPED_TRACE(method);
    // Each method other than POST is refused with 405 and Allow: POST.
    const auto reply = testsupport::Request(world.port(), method, "/api/app/update");
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.header("Allow"), "POST");
  }
  // A refused method never reaches the release server.
  EXPECT_EQ(world.releases().requests(fakes::ReleaseServer::kManifestPath), 0);
}

TEST(AppUpdate, AnUnknownLocalVersionAlwaysDownloads) {
  // No version.txt is written, so the local version is unknown, and the update still downloads
  // 1.0.0.
  UpdateWorld world;
  world.installLauncher();
  world.publish("1.0.0", {.body = archiveBytes(1000)});
  EXPECT_EQ(world.update().back(), kSuccess);
}

// Download failures: one error line each; nothing is left behind and
// nothing handed over.
TEST(AppUpdate, DownloadFailures) {
  const std::string archive = archiveBytes(64 * 1024);
  const struct {
    const char* what;
    std::optional<fakes::ServedFile> file;  // none: the archive's address answers 404
    std::string digest;                     // empty: the archive's own
    std::string line;
  } cases[] = {
      {"wrong digest", fakes::ServedFile{.body = archive}, std::string(64, 'e'),
       errorLine("Checksum bản cập nhật không hợp lệ")},
      {"not found", std::nullopt, std::string(64, 'e'), errorLine("Lỗi tải file: 404 Not Found")},
      {"stalled", fakes::ServedFile{.body = archive, .pieceSize = 1024, .stallAfter = 4096}, "",
       errorLine("Lỗi khi lưu file: no data received for 500 ms")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateWorld world;
    world.installLauncher();
    // A short stall limit only where the download does stall: on a busy
    // machine a download that goes on may pause longer than that.
    if (c.file && c.file->stallAfter >= 0) {
      // Starting from the current seams keeps UpdateWorld's own settings (short delays, recorded
      // exits) and changes only the stall limit, which the world's destructor resets to the
      // defaults.
      update::Seams seams = update::currentSeams();
      seams.downloadStallTimeout = 500ms;
      update::SetSeams(seams);
    }
    if (c.file) {
      world.publish("2.0.0", *c.file, c.digest);
    } else {
      // /missing.zip was never added to the release server, so the archive's address answers 404.
      world.releases().SetManifest(
          fakes::ReleaseManifest("2.0.0", "linux", world.releases().httpsURL("/missing.zip"), c.digest));
    }
    const std::vector<std::string> lines = world.update();
    // At least the checking, start and error lines.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], startLine("2.0.0"));
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_TRUE(world.updateFolders().empty());
    // The hand-off waits handOffDelay (10 ms here) before acting, so the pause gives a wrongly
    // scheduled hand-off time to show up in exits().
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(world.exits().empty());
  }
}

// An archive server that cannot be reached, and one on this computer off the
// release server (where the manifest's word alone does not take a
// download), both end the update with a request error.
TEST(AppUpdate, AnUnreachableOrRefusedArchiveServerIsARequestError) {
  const struct {
    std::string url;
    std::string cause;
  } cases[] = {
      {"https://archive.invalid/Kivandor.zip", "dial tcp: lookup archive.invalid: no such host"},
      {"https://127.0.0.1:1/Kivandor.zip", "download refused: 127.0.0.1 is this computer (loopback)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    UpdateWorld world;
    world.releases().SetManifest(fakes::ReleaseManifest("2.0.0", "linux", c.url, std::string(64, 'a')));
    const std::vector<std::string> lines = world.update();
    // Exactly checking, start and error: the failure comes before any progress line.
    ASSERT_EQ(lines.size(), 3u);
    // The JSON escapes the quotes around the URL, so the expected text is Get \"<url>\": followed
    // by the cause.
    EXPECT_TRUE(lines[2].starts_with(R"({"status": "error", "message": "Lỗi khi tải file: Get \")" + c.url +
                                     "\\\": " + c.cause))
        << lines[2];
  }
}

// While a combine runs or the media tools are installed, the update waits
// and says why, then goes on.
TEST(AppUpdate, WaitsUntilTheSystemIsIdle) {
  UpdateWorld world;
  world.installLauncher();
  world.publish("2.0.0", {.body = archiveBytes(1000)});
  // Holding both hubs as owner keeps the system busy until each job is ended by hand below.
  auto combining = playback::combineHub().BeginOrJoin();
  ASSERT_TRUE(combining.owner());
  auto installing = tools::libsProgressHub().BeginOrJoin();
  ASSERT_TRUE(installing.owner());

  // The reply is read as it streams, because the update blocks while the system is busy.
  UpdateReply reply(world.port());
  const std::string both =
      R"({"status": "waiting", "message": "Hệ thống đang bận (đang ghép video, đang tải thư viện hỗ trợ). Vui lòng đợi..."})"
      "\n";
  const std::string combineOnly =
      R"({"status": "waiting", "message": "Hệ thống đang bận (đang ghép video). Vui lòng đợi..."})"
      "\n";
  // Each stage lasts until the update has looked at least twice.
  ASSERT_TRUE(reply.WaitForLine(both, 2, 10s));
  // Ending the library job drops that part of the waiting message on the next poll.
  tools::libsProgressHub().EndJob();
  ASSERT_TRUE(reply.WaitForLine(combineOnly, 2, 10s));
  // No download while any job still runs.
  EXPECT_EQ(world.releases().requests("/releases/Kivandor-linux.zip"), 0);
  playback::combineHub().EndJob();
  const std::vector<std::string> lines = reply.Lines(60s);

  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], kChecking);
  EXPECT_EQ(lines[1], both);
  // With idlePollPeriod at 50 ms each busy state repeats; for [checking, both, both, combine,
  // combine, start, ...] the index stops at 3, then at 5.
  size_t at = 1;
  while (at < lines.size() && lines[at] == both) ++at;
  ASSERT_LT(at, lines.size());
  EXPECT_EQ(lines[at], combineOnly);
  while (at < lines.size() && lines[at] == combineOnly) ++at;
  ASSERT_LT(at, lines.size());
  EXPECT_EQ(lines[at], startLine("2.0.0"));
  EXPECT_EQ(lines.back(), kSuccess);
}

// A second caller during the download joins it: its own check, the join
// line with the percentage so far, then the same lines to the end.
TEST(AppUpdate, ASecondCallerJoinsTheRunningUpdate) {
  UpdateWorld world;
  world.installLauncher();
  // 200 KiB in 8 KiB pieces with a 100 ms pause between them is 25 pieces, about 2.5 s, which
  // leaves time for a second caller to join mid-download.
  world.publish("2.0.0", {.body = archiveBytes(200 * 1024), .pieceSize = 8 * 1024, .pause = 100ms});
  auto owner = std::async(std::launch::async, [&] { return world.update(); });
  // The first caller has begun fetching the archive once the server has seen one request for it.
  ASSERT_TRUE(Eventually([&] { return world.releases().requests("/releases/Kivandor-linux.zip") == 1; }, 10s));
  // The extra wait lets a few pieces arrive, so the join line reports a percentage above zero.
  std::this_thread::sleep_for(200ms);
  const std::vector<std::string> joined = world.update();
  const std::vector<std::string> owned = owner.get();

  EXPECT_EQ(owned.back(), kSuccess);
  ASSERT_GE(joined.size(), 3u);
  EXPECT_EQ(joined[0], kChecking);
  int percent = -1;
  // The trailing comma in the format stops the match at the end of the number; the full line is
  // checked just below.
  ASSERT_EQ(std::sscanf(joined[1].c_str(), R"({"status": "downloading", "progress": %d,)", &percent), 1) << joined[1];
  EXPECT_EQ(joined[1], R"({"status": "downloading", "progress": )" + std::to_string(percent) +
                           R"(, "message": "joining existing update process"})"
                           "\n");
  EXPECT_GT(percent, 0);
  EXPECT_LT(percent, 100);
  // What the joined caller got after the join line is the owner's tail.
  const std::vector<std::string> tail(joined.begin() + 2, joined.end());
  ASSERT_GE(owned.size(), tail.size());
  // The joined caller's lines after its join line must equal the same number of lines at the end
  // of the owner's stream.
  EXPECT_EQ(std::vector<std::string>(owned.end() - static_cast<long>(tail.size()), owned.end()), tail);
  // Joining does not fetch the archive again.
  EXPECT_EQ(world.releases().requests("/releases/Kivandor-linux.zip"), 1);
  EXPECT_TRUE(Eventually([&] { return world.exits() == std::vector<int>{0}; }, 5s));
}

// Without a launcher the service keeps running; its next start removes the
// archive.
TEST(AppUpdate, WithoutALauncherTheArchiveWaitsForTheNextStart) {
  UpdateWorld world;
  world.publish("2.0.0", {.body = archiveBytes(1000)});
  EXPECT_EQ(world.update().back(), kSuccess);
  // With no launcher found the folder holding Kivandor.zip stays behind.
  ASSERT_EQ(world.updateFolders().size(), 1u);
  EXPECT_TRUE(fs::exists(world.updateFolders()[0] / "Kivandor.zip"));
  std::this_thread::sleep_for(300ms);
  // No exit is recorded, so the service keeps running.
  EXPECT_TRUE(world.exits().empty());

  // A folder of that name that is not ours, or a link, stays.
  fs::create_symlink(world.root() / "work", world.temp() / "kivandor-update-link");
  // A loose Kivandor.zip placed directly in temp(), outside any update folder.
  testsupport::WriteFile(world.temp() / "Kivandor.zip", "left by the launcher's own lookup");
  tools::cleanupStaleUpdateZip();
  // The real update folder is removed while the link stays, since updateFolders lists entries by
  // name, links included.
  EXPECT_EQ(world.updateFolders(), std::vector<fs::path>{world.temp() / "kivandor-update-link"});
  EXPECT_FALSE(fs::exists(world.temp() / "Kivandor.zip"));
  // The link's target is left untouched.
  EXPECT_TRUE(fs::exists(world.root() / "work"));
}

TEST(HandOff, TheLauncherIsLookedForInThisOrder) {
  UpdateWorld world;
  const fs::path x86 = world.root() / "x86";
  const fs::path programs = world.programFiles();
  const fs::path installed = world.root() / "local" / "Kivandor";
  // UpdateWorld sets this variable empty; here it points at a folder of its own.
  testsupport::ScopedEnv variable("ProgramFiles(x86)", x86.string());
  for (const fs::path& folder : {x86 / "Kivandor", programs / "Kivandor", installed}) fs::create_directories(folder);

  // The folders exist but hold no Launcher, so none is found.
  EXPECT_EQ(update::findLauncher(), std::nullopt);
  testsupport::WriteFile(installed / "Launcher", "");
  // Each file written below outranks the one before: ProgramFiles(x86), then ProgramFiles, then
  // the local application folder.
  EXPECT_EQ(update::findLauncher(), (installed / "Launcher").string());
  testsupport::WriteFile(programs / "Kivandor" / "Launcher", "");
  EXPECT_EQ(update::findLauncher(), (programs / "Kivandor" / "Launcher").string());
  testsupport::WriteFile(x86 / "Kivandor" / "Launcher", "");
  EXPECT_EQ(update::findLauncher(), (x86 / "Kivandor" / "Launcher").string());
}

}  // namespace
