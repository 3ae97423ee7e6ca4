/*
 * Builds the world the update tests run in: a temporary tree, a test CA, a release server trusting
 * it, environment variables, a working folder and update seams with short delays and recorded
 * exits, then the route server last. The destructor undoes this in reverse. UpdateReply sends POST
 * /api/app/update on a raw loopback socket and gathers the reply bytes, so a test can watch
 * waiting lines before the reply ends. LinesOf splits every body into lines that keep their feeds.
 */
#include "update_world.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/digest.h"
#include "cache/cache.h"
#include "media/compression.h"
#include "support/http_client.h"
#include "update/update.h"

namespace updatetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ca_ is built inside dir_, which works because dir_ is declared before ca_ and so is constructed
// first.
UpdateWorld::UpdateWorld() : ca_(testsupport::MakeTestCA(dir_ / "ca")) {
  for (const fs::path& folder : {work(), temp(), programFiles(), root() / "home", root() / "local"}) {
    fs::create_directories(folder);
  }
  releases_ = std::make_unique<fakes::ReleaseServer>(ca_);
  const std::pair<const char*, std::string> variables[] = {
      {"HOME", (root() / "home").string()},
      {"LOCALAPPDATA", (root() / "local").string()},
      {"TMPDIR", temp().string()},
      {"ProgramFiles", programFiles().string()},
      {"ProgramFiles(x86)", ""},
      {"KIVANDOR_CA_FILE", ca_.caFile.string()},
      {"KIVANDOR_RELEASE_MANIFEST_URL", " " + releases_->httpsURL(fakes::ReleaseServer::kManifestPath) + "\n"},
  };
  // Each ScopedEnv is pushed in order, so the destructor can pop them newest first.
  for (const auto& [name, value] : variables) env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
  previousWorkDir_ = fs::current_path();
  // The local version is read relative to the working folder, so work() becomes the current folder
  // and its parent is root().
  fs::current_path(work());

  // Each test begins without a remembered version.
  cache::AppCache().Set("api_version_data", std::make_shared<int>(0), 1ns);
  // Starting from the defaults rather than the current seams drops anything an earlier test
  // changed.
  update::Seams seams = update::DefaultSeams();
  seams.idlePollPeriod = 50ms;
  seams.handOffDelay = 10ms;
  seams.rebootDelay = 10ms;
  // Exit codes are recorded instead of ending the test process; the mutex guards exits_ against
  // the thread the update runs on.
  seams.exitProcess = [this](int code) {
    std::lock_guard lock(mu_);
    exits_.push_back(code);
  };
  update::SetSeams(seams);
  update::Init();
  // Routes start last, once the seams and update::Init are in place.
  routes_ = std::make_unique<testsupport::RouterServer>();
}

UpdateWorld::~UpdateWorld() {
  // The server stops first so no request runs while the seams and environment are reset.
  routes_.reset();
  update::SetSeams(update::DefaultSeams());
  fs::current_path(previousWorkDir_);
  while (!env_.empty()) env_.pop_back();  // newest first, so each restores what it found
}

void UpdateWorld::setLocalVersion(const std::string& version) {
  testsupport::WriteFile(work() / "version.txt", version);
}

void UpdateWorld::publish(const std::string& version, fakes::ServedFile archive, const std::string& digest) {
  // An empty digest means the archive's own SHA-256, so tests can give a wrong one on purpose.
  const std::string sha256 = digest.empty() ? base::SHA256Hex(archive.body) : digest;
  releases_->Add("/releases/Kivandor-linux.zip", std::move(archive));
  releases_->SetManifest(
      fakes::ReleaseManifest(version, "linux", releases_->httpsURL("/releases/Kivandor-linux.zip"), sha256));
}

void UpdateWorld::installLauncher() {
  const fs::path launcher = programFiles() / "Kivandor" / "Launcher";
  fs::create_directories(launcher.parent_path());
  const std::string note = launcherNote().string();
  // The note is written to a .part file, and the archive is copied, before a rename, so a test
  // that sees the note finds both complete.
  testsupport::WriteFile(launcher,
                         "#!/bin/sh\n"
                         "{ echo \"archive: $KIVANDOR_UPDATE_ARCHIVE\";\n"
                         "  echo \"folder mode: $(stat -c %a \"$(dirname \"$KIVANDOR_UPDATE_ARCHIVE\")\")\"; } > '" +
                             note +
                             ".part'\n"
                             "cp \"$KIVANDOR_UPDATE_ARCHIVE\" '" +
                             handedArchive().string() +
                             "'\n"
                             "mv '" +
                             note + ".part' '" + note + "'\n");
  fs::permissions(launcher, fs::perms(0755));
}

std::vector<int> UpdateWorld::exits() const {
  std::lock_guard lock(mu_);
  return exits_;
}

std::vector<fs::path> UpdateWorld::updateFolders() const {
  std::vector<fs::path> folders;
  // Matching on the name prefix lists symbolic links as well as folders.
  for (const auto& entry : fs::directory_iterator(temp())) {
    if (entry.path().filename().string().starts_with("kivandor-update-")) folders.push_back(entry.path());
  }
  return folders;
}

std::vector<std::string> UpdateWorld::update(const std::string& query) {
  // 60 s covers downloads slowed by pauses and waits for idle.
  const auto reply = testsupport::Request(port(), "POST", "/api/app/update" + query, {}, "", 60s);
  return LinesOf(reply.body);
}

UpdateReply::UpdateReply(int port) : fd_(testsupport::ConnectLoopback(port)) {
  // Connection: close makes the server close the socket at the end of the reply, which is how
  // readSome sees the end.
  const std::string request = "POST /api/app/update HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // On a failed connect or a short send fd_ ends up -1, so every later read returns false at once.
  if (fd_ >= 0 && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd_);
    fd_ = -1;
  }
}

UpdateReply::~UpdateReply() {
  if (fd_ >= 0) ::close(fd_);
}

bool UpdateReply::readSome(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || ended_) return false;
  pollfd p{fd_, POLLIN, 0};
  // A timeout or poll error returns true with nothing read, so callers check the clock and try
  // again.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // recv returning 0 (peer closed) or an error ends the reply for good.
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  received_.append(buf, static_cast<size_t>(n));
  return true;
}

std::vector<std::string> UpdateReply::lines() const {
  // The whole received text is parsed again on each call, so a reply still arriving yields the
  // lines so far.
  return LinesOf(testsupport::ParseResponse(received_).body);
}

bool UpdateReply::WaitForLine(const std::string& line, int times, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::vector<std::string> so = lines();
    if (std::count(so.begin(), so.end(), line) >= times) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Stops at the deadline or once the reply has ended without the line arriving often enough.
    if (left.count() <= 0 || !readSome(left)) return false;
  }
}

std::vector<std::string> UpdateReply::Lines(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads until the connection closes or the deadline passes; either way the lines so far are
  // returned.
  while (std::chrono::steady_clock::now() < deadline && readSome(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            deadline - std::chrono::steady_clock::now()))) {
  }
  return lines();
}

std::vector<std::string> LinesOf(const std::string& body) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < body.size()) {
    const size_t end = body.find('\n', start);
    // Each line keeps its feed, and text after the last feed becomes a final line without one:
    // "a\nb" gives "a\n" and "b", and an empty body gives no lines.
    const size_t stop = end == std::string::npos ? body.size() : end + 1;
    lines.push_back(body.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

}  // namespace updatetest
