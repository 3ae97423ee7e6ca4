#pragma once

// Shared pieces of the printer tests: the module's routes on a loopback
// port with private user folders, labels made by Ghostscript, archives
// written here, and the module's seams put back after every test.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/fields.h"
#include "printer/seams.h"
#include "support/http_client.h"
#include "support/router_server.h"
#include "support/temp_dir.h"

namespace printertest {

// Home, cache and temporary folders of their own, the printer routes on a
// loopback port, and the module's seams, timings and jobs reset on both
// ends (job pauses at 0).
class PrinterWorld {
 public:
  PrinterWorld();
  ~PrinterWorld();
  PrinterWorld(const PrinterWorld&) = delete;
  PrinterWorld& operator=(const PrinterWorld&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path tools() const { return root() / "cache" / "playwrightGhostscriptLibs"; }
  int port() const { return server_.port(); }

  testsupport::HttpResponse Get(const std::string& target,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  testsupport::HttpResponse Send(const std::string& method, const std::string& target, const std::string& body = "",
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The "data" of a successful envelope (fails the test otherwise).
  api::Json Data(const testsupport::HttpResponse& reply);
  // POST /api/printer/print; the job's identifier.
  std::string Print(const api::Json& request);
  // The job as the queue route lists it (null when it is not listed).
  api::Json Job(const std::string& id);
  // Waits until the job's status is the given one.
  api::Json WaitForStatus(const std::string& id, const std::string& status,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  testsupport::TempDir dir_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  testsupport::RouterServer server_;
};

// A PDF of the given pages, each width x height points, drawn by
// Ghostscript: its left half light grey (0.95), its right half mid grey
// (0.5).
void WriteLabel(const std::filesystem::path& path, int pages, int width = 288, int height = 432);

std::vector<std::string> Lines(const std::string& body);

}  // namespace printertest
