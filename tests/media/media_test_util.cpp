/*
 * Helpers shared by the media tests: user folders exported through environment variables, a
 * loopback HTTP server on the default router, splitting of bodies into lines, libarchive archive
 * writing, and seeded random bytes.
 */
#include "media_test_util.h"

#include <archive.h>
#include <archive_entry.h>

#include <random>
#include <stdexcept>

#include "net/router.h"

namespace mediatest {

namespace fs = std::filesystem;

// Each folder is created before its variable is set, and every variable is restored when its
// ScopedEnv in env_ is destroyed.
UserFolders::UserFolders() {
  for (const auto& [name, folder] : std::vector<std::pair<std::string, fs::path>>{
           {"HOME", home()},
           {"KIVANDOR_DATA_DIR", data()},
           {"LOCALAPPDATA", root() / "local"},
           {"APPDATA", root() / "roaming"},
           {"KIVANDOR_LIBS_DIR", tools()},
           // The start-up removes a leftover update archive from here.
           {"TMPDIR", root() / "tmp"}}) {
    fs::create_directories(folder);
    env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, folder.string()));
  }
}

RouteServer::RouteServer() {
  // Port 0 lets the system choose a free loopback port; every request is handed to the default
  // router.
  server_ = std::make_unique<net::Server>(
      "127.0.0.1:0", [](net::ResponseWriter& w, net::Request& r) { net::DefaultRouter().ServeHTTP(w, r); });
  // Listen is checked before the serving thread starts, so a failed bind throws from the
  // constructor.
  if (!server_->Listen()) throw std::runtime_error("listen failed");
  serving_ = std::thread([server = server_.get()] { (void)server->Serve(); });
}

// Shutdown gets a five-second deadline and the serving thread is joined after it, before server_
// is released.
RouteServer::~RouteServer() {
  (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving_.join();
}

// Splits on newlines without a trailing empty entry: "a\n\nb" gives "a", "", "b", while "a\n"
// gives just "a" and an empty body gives nothing.
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < body.size()) {
    const size_t end = body.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(body.substr(start));
      break;
    }
    lines.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void WriteArchive(const fs::path& path, const std::string& format,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  archive* a = archive_write_new();
  // A failure to choose the format or open the file throws with libarchive's message.
  if (archive_write_set_format_by_name(a, format.c_str()) != ARCHIVE_OK ||
      archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& [name, content] : files) {
    // Each entry is a regular file with mode 0644 and its exact size, header written before data.
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, entry);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The same seed always yields the same bytes, each the low eight bits of one generator output.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

}  // namespace mediatest
