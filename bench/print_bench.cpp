// What the print spooler costs next to the least it could: a 3-page 4x6 in
// label printed on the CUPS "PDF" queue (scripts/setup-print-queue), from
// its enqueueing to its file in the queue's output folder (the worker's
// pauses at 0), against the same Ghostscript and lp commands run by hand on
// the same label, waited for the same way. Both run side by side in each
// iteration; the commands by hand are the very ones the spooler runs.
//
// Counters: spool_ms and hand_ms (mean per iteration), ratio = spool / hand.
// Aim: ratio <= 1.15.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "platform/printers.h"
#include "platform/process.h"
#include "printer/backend.h"
#include "printer/print_jobs.h"
#include "printer/printer.h"
#include "printer/seams.h"
#include "printer/tools.h"
#include "printing/print_setup.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kQueue = "PDF";

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

fs::path outputFolder() {
  const passwd* user = ::getpwuid(::getuid());
  return fs::path(user != nullptr ? user->pw_dir : "/root") / "PDF";
}

// The queue's file of a title once it is complete (ends with the PDF
// trailer); removed afterwards.
bool waitForPrinted(const std::string& titleStart) {
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(outputFolder(), ec)) {
      if (!entry.path().filename().string().starts_with(titleStart)) continue;
      std::ifstream in(entry.path(), std::ios::binary | std::ios::ate);
      const auto size = static_cast<std::streamoff>(in.tellg());
      if (size < 32) continue;
      std::string tail(32, '\0');
      in.seekg(size - 32);
      in.read(tail.data(), 32);
      if (tail.find("%%EOF") == std::string::npos) continue;
      fs::remove(entry.path(), ec);
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

bool queueIdle() {
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    auto queues = platform::ListPrinterQueues();
    if (queues) {
      for (const auto& queue : *queues) {
        if (queue.name == kQueue && queue.status == "Idle") return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string unique(const std::string& base) { return base + "_" + base::HexEncode(*base::RandomBytes(4)); }

void BM_PrintLabelAgainstGhostscriptAndLp(benchmark::State& state) {
  testsupport::TempDir dir;
  if (auto installed = benchprint::InstallTools(dir.path()); !installed) {
    state.SkipWithError(installed.error().message().c_str());
    return;
  }
  const std::string gs = *printer::FindGhostscript();
  const auto media = platform::PrinterMediaSize(kQueue);
  if (!media) {
    state.SkipWithError("the PDF queue names no page size; run scripts/setup-print-queue");
    return;
  }
  printer::Timings timings;
  timings.jobPause = 0ms;
  timings.copyPause = 0ms;
  printer::SetTimingsForTest(timings);
  printer::Init();

  double spoolMillis = 0;
  double handMillis = 0;
  for (auto _ : state) {
    if (!queueIdle()) {
      state.SkipWithError("the PDF queue does not become idle");
      return;
    }
    const std::string spooled = unique("spooled");
    const fs::path label = dir.path() / (spooled + ".pdf");
    benchprint::WriteLabel(label);
    printer::PrintRequest request;
    request.Printer = kQueue;
    request.Path = label.string();
    request.Copies = 1;
    const auto spoolStart = Clock::now();
    printer::enqueueJob(printer::newJob(*printer::newJobID(), request));
    if (!waitForPrinted(spooled + "-")) {
      state.SkipWithError("the spooled label never reached the queue's folder");
      return;
    }
    spoolMillis += millisSince(spoolStart);

    queueIdle();
    const std::string byHand = unique("byhand");
    const fs::path handLabel = dir.path() / (byHand + ".pdf");
    benchprint::WriteLabel(handLabel);
    const fs::path grey = dir.path() / (byHand + "_grey.pdf");
    const auto handStart = Clock::now();
    auto drawn = platform::Run(printer::ghostscriptArgs(gs, media, grey.string(), handLabel.string()), 300s);
    auto submitted = platform::Run({"lp", "-d", kQueue, "-t", byHand + "-title", "--", grey.string()}, 60s);
    if (!drawn || !drawn->status.ok() || !submitted || !submitted->status.ok() || !waitForPrinted(byHand + "-")) {
      state.SkipWithError("printing by hand failed");
      return;
    }
    handMillis += millisSince(handStart);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["spool_ms"] = spoolMillis / n;
  state.counters["hand_ms"] = handMillis / n;
  state.counters["ratio"] = spoolMillis / handMillis;
  printer::Stop();
}

BENCHMARK(BM_PrintLabelAgainstGhostscriptAndLp)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
