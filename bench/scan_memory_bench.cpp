// The service's memory after 100 and after 1,000 orders, in one run: the
// real program with a live RTSP camera at one station, the cloud stand-in
// program answering at once, the scanner a pseudo-terminal. Orders are
// scanned one after the other, each ending the one before; after each batch
// the last order is stopped, every clip is cut and kept on the local disk,
// and the service's resident memory is read once it has been idle a few
// seconds.
// Aim: memory after 1,000 orders at most 1.2 times memory after 100
// (counter rss_ratio); the threads and open files are reported beside it.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db.h"
#include "db/settings.h"
#include "fakes/cloud_process.h"
#include "fakes/pty_scanner.h"
#include "fakes/rtsp_source.h"
#include "platform/credentials.h"
#include "support/http_client.h"
#include "support/process_status.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ServiceProcess;

constexpr const char* kDeviceId = "device-memory-bench";
// How long each order records before the next is scanned.
constexpr auto kOrderLength = 250ms;

json call(const std::string& method, const std::string& target, const json& body = nullptr) {
  const auto reply = testsupport::Request(ServiceProcess::kPort, method, target, {},
                                          body.is_null() ? "" : body.dump(), 60s);
  json parsed = json::parse(reply.body, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

std::string text(const json& value, const char* key) {
  if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return "";
  return value[key];
}

// A line of /proc/<pid>/status, as a number ("VmRSS" in KiB, "Threads").
double statusValue(int pid, std::string_view key) {
  return static_cast<double>(testsupport::ProcessStatusField(pid, key).value_or(0));
}

double openFiles(int pid) {
  double count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// How the clips ended: the successes, and the failures by their error text.
struct Outcome {
  int succeeded = 0;
  std::map<std::string, int> failures;

  int failed() const {
    int count = 0;
    for (const auto& [error, times] : failures) count += times;
    return count;
  }
};

// Whether every job in the service's "jobs.json" has reached its end
// ("SUCCESS" or "ERROR"), and how. Read from the file, so that asking costs
// the service nothing.
bool allCut(const std::filesystem::path& jobsFile, Outcome* outcome) {
  std::ifstream in(jobsFile);
  const json jobs = json::parse(in, nullptr, false);
  if (!jobs.is_object() || jobs.empty()) return false;
  Outcome seen;
  for (const auto& [proofId, job] : jobs.items()) {
    const std::string status = text(job, "status");
    if (status == "SUCCESS") {
      ++seen.succeeded;
    } else if (status == "ERROR") {
      ++seen.failures[text(job, "error")];
    } else {
      return false;
    }
  }
  *outcome = std::move(seen);
  return true;
}

struct Reading {
  double rssKB = 0;
  double threads = 0;
  double files = 0;
};

class Station {
 public:
  Station() {
    cloud_ = std::make_unique<fakes::CloudProcess>((temp_ / "tls").string());
    trust_ = std::make_unique<testsupport::ScopedEnv>("KIVANDOR_CA_FILE", cloud_->caFile());
    std::filesystem::create_directories(temp_ / "ports");
    scanner_ = std::make_unique<fakes::PtyScanner>(temp_ / "ports" / "scanner");
    for (const auto& [name, value] : cloud_->Environment()) service_.setEnv(name, value);
    service_.setEnv("KIVANDOR_SERIAL_PORTS", scanner_->port());
    service_.setEnv("KIVANDOR_WEBCAM_ENGINE", "ffmpeg");
  }

  // Paired, started, one RTSP camera at one active station, clips kept
  // locally; an error text when something did not come up.
  std::string Start() {
    if (!camera_.ok()) return "the RTSP source: " + camera_.error();
    const std::string refresh =
        cloud_->Control("POST", std::string("/_fake/oauth/seed?deviceId=") + kDeviceId)["refreshToken"];
    if (!db::InitAt(service_.dataDir()) || !db::SetSettingText("kivandor_device_id", kDeviceId)) {
      return "the data folder";
    }
    db::Close();
    if (!platform::WriteCredential((service_.dataDir() / "credentials").string(),
                                   std::string("Kivandor Recorder:") + kDeviceId, {kDeviceId, refresh})) {
      return "the stored session";
    }
    if (!service_.Start()) return "the service: " + service_.console();
    if (!testsupport::Eventually(
            [] { return text(call("GET", "/api/auth/status")["data"], "status") == "authenticated"; }, 20s)) {
      return "the device session";
    }
    call("POST", "/api/config/settings", {{"saveMode", "local"}, {"postRecord", 1}, {"stopPostRecord", 1}});
    const json camera = call("POST", "/api/camera/save",
                             {{"name", "Bench"}, {"type", "rtsp"}, {"mainstream", camera_.url("/main")},
                              {"substream", camera_.url("/sub")}});
    const json station = call("POST", "/api/location/save",
                              {{"name", "Bàn 1"},
                               {"cameraIds", {camera["data"].value("id", "")}},
                               {"barcodeDeviceId", scanner_->port()}});
    stationId_ = station["data"].value("id", "");
    const json activated = call("POST", "/api/location/active", {{"id", stationId_}});
    if (text(activated, "code") != "SUCCESS") return "the activation: " + activated.dump();
    // The port opens in the background: the first order is typed until the
    // cloud hears of it.
    for (int attempt = 0; attempt < 40 && registered_ == 0; ++attempt) {
      scanner_->Type("ORD-MEM-WARM\r\n");
      if (cloud_->WaitForRequests("/api/proof-videos", 1, 500ms)) registered_ = 1;
    }
    return registered_ == 1 ? "" : "the scanner";
  }

  // Scans the orders, each recording a moment before the next; false when
  // the cloud stops hearing of them.
  bool Scan(int orders) {
    for (int i = 0; i < orders; ++i) {
      scanner_->Type("ORD-MEM-" + std::to_string(++scanned_) + "\r\n");
      if (!cloud_->WaitForRequests("/api/proof-videos", static_cast<size_t>(++registered_), 10s)) return false;
      std::this_thread::sleep_for(kOrderLength);
    }
    return true;
  }

  // Stops the last order, waits until every clip is cut and the service has
  // been idle for a while, and reads its memory.
  std::optional<Reading> Settle(Outcome* outcome) {
    scanner_->Type("MWSTOP\r\n");
    const auto jobsFile = service_.dataDir() / "jobs.json";
    if (!testsupport::Eventually([&] { return allCut(jobsFile, outcome); }, 600s, 500ms)) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(5s);
    return Reading{statusValue(service_.pid(), "VmRSS"), statusValue(service_.pid(), "Threads"),
                   openFiles(service_.pid())};
  }

  void Stop() { (void)service_.Stop(SIGTERM); }

 private:
  testsupport::TempDir temp_;
  std::unique_ptr<fakes::CloudProcess> cloud_;
  std::unique_ptr<testsupport::ScopedEnv> trust_;
  fakes::RtspSource camera_;
  std::unique_ptr<fakes::PtyScanner> scanner_;
  ServiceProcess service_;
  std::string stationId_;
  int scanned_ = 0;
  int registered_ = 0;
};

void BM_MemoryAfterOrders(benchmark::State& state) {
  Station station;
  if (const std::string failed = station.Start(); !failed.empty()) {
    state.SkipWithError(("could not set up " + failed).c_str());
    return;
  }
  Reading after100, after1000;
  Outcome outcome;
  for (auto _ : state) {
    if (!station.Scan(100)) return state.SkipWithError("the cloud stopped hearing of the orders");
    auto first = station.Settle(&outcome);
    if (!first) return state.SkipWithError("the first 100 clips were not all cut");
    if (outcome.succeeded == 0) return state.SkipWithError("no clip could be cut: the camera's capture wrote nothing");
    after100 = *first;
    if (!station.Scan(900)) return state.SkipWithError("the cloud stopped hearing of the orders");
    auto second = station.Settle(&outcome);
    if (!second) return state.SkipWithError("the clips were not all cut");
    after1000 = *second;
  }
  station.Stop();
  state.counters["rss_100_MB"] = after100.rssKB / 1024;
  state.counters["rss_1000_MB"] = after1000.rssKB / 1024;
  state.counters["rss_ratio"] = after1000.rssKB / after100.rssKB;
  state.counters["threads_100"] = after100.threads;
  state.counters["threads_1000"] = after1000.threads;
  state.counters["files_100"] = after100.files;
  state.counters["files_1000"] = after1000.files;
  state.counters["clips_ok"] = outcome.succeeded;
  state.counters["clips_failed"] = outcome.failed();
  for (const auto& [error, times] : outcome.failures) fmt::print(stderr, "{} clips failed: {}\n", times, error);
}
BENCHMARK(BM_MemoryAfterOrders)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The service program built beside this benchmark, unless one is named.
  setenv("KIVANDOR_BINARY", KIVANDOR_SERVICE_PROGRAM, 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
