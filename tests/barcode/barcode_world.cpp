/*
 * Builds, once per test process, a temporary root holding the configured port paths, the config
 * and alias files, and environment variables pointing the app there, then starts the app, the
 * barcode module and an HTTP hub server. Module hooks push scans and connection changes into
 * mutex-guarded queues, which tests drain with timed waits. FakeScanner opens a raw
 * pseudo-terminal, links its terminal side at a configured port path, writes to the other side and
 * watches the input queue. Call, StatusOf and WaitConnected drive the module's routes over HTTP.
 * The environment is registered at static initialisation so its SetUp runs before any test, and
 * the world it creates is never freed.
 */
#include "barcode_world.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/app.h"
#include "barcode/hooks.h"
#include "support/hub_client.h"
#include "support/temp_dir.h"

namespace barcodetest {

namespace fs = std::filesystem;

namespace {

struct ScanSink {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Scan> scans;
};

// A function-local static shared by the hook threads and the test thread; every access takes mu.
ScanSink& sink() {
  static ScanSink s;
  return s;
}

struct ConnectionSink {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ConnectionChange> changes;
  // The set of requesters the reopen hook reports as wanting their port reopened; tests replace it
  // with SetReopenWanted.
  std::set<std::string> reopenWanted;
};

ConnectionSink& connections() {
  static ConnectionSink s;
  return s;
}

// Every port a test may create is put into the configured port list before barcode::Init, whether
// or not a scanner exists at that path yet.
constexpr const char* kPortNames[] = {
    "split",         "settings",       "shared", "hub",     "missing",  "hangup",
    "notatty",       "listed",         "alias",  "auto-on", "auto-off", "Bluetooth-Incoming-Port",
    "debug-console", "ttyWLAN-Debug0", "pre",    "subs",    "overflow", "plugged-later",
    "replug",        "buffered"};

struct World {
  testsupport::TempDir dir;
  fs::path previousDir = fs::current_path();
  std::unique_ptr<testsupport::HubServer> hub;
};

World* world = nullptr;

class BarcodeEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    world = new World;
    const fs::path root = world->dir.path();
    fs::create_directories(root / "ports");
    std::string extra;
    for (const char* name : kPortNames) extra += (extra.empty() ? "" : ",") + (root / "ports" / name).string();
    setenv("KIVANDOR_SERIAL_PORTS", extra.c_str(), 1);
    setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
    setenv("KIVANDOR_DATA_DIR", (root / "data").c_str(), 1);

    // The working directory becomes the root, so the config's relative alias file name resolves to
    // the aliases.json written here.
    fs::current_path(root);
    testsupport::WriteFile(root / "go2rtc.yaml", "barcode:\n  baud_rate: 19200\n  filename: aliases.json\n");
    testsupport::WriteFile(root / "aliases.json", "{\"::" + (root / "ports" / "pre").string() + "\": \"Máy quét cũ\"}");

    app::Init();
    // Hooks are installed before barcode::Init, so no event from the started module goes
    // unrecorded.
    barcode::ScanHook = [](const std::string& port, const std::string& key, const std::string& code) {
      std::lock_guard lock(sink().mu);
      sink().scans.push_back(Scan{port, key, code});
      sink().cv.notify_all();
    };
    barcode::ReopenWantedHook = [](const std::string& requester) {
      std::lock_guard lock(connections().mu);
      return connections().reopenWanted.contains(requester);
    };
    barcode::ScannerConnectionHook = [](const std::string& port, const std::vector<std::string>& requesters,
                                        bool connected, const std::string& error) {
      std::lock_guard lock(connections().mu);
      connections().changes.push_back(ConnectionChange{port, requesters, connected, error});
      connections().cv.notify_all();
    };
    barcode::SetTimings(barcode::Timings{50ms});
    barcode::Init();
    world->hub = std::make_unique<testsupport::HubServer>();
  }

  void TearDown() override {
    fs::current_path(world->previousDir);
    // The module's tasks may still run: the world stays until the process ends.
  }
};

// Registration runs during static initialisation, before main hands control to the test runner.
[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new BarcodeEnvironment);

}  // namespace

const fs::path& rootDir() { return world->dir.path(); }
fs::path portPath(std::string_view name) { return rootDir() / "ports" / std::string(name); }
int serverPort() { return world->hub->port(); }

std::optional<Scan> NextScan(std::chrono::milliseconds timeout) {
  std::unique_lock lock(sink().mu);
  // The predicate form returns false only when the queue is still empty at the timeout.
  if (!sink().cv.wait_for(lock, timeout, [] { return !sink().scans.empty(); })) return std::nullopt;
  Scan scan = std::move(sink().scans.front());
  sink().scans.pop_front();
  return scan;
}

void SetReopenWanted(std::set<std::string> requesters) {
  std::lock_guard lock(connections().mu);
  connections().reopenWanted = std::move(requesters);
}

std::optional<ConnectionChange> NextConnectionChange(const std::string& port, std::chrono::milliseconds timeout) {
  auto& changes = connections().changes;
  // Runs under the lock while waiting and permanently discards changes for other ports that reach
  // the front, so a test reading two ports must read them in arrival order.
  auto dropOthers = [&] {
    while (!changes.empty() && changes.front().port != port) changes.pop_front();
    return !changes.empty();
  };
  std::unique_lock lock(connections().mu);
  if (!connections().cv.wait_for(lock, timeout, dropOthers)) return std::nullopt;
  ConnectionChange change = std::move(changes.front());
  changes.pop_front();
  return change;
}

// The pty is opened in raw mode, and any leftover file at the port path is removed before the
// terminal name is linked there.
FakeScanner::FakeScanner(std::string_view name) : port_(portPath(name).string()) {
  termios raw{};
  cfmakeraw(&raw);
  char terminal[256] = {};
  EXPECT_EQ(::openpty(&master_, &slave_, terminal, &raw, nullptr), 0);
  terminal_ = terminal;
  std::error_code ignored;
  fs::remove(port_, ignored);
  fs::create_symlink(terminal_, port_);
}

// The master side is closed first, then the slave, then the link, so a reader of the port sees the
// terminal hang up before the path disappears.
FakeScanner::~FakeScanner() {
  Unplug();
  if (slave_ >= 0) ::close(slave_);
  std::error_code ignored;
  fs::remove(port_, ignored);
}

void FakeScanner::Type(std::string_view bytes) {
  // In pieces the terminal's input queue (4096 bytes) holds whole: bytes
  // that do not fit wait in the kernel until the reader makes room, unseen
  // by the queue count, so the queue could look empty while some are still
  // on their way and the next typing would join them in one read.
  constexpr size_t kPiece = 1024;
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kPiece);
    typePiece(piece);
    bytes.remove_prefix(piece.size());
  }
}

// Loops because write may accept fewer bytes than asked; each piece is at most 1024 bytes, within
// the queue's 4096.
void FakeScanner::typePiece(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // An empty queue means the reader has taken them.
  ASSERT_TRUE(waitInputQueue([](int queued) { return queued == 0; })) << "the reader did not take the bytes";
}

// For bytes meant to wait in the terminal with no reader open; it checks that the queue holds at
// least as many bytes as were written.
void FakeScanner::TypeUnread(std::string_view bytes) {
  ASSERT_LE(bytes.size(), 1024u);
  ASSERT_EQ(ReaderDescriptors(), 0) << "a reader would take the bytes";
  ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const int size = static_cast<int>(bytes.size());
  ASSERT_TRUE(waitInputQueue([size](int queued) { return queued >= size; })) << "the terminal did not keep the bytes";
}

bool FakeScanner::waitInputQueue(const std::function<bool(int)>& settled) const {
  // Written bytes reach the terminal's input queue through a kernel task;
  // polling the terminal side waits for that hand-over when the queue looks
  // empty, so the count read afterwards holds every byte written before.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (true) {
    pollfd probe{slave_, POLLIN, 0};
    (void)::poll(&probe, 1, 0);
    int queued = 0;
    if (::ioctl(slave_, TIOCINQ, &queued) != 0) return false;
    if (settled(queued)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Counts open descriptors in this process whose character device matches the terminal side's, then
// subtracts the test's own slave descriptor. Returns -1 if the slave cannot be stat'ed.
int FakeScanner::ReaderDescriptors() const {
  // By device number: once the scanner is unplugged the terminal's name is gone.
  struct stat own {};
  if (::fstat(slave_, &own) != 0) return -1;
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == own.st_rdev) ++count;
  }
  return count - 1;  // the test's own terminal side
}

bool FakeScanner::WaitReaderDescriptors(int count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ReaderDescriptors() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Closing the master hangs up the terminal for any reader. Setting master_ to -1 makes a second
// call, for example from the destructor, do nothing.
void FakeScanner::Unplug() {
  if (master_ < 0) return;
  ::close(master_);
  master_ = -1;
}

termios FakeScanner::LineSettings() const {
  termios settings{};
  EXPECT_EQ(::tcgetattr(slave_, &settings), 0);
  return settings;
}

testsupport::HttpResponse Call(const std::string& method, const std::string& target, const std::string& body) {
  std::vector<std::string> headers;
  // A JSON content type is sent only when there is a body.
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  return testsupport::Request(serverPort(), method, target, headers, body);
}

api::Json StatusOf(const std::string& port) {
  auto reply = Call("GET", "/api/barcode/status?device=" + port);
  auto json = api::ParseJSON(reply.body);
  EXPECT_TRUE(json) << reply.body;
  // A reply that does not parse yields an empty Json, so field lookups on it do not match true.
  return json ? (*json)["data"] : api::Json();
}

bool WaitConnected(const std::string& port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls the status route every 2 ms until it reports connected true or the timeout passes.
  while (StatusOf(port)["connected"] != true) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace barcodetest
