/*
 * Checks that a printer's status name comes from its state, its accepting flag and its reason
 * list, and that listing queues and asking for media size both fail when the CUPS scheduler cannot
 * be reached.
 */
#include "platform/printers.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"

namespace {

TEST(PrinterStatus, StateAcceptanceAndReasonsGiveTheStatusName) {
  struct Case {
    int state;
    bool accepting;
    const char* reasons;
    const char* status;
  };
  // States follow IPP printer-state: 3 idle, 4 printing, 5 stopped, and 0 gives Unknown. A printer
  // that is not accepting shows Stopped unless a reason names a status, and a reason without a
  // suffix counts like one ending in -error.
  const Case cases[] = {
      {3, true, "none", "Idle"},
      {4, true, "none", "Printing"},
      {5, true, "paused", "Stopped"},
      {3, false, "none", "Stopped"},
      {4, false, "", "Stopped"},
      {0, true, "", "Unknown"},
      {3, true, "offline-report", "Offline"},
      {3, true, "media-empty-error", "Out of Paper"},
      {5, false, "media-empty", "Out of Paper"},
      {4, true, "media-needed-error", "Out of Paper"},
      {3, true, "media-jam-error", "Paper Jam"},
      {3, true, "output-area-full-report", "Output Bin Full"},
      {3, true, "input-tray-missing-error", "Paper Problem"},
      {3, true, "toner-empty-error", "No Toner"},
      {3, true, "marker-supply-empty-error", "No Toner"},
      {3, true, "toner-low-report", "Low Toner"},
      {3, true, "door-open-error", "Door Open"},
      {3, true, "cover-open", "Door Open"},
      // Warnings never decide: the printer still prints.
      {3, true, "toner-low-warning", "Idle"},
      {3, true, "media-empty-warning,offline-report", "Offline"},
      // The first reason that names a status wins; unknown ones are passed over.
      {3, true, "cups-waiting-for-job-completed, media-jam-error, offline-report", "Paper Jam"},
      {4, true, "something-new-error", "Printing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reasons) + " state " + std::to_string(c.state));
    EXPECT_EQ(platform::PrinterStatusName(c.state, c.accepting, c.reasons), c.status);
  }
}

TEST(PrinterQueues, AnUnreachableSchedulerIsAnError) {
  testsupport::TempDir dir;
  // Points the CUPS client at a socket path that does not exist for this test's scope.
  testsupport::ScopedEnv server("CUPS_SERVER", (dir.path() / "no-scheduler.sock").string());
  // The CUPS client reads its server once per thread: a fresh one sees ours.
  base::Result<std::vector<platform::PrinterQueue>> listed = base::Fail("not asked");
  std::thread([&] { listed = platform::ListPrinterQueues(); }).join();
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with("CUPS scheduler not reachable: ")) << listed.error().message();
  // Starts out holding a size, so the check below proves the call returned none.
  std::optional<platform::PageSize> media = platform::PageSize{1, 1};
  std::thread([&] { media = platform::PrinterMediaSize("PDF"); }).join();
  EXPECT_FALSE(media);
}

}  // namespace
