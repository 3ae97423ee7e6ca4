/*
 * Tests that the job stream route turns each print job's source into one file in the private
 * job-files folder and serves it, whether the source is a local path, a download, base64 or inline
 * content. The tests also cover ranges and conditional requests, failures, concurrent requests and
 * the old-file sweep. The fixture's printer stub lists only "Label" in the "Offline" state and
 * sets no print seam, so jobs are held and their files are made only when a test calls stream.
 * Downloads come from a fake server whose origin is set, through the environment, as the order
 * service's base address, which lets them reach this computer. Tests then look at the folder
 * through jobFilesOf.
 */
#include "printer/job_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <future>

#include "api/json.h"
#include "base/base64.h"
#include "base/partial_file.h"
#include "fakes/download_server.h"
#include "printer_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using printer::Printer;

// Jobs whose printing is held back, so that their files are made only by
// the job stream route.
class JobFilesTest : public testing::Test {
 protected:
  // Seams are set before any job is printed; the label is written once and its bytes kept in
  // labelBytes_ for comparing replies.
  JobFilesTest() {
    printer::Seams seams;
    seams.listPrinters = []() -> base::Result<std::vector<Printer>> {
      return std::vector<Printer>{Printer{"Label", "Label", true, "Offline", "", ""}};
    };
    printer::SetSeamsForTest(seams);
    printertest::WriteLabel(label_, 1);
    labelBytes_ = testsupport::ReadFile(label_);
  }

  // Every call goes to the running world's port; extra is appended to the query as given, so it
  // must start with "&", and the 20 second limit leaves room for the slow fake downloads below.
  testsupport::HttpResponse stream(const std::string& id, const std::string& extra = "",
                                   const std::vector<std::string>& headers = {}) {
    return testsupport::Request(world_.port(), "GET", "/api/printer/job/stream?id=" + id + extra, headers, "", 20s);
  }

  // Matches by substring of the file name, so a job's partial files are listed as well as its
  // finished file.
  std::vector<std::string> jobFilesOf(const std::string& id) {
    std::vector<std::string> names;
    auto folder = printer::jobFilesDir();
    for (const auto& entry : fs::directory_iterator(*folder)) {
      if (entry.path().filename().string().find(id) != std::string::npos) names.push_back(entry.path().string());
    }
    return names;
  }

  // Member order matters: world_ comes first because label_ is built from its root, and downloads_
  // comes before labelsOrigin_, which reads its address.
  printertest::PrinterWorld world_;
  fakes::FakeDownloadServer downloads_;
  // The labels lie on the order service's origin, a configured peer that
  // downloads may reach on this computer.
  testsupport::ScopedEnv labelsOrigin_{"KIVANDOR_OMS_BASE_URL", downloads_.url("/inventory")};
  fs::path label_ = world_.root() / "label.pdf";
  std::string labelBytes_;
};

TEST_F(JobFilesTest, EverySourceGivesTheSameFileThroughTheStreamRoute) {
  fakes::ServedFile served;
  served.body = labelBytes_;
  // The path holds a blank, so this case shows that a download address with an unescaped blank
  // still reaches the file.
  downloads_.Add("/labels/my label.pdf", served);
  const std::string base64 = base::Base64Encode(labelBytes_);
  struct Case {
    std::string name;
    api::Json request;
    std::string body;
    std::string contentType;
  };
  // With both content and base64 given, the expected body is the decoded PDF, so base64 is the
  // source taken here.
  const Case cases[] = {
      {"path", {{"path", label_.string()}}, labelBytes_, "application/pdf"},
      {"url with a blank", {{"url", downloads_.url("/labels/my label.pdf")}}, labelBytes_, "application/pdf"},
      {"bare base64", {{"base64", base64}}, labelBytes_, "application/pdf"},
      {"data URL", {{"base64", "data:application/pdf;base64," + base64}}, labelBytes_, "application/pdf"},
      {"content without type", {{"content", "plain words"}}, "plain words", "text/plain; charset=utf-8"},
      {"the first source wins",
       {{"content", "ignored"}, {"base64", base64}, {"type", ".pdf"}},
       labelBytes_,
       "application/pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = world_.Print(c.request);
    // Both the original view and the default view must give the same bytes and type for each
    // source.
    for (const std::string original : {"&original=true", ""}) {
      const auto reply = stream(id, original);
      EXPECT_EQ(reply.status, 200);
      EXPECT_TRUE(reply.body == c.body) << reply.body.substr(0, 100);
      EXPECT_EQ(reply.header("Content-Type"), c.contentType);
    }
  }
  // The url case was streamed twice but downloaded once: the second request reuses the file made
  // by the first.
  EXPECT_EQ(downloads_.requests("/labels/my label.pdf"), 1) << "the job's file is made once";
  // Downloads identify themselves as a desktop browser; only the start of the User-Agent is
  // pinned.
  EXPECT_TRUE(downloads_.lastUserAgent().starts_with("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
}

TEST_F(JobFilesTest, TheStreamHonoursRangesAndConditions) {
  const std::string id = world_.Print({{"path", label_.string()}});
  // Asking for bytes 0 to 4 returns five bytes, the header "%PDF-", with a Content-Range whose
  // total is the label's full size.
  const auto head = stream(id, "", {"Range: bytes=0-4"});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "%PDF-");
  EXPECT_EQ(head.header("Content-Range"), "bytes 0-4/" + std::to_string(labelBytes_.size()));
  const auto whole = stream(id);
  ASSERT_FALSE(whole.header("Last-Modified").empty());
  // Sending the Last-Modified value back as If-Modified-Since must give 304.
  EXPECT_EQ(stream(id, "", {"If-Modified-Since: " + whole.header("Last-Modified")}).status, 304);
}

TEST_F(JobFilesTest, FailedPreparationsAnswer500AndLeaveNoFileBehind) {
  fakes::ServedFile broken;
  broken.body = labelBytes_;
  // The fake stops sending after 100 bytes, so only the one second download timeout set below ends
  // this download.
  broken.stallAfter = 100;
  downloads_.Add("/stalls.pdf", broken);
  printer::Timings timings = printer::timings();
  timings.downloadTimeout = 1s;
  printer::SetTimingsForTest(timings);
  struct Case {
    std::string name;
    api::Json request;
    std::string messageStart;
  };
  const Case cases[] = {
      {"404",
       {{"url", downloads_.url("/gone.pdf")}},
       "failed to prepare preview: download status: 404 Not Found, body: Not Found\n"},
      {"stalled download", {{"url", downloads_.url("/stalls.pdf")}}, "failed to prepare preview: Get \""},
  };
  // Both cases answer 500 with a JSON message that starts with the expected text, and neither
  // leaves a finished or partial file for the job.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = world_.Print(c.request);
    const auto reply = stream(id, "&original=true");
    EXPECT_EQ(reply.status, 500);
    const auto parsed = api::ParseJSON(reply.body);
    ASSERT_TRUE(parsed) << reply.body;
    EXPECT_TRUE((*parsed)["message"].get<std::string>().starts_with(c.messageStart)) << reply.body;
    EXPECT_TRUE(jobFilesOf(id).empty());
  }
}

// A job whose own request cannot be made into a file is the caller's
// mistake, answered 422 with the reason; the reply names no private folder.
TEST_F(JobFilesTest, AJobThatCannotBeMadeFromItsOwnRequestAnswers422) {
  // Copies the valid label so Print accepts the job, then runs afterwards on the copy, so the file
  // changes between the job's creation and the stream request.
  const auto jobOfLocalFile = [&](const std::string& name, const std::function<void(const fs::path&)>& afterwards) {
    const fs::path file = world_.root() / name;
    fs::copy_file(label_, file);
    const std::string id = world_.Print({{"path", file.string()}});
    afterwards(file);
    return id;
  };
  struct Case {
    std::string name;
    std::function<std::string()> job;
    std::string message;
  };
  const std::string gone = (world_.root() / "gone.pdf").string();
  const std::string replaced = (world_.root() / "replaced.pdf").string();
  // The host-less address is checked only up to the quoted address; the reason after it is not
  // pinned.
  const Case cases[] = {
      {"an address on this computer",
       [&] { return world_.Print({{"url", "http://127.0.0.1:9/x.pdf"}}); },
       "failed to prepare preview: Get \"http://127.0.0.1:9/x.pdf\": download refused: 127.0.0.1 is this computer "
       "(loopback)"},
      {"an address without a host",
       [&] { return world_.Print({{"url", "http:///x.pdf"}}); },
       "failed to prepare preview: Get \"http:///x.pdf\": "},
      {"a local file removed since",
       [&] { return jobOfLocalFile("gone.pdf", [](const fs::path& file) { fs::remove(file); }); },
       "failed to prepare preview: local file not found: stat " + gone + ": no such file or directory"},
      {"a local file that is no PDF any more",
       [&] {
         return jobOfLocalFile("replaced.pdf",
                               [](const fs::path& file) { testsupport::WriteFile(file, "no longer a label"); });
       },
       "failed to prepare preview: not a PDF document: " + replaced},
  };
  // Messages may name the caller's own file, which lies under the world's root, but never the
  // job-files folder.
  const std::string privateFolder = *printer::jobFilesDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.job();
    for (const std::string original : {"&original=true", ""}) {
      const auto reply = stream(id, original);
      EXPECT_EQ(reply.status, 422) << reply.body;
      const auto parsed = api::ParseJSON(reply.body);
      ASSERT_TRUE(parsed) << reply.body;
      const std::string message = (*parsed)["message"].get<std::string>();
      EXPECT_TRUE(message.starts_with(c.message)) << message;
      EXPECT_EQ(message.find(privateFolder), std::string::npos) << message;
    }
    EXPECT_TRUE(jobFilesOf(id).empty());
  }
}

// The job's file takes its name only when whole: while its download runs
// the folder holds its partial file, never a short "job_<id>.pdf".
TEST_F(JobFilesTest, AJobsFileAppearsUnderItsNameOnlyWhenWhole) {
  fakes::ServedFile slow;
  slow.body = labelBytes_;
  // About ten pieces with a 50 ms pause each keep the download running for roughly half a second,
  // long enough for the 5 ms polls to see it in progress; for a 2000-byte label a piece is 201
  // bytes, giving ten pieces.
  slow.pieceSize = labelBytes_.size() / 10 + 1;
  slow.pause = 50ms;
  downloads_.Add("/whole.pdf", slow);
  const std::string id = world_.Print({{"url", downloads_.url("/whole.pdf")}});
  const fs::path file = fs::path(*printer::jobFilesDir()) / ("job_" + id + ".pdf");
  auto reply = std::async(std::launch::async, [&] { return stream(id, "&original=true"); });
  bool sawPartial = false;
  while (reply.wait_for(5ms) != std::future_status::ready) {
    for (const std::string& name : jobFilesOf(id)) {
      if (base::IsPartialFileName(fs::path(name).filename().string())) sawPartial = true;
    }
    std::error_code ec;
    // Whenever the final name exists during the download, its size must already be the whole
    // label's.
    if (fs::exists(file, ec)) EXPECT_EQ(fs::file_size(file, ec), labelBytes_.size());
  }
  EXPECT_TRUE(sawPartial);
  EXPECT_EQ(reply.get().body, labelBytes_);
  // Afterwards only the finished file remains: the partial one has taken its name.
  EXPECT_EQ(jobFilesOf(id), std::vector<std::string>{file.string()});
}

TEST_F(JobFilesTest, ConcurrentRequestsForOneJobMakeItsFileOnce) {
  fakes::ServedFile slow;
  slow.body = labelBytes_;
  slow.pieceSize = 512;
  slow.pause = 20ms;
  downloads_.Add("/slow.pdf", slow);
  const std::string id = world_.Print({{"url", downloads_.url("/slow.pdf")}});
  // Two requests overlap on one slow download, one for the original view and one for the default
  // view, yet the fake must count a single request.
  auto first = std::async(std::launch::async, [&] { return stream(id, "&original=true"); });
  auto second = std::async(std::launch::async, [&] { return stream(id); });
  EXPECT_TRUE(first.get().body == labelBytes_);
  EXPECT_TRUE(second.get().body == labelBytes_);
  EXPECT_EQ(downloads_.requests("/slow.pdf"), 1);
}

TEST_F(JobFilesTest, TheCleanUpRemovesOldJobFilesOnlyAndTheyAreMadeAgain) {
  fakes::ServedFile served;
  served.body = labelBytes_;
  downloads_.Add("/label.pdf", served);
  const std::string id = world_.Print({{"url", downloads_.url("/label.pdf")}});
  ASSERT_EQ(stream(id, "&original=true").status, 200);
  const std::vector<std::string> files = jobFilesOf(id);
  ASSERT_EQ(files.size(), 1u);
  const fs::path folder = *printer::jobFilesDir();
  struct stat info;
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The job-files folder is open to its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A day-old job file, a day-old file of another name, and a fresh job file.
  const time_t dayAgo = ::time(nullptr) - 24 * 3600;
  const utimbuf old{dayAgo, dayAgo};
  ::utime(files[0].c_str(), &old);
  testsupport::WriteFile(folder / "notes.txt", "kept");
  ::utime((folder / "notes.txt").c_str(), &old);
  testsupport::WriteFile(folder / "job_fresh.pdf", "kept");
  // The sweep needs both a job-file name and a day's age: the old job file goes, while the old
  // notes.txt and the fresh job_fresh.pdf stay.
  printer::sweepOldJobFiles();
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder / "job_fresh.pdf"));

  // After the sweep the same job is served again by downloading its file anew, so the fake counts
  // two requests.
  const auto again = stream(id, "&original=true");
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.body == labelBytes_);
  EXPECT_EQ(downloads_.requests("/label.pdf"), 2) << "the download is repeated";
}

TEST_F(JobFilesTest, InlineContentIsGoneOnceItsFileHasBeenCleanedUp) {
  const std::string id = world_.Print({{"content", "plain words"}});
  ASSERT_EQ(stream(id, "&original=true").status, 200);
  // Inline content is not kept once its file exists, so removing the file leaves nothing to
  // rebuild it from, and the route answers 500 with that reason.
  for (const std::string& file : jobFilesOf(id)) fs::remove(file);
  const auto reply = stream(id, "&original=true");
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.body.find("no content provided: the job's file was cleaned up and its content is not kept"),
            std::string::npos)
      << reply.body;
}

}  // namespace
