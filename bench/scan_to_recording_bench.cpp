// From an order code typed into a scanner (a pseudo-terminal) to the
// "RECORDING" job update on a hub client: the serial reader, the scan
// routing, the proof-video registration on the cloud stand-in (answering at
// once, over loopback HTTP), the event start with its line in "jobs.journal"
// flushed to the disk (the new job and the previous order's end), and the
// broadcast. One station with two cameras (a capture stand-in says both
// capture); every scan is a new order, so each also ends the previous one,
// and the next scan comes once the order has settled.
// The job registry is first filled with N jobs that are done with ("ERROR",
// kept for two days, as a station whose cloud link failed for a day holds
// thousands), read back from "jobs.json" the way a start reads them: N = 40,
// 4,000 and 40,000 in one run.
// Aims: p50 under 15 ms and p99 under 50 ms (counters p50_ms, p99_ms over 200
// scans) at N = 4,000; p50 at N = 40,000 within twice p50 at N = 40 (counter
// p50_ratio_to_40 of the last run), and p99 at N = 40,000 within twice p99
// at N = 40 (p99_ratio_to_40).
//
// The same run counts what the process writes per order, from /proc/self/io
// read before the first order and after the last: wchar, the bytes handed to
// write calls (files on any file system, and the scanner's pseudo-terminal
// and the hub's and the cloud's connections, alike at every N), as
// written_kb_per_order; write_bytes, the bytes sent toward the disk (a whole
// page for each flushed append of the journal), as disk_kb_per_order.
// Aim: bytes per order near the orders' journal lines whatever N
// (written_ratio_to_40, N = 40,000 over N = 40, near 1): a change costs its
// line, and "jobs.json" is written whole only when the journal is folded
// into it, by size or age only once the journal holds as many bytes as the
// file, so that a fold costs no more than the lines it takes in; any fold
// that comes due during the run is in written_kb_per_order (folds counts
// them). The fold the exit makes (jobs::saveJobs after the loop), once per
// run of the service, is exit_fold_kb: it grows with N.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "api/json.h"
#include "app/app.h"
#include "barcode/barcode.h"
#include "camera/organization.h"
#include "fakes/cloud_world.h"
#include "fakes/pty_scanner.h"
#include "jobs/event_jobs.h"
#include "jobs/jobs.h"
#include "jobs/recording_events.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/seams.h"
#include "store/store.h"
#include "support/hub_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScans = 200;
constexpr const char* kStation = "loc_bench";

struct Setup {
  std::unique_ptr<fakes::CloudWorld> cloud;
  std::unique_ptr<testsupport::HubServer> hub;
  std::unique_ptr<fakes::PtyScanner> scanner;
};

// The service as the start-up wires it, with the cameras stood in for.
Setup& setup() {
  static Setup* s = [] {
    auto* made = new Setup;
    made->cloud = std::make_unique<fakes::CloudWorld>();
    const std::string port = (made->cloud->dir() / "ports" / "bench-scanner").string();
    setenv("KIVANDOR_SERIAL_PORTS", port.c_str(), 1);
    setenv("HOME", made->cloud->dir().c_str(), 1);
    made->hub = std::make_unique<testsupport::HubServer>();
    made->scanner = std::make_unique<fakes::PtyScanner>(port);

    store::loadConfig();
    camera::installAccountHooks();
    jobs::initJobManager();
    jobs::EventSeams events = jobs::DefaultEventSeams();
    events.captureFacts = [](const std::string&) { return jobs::CaptureFacts{true, true, "h264", "rtsp", 1920, 1080}; };
    jobs::SetEventSeams(events);
    orchestrator::Seams seams = orchestrator::DefaultSeams();
    seams.startCamera = [](auto&&...) { return base::Ok(); };
    seams.stopCamera = [](const std::string&) { return base::Ok(); };
    seams.isCameraManual = [](const std::string&) { return false; };
    orchestrator::SetSeams(seams);
    orchestrator::Init();

    return store::Update([&](store::Config& config) {
      for (const char* id : {"cam_bench_1", "cam_bench_2"}) {
        models::Camera cam;
        cam.id = id;
        cam.type = "rtsp";
        config.Cameras.push_back(cam);
      }
      models::Location station;
      station.id = kStation;
      station.isActive = true;
      station.cameraIds = std::vector<std::string>{"cam_bench_1", "cam_bench_2"};
      station.barcodeDeviceId = port;
      station.videoType = "packing";
      config.Locations.push_back(station);
      config.Settings.saveMode = "cloud";
      config.Settings.maxEventDuration = 30;
      config.Settings.maxCameraUptime = 120;
      config.Settings.getOrderInfo = false;
      return made;
    });
  }();
  return *s;
}

// Waits for the next update of a job of the code with the status; false on
// timeout.
bool waitUpdate(testsupport::HubClient& client, const std::string& code, const std::string& status) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    ws::Message message = client.NextOfType("location/event/job/update", 5s);
    if (message.type == "<nothing>") return false;
    if (message.value.value("code", "") == code && message.value.value("status", "") == status) return true;
  }
  return false;
}

// Waits until the code's second "RECORDING" update and the previous code's
// two "EXTRACTING" updates came, in whatever order.
bool settle(testsupport::HubClient& client, const std::string& code, const std::string& previous) {
  int recording = 1, extracting = previous.empty() ? 2 : 0;
  const auto deadline = Clock::now() + 5s;
  while ((recording < 2 || extracting < 2) && Clock::now() < deadline) {
    ws::Message message = client.NextOfType("location/event/job/update", 5s);
    const std::string status = message.value.value("status", "");
    const std::string of = message.value.value("code", "");
    recording += of == code && status == "RECORDING";
    extracting += of == previous && status == "EXTRACTING";
  }
  return recording >= 2 && extracting >= 2;
}

// "jobs.json" with n jobs of earlier orders, all done with, and the
// registry read back from it.
void seedRegistry(int n) {
  const base::Time started = base::Now() - std::chrono::hours(1);
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    const std::string proofId = fmt::format("seed-{:06d}-8f14e45f-ceea-467f-a8b3", i);
    models::ActiveEvent job;
    job.proofId = proofId;
    job.locationId = kStation;
    job.cameraId = i % 2 == 0 ? "cam_bench_1" : "cam_bench_2";
    job.code = fmt::format("SPXVN{:010d}", i);
    job.startTime = started;
    job.endTime = started + std::chrono::seconds(40);
    job.videoType = "packing";
    job.unixNano = started.time_since_epoch().count();
    job.maxMinutes = 30;
    job.status = "ERROR";
    job.error = "Kivandor Cloud returned HTTP 503 (UNAVAILABLE): upstream connect error";
    job.filePath = "/home/packer/KIVANDOR_VIDEOS/2025/03/01/" + proofId + ".mp4";
    job.duration = 42.5;
    job.fileSize = 48123456;
    job.xxHash = "0123456789abcdef";
    job.videoCodec = "h264";
    job.sourceType = "rtsp";
    job.width = 1920;
    job.height = 1080;
    text += (i == 0 ? "" : ",") + api::EncodeJSON(proofId) + ":" + api::EncodeJSON(job);
  }
  text += "}";
  std::ofstream(std::filesystem::path(app::UserConfigDir()) / "jobs.json", std::ios::trunc) << text;
  jobs::LoadJobRegistries();
}

// The process's write counters in /proc/self/io (of all its threads).
struct WrittenBytes {
  double handed = 0;  // wchar
  double toDisk = 0;  // write_bytes
};

WrittenBytes writtenSoFar() {
  WrittenBytes written;
  std::ifstream io("/proc/self/io");
  std::string name;
  double value = 0;
  while (io >> name >> value) {
    if (name == "wchar:") written.handed = value;
    if (name == "write_bytes:") written.toDisk = value;
  }
  return written;
}

// The bytes in "jobs.journal"; fewer than before once a fold took lines out.
uintmax_t journalSize() {
  std::error_code error;
  const uintmax_t size =
      std::filesystem::file_size(std::filesystem::path(app::UserConfigDir()) / "jobs.journal", error);
  return error ? 0 : size;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_ScanToRecordingJob(benchmark::State& state) {
  Setup& s = setup();
  const int seeded = static_cast<int>(state.range(0));
  seedRegistry(seeded);
  testsupport::HubClient client(s.hub->port());
  barcode::StartListening("loc:bench", s.scanner->port());
  // The port opens in the background; an ignored web address shows when it reads.
  bool reading = false;
  for (int i = 0; i < 200 && !reading; ++i) {
    s.scanner->Type("http://warm.up/\n");
    reading = client.NextOfType("barcode/data", 50ms).type == "barcode/data";
  }
  if (!reading) {
    state.SkipWithError("the scanner's port never opened");
    return;
  }

  std::vector<double> millis;
  int scan = 0;
  int folds = 0;
  uintmax_t journaled = journalSize();
  const WrittenBytes before = writtenSoFar();
  for (auto _ : state) {
    const std::string order = fmt::format("ORD-BENCH-{}-", seeded);
    const std::string previous = scan == 0 ? "" : order + std::to_string(scan);
    const std::string code = order + std::to_string(++scan);
    const auto typed = Clock::now();
    s.scanner->Type(code + "\r\n");
    if (!waitUpdate(client, code, "RECORDING")) {
      state.SkipWithError("no RECORDING update");
      break;
    }
    const std::chrono::duration<double, std::milli> took = Clock::now() - typed;
    millis.push_back(took.count());
    state.SetIterationTime(took.count() / 1000);
    // The rest of the order settles before the packer scans the next one: the
    // second camera's event, and the end of both events of the previous order.
    if (!settle(client, code, previous)) {
      state.SkipWithError("the order did not settle");
      break;
    }
    const uintmax_t size = journalSize();
    folds += size < journaled;
    journaled = size;
  }
  const WrittenBytes afterOrders = writtenSoFar();
  // The fold the exit makes, of the lines the run left in the journal.
  jobs::saveJobs();
  const WrittenBytes afterFold = writtenSoFar();
  barcode::StopListening("loc:bench", s.scanner->port());
  (void)jobs::StopLocationEventWithBuffer(kStation, 0);
  if (millis.empty()) return;
  state.counters["p50_ms"] = percentile(millis, 0.50);
  state.counters["p99_ms"] = percentile(millis, 0.99);
  state.counters["max_ms"] = percentile(millis, 1.0);
  state.counters["first20_p50_ms"] = percentile(std::vector<double>(millis.begin(), millis.begin() + 20), 0.5);
  state.counters["last20_p50_ms"] = percentile(std::vector<double>(millis.end() - 20, millis.end()), 0.5);
  const double orders = static_cast<double>(millis.size());
  const double writtenPerOrder = (afterOrders.handed - before.handed) / 1024 / orders;
  state.counters["written_kb_per_order"] = writtenPerOrder;
  state.counters["exit_fold_kb"] = (afterFold.handed - afterOrders.handed) / 1024;
  state.counters["folds"] = folds;
  if (afterOrders.toDisk > before.toDisk) {
    state.counters["disk_kb_per_order"] = (afterOrders.toDisk - before.toDisk) / 1024 / orders;
  }
  static std::map<int, double> p50BySeeded;
  static std::map<int, double> p99BySeeded;
  static std::map<int, double> writtenBySeeded;
  p50BySeeded[seeded] = percentile(millis, 0.50);
  p99BySeeded[seeded] = percentile(millis, 0.99);
  writtenBySeeded[seeded] = writtenPerOrder;
  if (seeded != 40 && p50BySeeded.contains(40)) {
    state.counters["p50_ratio_to_40"] = p50BySeeded[seeded] / p50BySeeded[40];
    state.counters["p99_ratio_to_40"] = p99BySeeded[seeded] / p99BySeeded[40];
    state.counters["written_ratio_to_40"] = writtenBySeeded[seeded] / writtenBySeeded[40];
  }
}

BENCHMARK(BM_ScanToRecordingJob)
    ->ArgName("seeded")
    ->Arg(40)
    ->Arg(4000)
    ->Arg(40000)
    ->Iterations(kScans)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
