#pragma once

// The update's routes on a loopback port with their peers standing in: the
// release manifest and the archive on an HTTPS stand-in of the download
// server, a launcher that notes what it was handed, and folders of its own
// (a temporary folder whose name needs quoting in a shell).

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/release_server.h"
#include "support/router_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace updatetest {

class UpdateWorld {
 public:
  UpdateWorld();
  ~UpdateWorld();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path work() const { return root() / "work"; }
  std::filesystem::path temp() const { return root() / "tmp dir's"; }
  std::filesystem::path programFiles() const { return root() / "Program Files"; }
  std::filesystem::path launcherNote() const { return root() / "launcher-ran.txt"; }
  std::filesystem::path handedArchive() const { return root() / "handed.zip"; }

  fakes::ReleaseServer& releases() { return *releases_; }
  int port() const { return routes_->port(); }

  // The installed version, in the working folder.
  void setLocalVersion(const std::string& version);
  // Publishes bytes as the linux archive of the version (with their digest,
  // or the one given), served as the file says.
  void publish(const std::string& version, fakes::ServedFile archive, const std::string& digest = "");
  // A launcher under ProgramFiles that notes the archive it was handed, the
  // mode of the archive's folder, and copies the archive.
  void installLauncher();

  // The exit codes the update ended the process with (it is not ended).
  std::vector<int> exits() const;
  // Our update folders in the temporary folder.
  std::vector<std::filesystem::path> updateFolders() const;

  // POST /api/app/update (with the query); the reply's lines, each with its
  // line feed.
  std::vector<std::string> update(const std::string& query = "");

 private:
  testsupport::TempDir dir_;
  testsupport::TestCA ca_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  std::filesystem::path previousWorkDir_;
  std::unique_ptr<fakes::ReleaseServer> releases_;
  std::unique_ptr<testsupport::RouterServer> routes_;
  mutable std::mutex mu_;
  std::vector<int> exits_;
};

// POST /api/app/update read as its lines arrive.
class UpdateReply {
 public:
  explicit UpdateReply(int port);
  ~UpdateReply();
  UpdateReply(const UpdateReply&) = delete;
  UpdateReply& operator=(const UpdateReply&) = delete;

  // Waits until the line (with its line feed) has arrived `times` times.
  bool WaitForLine(const std::string& line, int times, std::chrono::milliseconds timeout);
  // Waits for the end of the reply; all its lines, each with its line feed.
  std::vector<std::string> Lines(std::chrono::milliseconds timeout);

 private:
  // Reads what arrives within the time; false once the reply has ended or
  // the connection closed.
  bool readSome(std::chrono::milliseconds timeout);
  std::vector<std::string> lines() const;

  int fd_ = -1;
  std::string received_;
  bool ended_ = false;
};

// The lines of a reply body, each with its line feed.
std::vector<std::string> LinesOf(const std::string& body);

}  // namespace updatetest
