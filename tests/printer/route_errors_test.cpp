#include "printer/route_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace {

using testsupport::ScopedEnv;

// A path inside the data folder or one of the service's folders in the
// temporary folder is cut to its file name; any other path stays whole.
TEST(RouteErrors, RepliesNameNoPathInsideAPrivateFolder) {
  testsupport::TempDir dir;
  const std::string data = (dir.path() / "Kivandor").string();
  const std::string temp = (dir.path() / "tmp").string();
  ScopedEnv dataFolder("KIVANDOR_DATA_DIR", data + "/");
  ScopedEnv tempFolder("TMPDIR", temp);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"open " + data + "/scratch/run-ab12/kivandor-print-x7/job_1.pdf.part: no space left on device",
       "open job_1.pdf.part: no space left on device"},
      {temp + "/kivandor-watermark-Ab3/src_1_label.pdf: unable to find trailer dictionary",
       "src_1_label.pdf: unable to find trailer dictionary"},
      {"mkdtemp " + temp + "/kivandor-watermark-XXXXXX: read-only file system",
       "mkdtemp kivandor-watermark-XXXXXX: read-only file system"},
      {"page.pdf(\"" + temp + "/kv-render-q1/out/\") failed", "page.pdf(\"out\") failed"},
      {"mkdir " + data + ": permission denied", "mkdir Kivandor: permission denied"},
      {"rename " + data + "/a.pdf " + data + "/b.pdf: busy", "rename a.pdf b.pdf: busy"},
      // The caller's own paths, and folders that only begin like a private one.
      {"not a PDF document: " + temp + "/label.pdf", ""},
      {"local file not found: stat " + data + "Libs/go2rtc", ""},
      {"download status: 404 Not Found, body: gone", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(printer::withoutPrivatePaths(text), want.empty() ? text : want) << text;
  }
}

}  // namespace
