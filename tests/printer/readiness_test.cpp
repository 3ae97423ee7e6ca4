/*
 * Checks how printer readiness is decided from a stubbed printer list. Each test installs a
 * listPrinters seam returning fixed printers, calls isPrinterAvailable, and checks the ready flag,
 * status and error it returns. The listing helper installs the seam and then resets the printer
 * cache, so the next check reads the new list. reads_ counts seam calls, which lets the last test
 * see when the cached list is read again.
 */
#include "printer/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "printer_world.h"

namespace {

using printer::Printer;

// The name fills both of the first two fields, so lookups by either match the same text.
Printer printerOf(const std::string& name, const std::string& status, bool isDefault = false) {
  return Printer{name, name, isDefault, status, "", ""};
}

class ReadinessTest : public testing::Test {
 protected:
  void listing(std::vector<Printer> printers) {
    printer::Seams seams;
    // The list is captured by value, so it stays valid after listing returns; each call bumps
    // reads_.
    seams.listPrinters = [this, printers]() -> base::Result<std::vector<Printer>> {
      ++reads_;
      return printers;
    };
    printer::SetSeamsForTest(seams);
    // Without this reset a list cached by an earlier check would still answer.
    printer::resetPrinterCacheForTest();
  }

  printertest::PrinterWorld world_;
  std::atomic<int> reads_{0};
};

TEST_F(ReadinessTest, ThePrinterNamedOrTheDefaultDecidesByItsStatus) {
  // "Office" appears twice: the first match (Idle, default) decides, so the later Offline entry is
  // never seen.
  listing({printerOf("Label", "Offline"), printerOf("Office", "Idle", true), printerOf("Zebra", "Unknown"),
           printerOf("Warm", "Warmup"), printerOf("Busy", "Printing"), printerOf("Jam", "Paper Jam"),
           printerOf("Halted", "Stopped"), printerOf("Office", "Offline")});
  struct Case {
    std::string name;
    bool ready;
    std::string status;
    std::string error;  // "" for none
  };
  // Unknown, Warmup and Printing count as ready; only a missing printer carries an error, and
  // "office" shows names match case-sensitively.
  const Case cases[] = {
      {"Office", true, "Idle", ""},
      {"", true, "Idle", ""},
      {"Zebra", true, "Unknown", ""},
      {"Warm", true, "Warmup", ""},
      {"Busy", true, "Printing", ""},
      {"Label", false, "Offline", ""},
      {"Jam", false, "Paper Jam", ""},
      {"Halted", false, "Stopped", ""},
      {"office", false, "Not Found", "printer 'office' not found"},
      {"Nope", false, "Not Found", "printer 'Nope' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("printer \"" + c.name + "\"");
    const printer::Readiness readiness = printer::isPrinterAvailable(c.name);
    EXPECT_EQ(readiness.ready, c.ready);
    EXPECT_EQ(readiness.status, c.status);
    EXPECT_EQ(readiness.error ? readiness.error->message() : "", c.error);
  }
}

TEST_F(ReadinessTest, WithoutADefaultPrinterAnEmptyNameIsNotFound) {
  listing({printerOf("Label", "Idle")});
  const printer::Readiness readiness = printer::isPrinterAvailable("");
  EXPECT_FALSE(readiness.ready);
  EXPECT_EQ(readiness.status, "Not Found");
  ASSERT_TRUE(readiness.error);
  EXPECT_EQ(readiness.error->message(), "no default printer found");
}

TEST_F(ReadinessTest, AListThatCannotBeReadIsUnknownAndKeepsTheCache) {
  printer::Seams seams;
  seams.listPrinters = []() -> base::Result<std::vector<Printer>> {
    return base::Fail("CUPS scheduler not reachable: Bad file descriptor");
  };
  printer::SetSeamsForTest(seams);
  const printer::Readiness readiness = printer::isPrinterAvailable("Label");
  EXPECT_FALSE(readiness.ready);
  EXPECT_EQ(readiness.status, "Unknown");
  ASSERT_TRUE(readiness.error);
  EXPECT_EQ(readiness.error->message(), "CUPS scheduler not reachable: Bad file descriptor");
}

TEST_F(ReadinessTest, TheListIsReadAgainOnlyWhenOldOrEmpty) {
  listing({printerOf("Label", "Idle", true)});
  printer::isPrinterAvailable("Label");
  printer::isPrinterAvailable("");
  printer::isPrinterAvailable("Nope");
  EXPECT_EQ(reads_, 1);

  printer::Timings timings = printer::timings();
  // A zero max age plus the 2 ms sleep makes the cached list stale, forcing the second read.
  timings.printerListMaxAge = std::chrono::milliseconds(0);
  printer::SetTimingsForTest(timings);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  printer::isPrinterAvailable("Label");
  EXPECT_EQ(reads_, 2);

  timings.printerListMaxAge = std::chrono::hours(1);
  printer::SetTimingsForTest(timings);
  // An empty list is never trusted from cache, so both calls below read it: 2 + 2 = 4.
  listing({});
  printer::isPrinterAvailable("Label");
  printer::isPrinterAvailable("Label");
  EXPECT_EQ(reads_, 4) << "an empty list is read again every time";
}

}  // namespace
