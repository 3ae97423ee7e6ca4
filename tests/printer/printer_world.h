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
#include "fakes/download_server.h"
#include "printer/seams.h"
#include "support/http_client.h"
#include "support/router_server.h"
#include "support/temp_dir.h"

namespace printertest {

// One part of a multipart form: a plain value, or a file when it has a
// file name.
struct FormPart {
  FormPart(std::string name, std::string content, std::string fileName = "")
      : name(std::move(name)), content(std::move(content)), fileName(std::move(fileName)) {}

  std::string name;
  std::string content;
  std::string fileName;
};

// Home, cache and temporary folders of their own, the printer routes on a
// loopback port, and the module's seams, timings, jobs and auto-print
// settings reset on both ends (job pauses at 0, the auto-print loop and its
// pollers turning every 20 ms).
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
  // POST of a multipart form.
  testsupport::HttpResponse PostForm(const std::string& target, const std::vector<FormPart>& parts,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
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

// The printing tools archive at the path, served by a download stand-in and
// installed through /api/printer/lib-check into the world's cache folder
// (the test fails when the installation does not end well).
class InstalledTools {
 public:
  InstalledTools(PrinterWorld& world, const std::filesystem::path& archive);

 private:
  fakes::FakeDownloadServer downloads_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

// A PDF of the given pages, each width x height points, drawn by
// Ghostscript: its left half light grey (0.95), its right half mid grey
// (0.5).
void WriteLabel(const std::filesystem::path& path, int pages, int width = 288, int height = 432);

std::vector<std::string> Lines(const std::string& body);

}  // namespace printertest
