#include "barcode/barcode.h"

#include <fcntl.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/json_indent.h"
#include "app/app.h"
#include "app/task.h"
#include "barcode/hooks.h"
#include "base/guarded.h"
#include "base/strings.h"
#include "base/throttle.h"
#include "db/db.h"
#include "ws/ws.h"

namespace barcode {

namespace {

// Lock order where two meet: portRequestersMu, openPortsMu, portStatusesMu;
// scannerAliasesMu before openPortsMu.
std::mutex scannerAliasesMu;
std::map<std::string, std::string> scannerAliases;  // device key → alias

std::mutex portRequestersMu;
std::map<std::string, std::set<std::string>> portRequesters;  // port name → requesters
// Ports whose scanner went away while requesters held them, each with the
// number of its series of reopen attempts; the port's task tries while its
// series is entered here, and the last requester leaving removes it (under
// portRequestersMu, woken through reopenWake).
std::map<std::string, uint64_t> reopeningPorts;
uint64_t reopenSeries = 0;
std::condition_variable reopenWake;

std::mutex openPortsMu;
std::map<std::string, std::shared_ptr<SerialPort>> openPorts;

std::shared_mutex portStatusesMu;
std::map<std::string, ConnectionStatus> portStatuses;

base::Guarded<Timings> timings;

// Set by Init before any route or task uses them.
int baudRate = 9600;
std::string aliasFilePath = "barcodes.json";

constexpr auto kAutoStartDelay = std::chrono::seconds(2);
// Hub clients may only listen to ports of the list: the port list is read
// again when the last reading is older than this.
constexpr auto kPortListReuse = std::chrono::seconds(1);
// No port name is this long; longer ones are refused unlisted.
constexpr size_t kMaxPortNameBytes = 256;
// A refused subscription is logged at most this often.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);
constexpr size_t kMaxLoggedPortBytes = 64;
constexpr size_t kReadSize = 1024;
// A stream without line ends is dropped once it grows past this.
constexpr size_t kMaxPendingBytes = 4096;

struct ScanData {
  std::string device;
  std::string alias;
  std::string code;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("device", &ScanData::device), api::field("alias", &ScanData::alias),
                      api::field("code", &ScanData::code)};
  }
};

struct AliasRequest {
  std::string id;
  std::string alias;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("id", &AliasRequest::id), api::field("alias", &AliasRequest::alias)};
  }
};

// The names /api/barcode/list shows, as last read.
std::mutex listedPortsMu;
std::set<std::string> listedPorts;
std::optional<std::chrono::steady_clock::time_point> listedAt;

base::Throttle subscriptionRefusals(kRefusalLogInterval, 1);
// A hub client can subscribe to a listed port and leave it again as often as
// it likes, opening and closing it each time: per port, the first few lines
// of an interval are written and the rest only counted.
base::Throttle portLines(ws::kLogLineInterval, 64, ws::kLogLinesPerInterval);

// The ports one hub client listens to. Its lock comes before the port locks:
// a subscription and the client's end never cross.
struct HubPorts {
  std::mutex mu;
  bool closed = false;
  std::set<std::string> ports;
};
constexpr const char* kHubPortsKey = "barcode/ports";

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("barcode");
  return logger;
}

// ---------------------------------------------------------------------------
// Settings and aliases.

void loadSettings() { app::LoadConfig({{"barcode.baud_rate", &baudRate}, {"barcode.filename", &aliasFilePath}}); }

void loadAliases() {
  std::ifstream in(aliasFilePath, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  std::map<std::string, std::string> stored;
  (void)api::DecodeLenient(text.str(), stored);
  std::lock_guard lock(scannerAliasesMu);
  for (auto& [key, alias] : stored) scannerAliases.insert_or_assign(key, std::move(alias));
}

// Called with scannerAliasesMu held.
void saveAliasesLocked() {
  auto text = api::TryEncodeJSONIndent(scannerAliases, "  ");
  if (!text) return;
  const int fd = ::open(aliasFilePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

std::string aliasOf(const std::string& deviceKey) {
  std::lock_guard lock(scannerAliasesMu);
  auto it = scannerAliases.find(deviceKey);
  return it == scannerAliases.end() ? "" : it->second;
}

// ---------------------------------------------------------------------------
// Port states.

// Sets the status only while someone still wants the port, so that a port
// whose last requester has left keeps no status.
void setStatusIfRequested(const std::string& port, ConnectionStatus status) {
  std::lock_guard requesters(portRequestersMu);
  if (!portRequesters.contains(port)) return;
  std::unique_lock lock(portStatusesMu);
  portStatuses[port] = std::move(status);
}

// Enters the freshly opened port as the open port of its name; false when
// nobody wants it any more or another reader has it already.
bool registerOpenPort(const std::string& port, const std::shared_ptr<SerialPort>& serial) {
  std::lock_guard requesters(portRequestersMu);
  if (!portRequesters.contains(port)) return false;
  std::lock_guard ports(openPortsMu);
  if (openPorts.contains(port)) return false;
  openPorts[port] = serial;
  std::unique_lock statuses(portStatusesMu);
  portStatuses[port] = ConnectionStatus{true, ""};
  return true;
}

void forgetOpenPort(const std::string& port, const std::shared_ptr<SerialPort>& serial) {
  std::lock_guard lock(openPortsMu);
  auto it = openPorts.find(port);
  if (it != openPorts.end() && it->second == serial) openPorts.erase(it);
}

// ---------------------------------------------------------------------------
// Reading.

void broadcastCode(const std::string& port, const std::string& deviceKey, const std::string& code) {
  ws::Broadcast(ws::Message{"barcode/data", api::ToJSON(ScanData{port, aliasOf(deviceKey), code})});
  if (ScanHook) ScanHook(port, deviceKey, code);
}

// Takes every complete line out of the pending bytes; CR and LF both end a
// line, so CR LF gives a code and an empty line, which is skipped.
void takeCodes(std::string& pending, const std::string& port, const std::string& deviceKey) {
  for (size_t end = pending.find_first_of("\r\n"); end != std::string::npos; end = pending.find_first_of("\r\n")) {
    std::string code = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (code.empty()) continue;
    log().Info().Str("device", port).Str("code", code).Msg("[barcode] full code detected");
    broadcastCode(port, deviceKey, code);
  }
}

// Reads until the port fails: the failure's text when the scanner went away,
// nothing when the port was closed on purpose.
std::optional<std::string> readLoop(const PortDetails& details, const std::shared_ptr<SerialPort>& serial) {
  const std::string deviceKey = DeviceKey(details);
  log().Info().Str("device", details.name).Msg("[barcode] starting to read data loop");
  std::string pending;
  char buffer[kReadSize];
  while (true) {
    auto read = serial->Read(buffer, sizeof buffer);
    if (!read) {
      if (!serial->closed()) setStatusIfRequested(details.name, ConnectionStatus{false, read.error().message()});
      log().Error().Err(read.error()).Str("device", details.name).Msg("[barcode] read loop ended");
      if (serial->closed()) return std::nullopt;
      return read.error().message();
    }
    if (*read == 0) continue;
    const std::string_view chunk(buffer, *read);
    log().Info().Str("device", details.name).Str("chunk", chunk).Msg("[barcode] data received");
    pending.append(chunk);
    takeCodes(pending, details.name, deviceKey);
    if (pending.size() > kMaxPendingBytes) {
      log().Warn().Str("device", details.name).Msg("[barcode] buffer overflow - clearing accumulator");
      pending.clear();
    }
  }
}

// How one attempt to read a port ended.
struct Attempt {
  enum class End {
    NotOpened,  // not listed, or it could not be opened
    Released,   // closed on purpose, or nobody wants it any more
    Lost,       // read until its scanner went away
  };
  End end = End::NotOpened;
  std::string error;  // for Lost: why the reading ended
};

void announceConnection(const std::string& port, const std::vector<std::string>& requesters, bool connected,
                        const std::string& error) {
  if (ScannerConnectionHook) ScannerConnectionHook(port, requesters, connected, error);
}

std::vector<std::string> requestersOf(const std::string& port) {
  std::lock_guard lock(portRequestersMu);
  auto it = portRequesters.find(port);
  if (it == portRequesters.end()) return {};
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

// An attempt of a reopen series logs its failures at debug level only: the
// loss was told once, and a scanner left unplugged would fill the log.
app::Event failureLog(bool reopening, app::Event usual) { return reopening ? log().Debug() : std::move(usual); }

Attempt readDevice(const PortDetails& details, bool reopening) {
  auto opened = SerialPort::Open(details.name, baudRate);
  if (!opened) {
    setStatusIfRequested(details.name, ConnectionStatus{false, opened.error().message()});
    failureLog(reopening, log().Error()).Err(opened.error()).Str("device", details.name).Msg(
        "[barcode] failed to open port");
    return {};
  }
  const std::shared_ptr<SerialPort> serial = std::move(*opened);
  if (auto raised = serial->RaiseDTR(); !raised) {
    log().Debug().Err(raised.error()).Str("device", details.name).Msg("[barcode] failed to set DTR");
  }
  // The requesters may have left while the port was being opened.
  if (!registerOpenPort(details.name, serial)) return {Attempt::End::Released, ""};
  log().Info().Str("device", details.name).Msg("[barcode] connected on-demand");
  if (reopening) announceConnection(details.name, requestersOf(details.name), true, "");

  const std::optional<std::string> lost = readLoop(details, serial);

  forgetOpenPort(details.name, serial);
  log().Info().Str("device", details.name).Msg("[barcode] disconnected/closed");
  if (!lost) return {Attempt::End::Released, ""};
  return {Attempt::End::Lost, *lost};
}

Attempt tryOpenAndRead(const std::string& port, bool reopening) {
  auto ports = ListSerialPorts();
  if (!ports) {
    setStatusIfRequested(port, ConnectionStatus{false, ports.error().message()});
    failureLog(reopening, log().Error()).Err(ports.error()).Msg("[barcode] failed to get port list");
    return {};
  }
  for (const PortDetails& details : *ports) {
    if (details.name == port) return readDevice(details, reopening);
  }
  setStatusIfRequested(port, ConnectionStatus{false, "Không tìm thấy cổng serial của máy quét"});
  failureLog(reopening, log().Warn()).Str("expected", port).Msg("[barcode] device not found in available ports list");
  return {};
}

// The scanner went away under its requesters (its status says why): a
// reopen series begins. Nothing when the requesters have all left meanwhile.
std::optional<uint64_t> beginReopening(const std::string& port, std::vector<std::string>& requesters) {
  std::lock_guard lock(portRequestersMu);
  auto it = portRequesters.find(port);
  if (it == portRequesters.end()) return std::nullopt;
  requesters.assign(it->second.begin(), it->second.end());
  reopeningPorts[port] = ++reopenSeries;
  return reopenSeries;
}

void endReopening(const std::string& port, uint64_t series) {
  std::lock_guard lock(portRequestersMu);
  if (auto it = reopeningPorts.find(port); it != reopeningPorts.end() && it->second == series) {
    reopeningPorts.erase(it);
  }
}

// Waits out the interval before the next attempt; false when the series has
// ended (its requesters left) or no requester wants the port any more.
bool waitToReopen(const std::string& port, uint64_t series) {
  auto current = [&] {
    auto it = reopeningPorts.find(port);
    return it != reopeningPorts.end() && it->second == series;
  };
  std::vector<std::string> requesters;
  {
    std::unique_lock lock(portRequestersMu);
    reopenWake.wait_for(lock, timings.Get().reopenInterval, [&] { return !current(); });
    if (!current()) return false;
    if (auto it = portRequesters.find(port); it != portRequesters.end()) {
      requesters.assign(it->second.begin(), it->second.end());
    }
  }
  const auto wanted = ReopenWantedHook;
  for (const std::string& requester : requesters) {
    if (wanted && wanted(requester)) return true;
  }
  log().Info().Str("device", port).Msg("[barcode] no requester waits for the scanner any more, stopped reopening");
  endReopening(port, series);
  return false;
}

// The task of a port that its first requester asked for: it reads the port,
// and when the scanner goes away while requesters hold it, tells them and
// reopens the port every reopen interval for as long as one of them wants it.
// A port that could not be opened in the first place stays closed.
void servePort(const std::string& port) {
  Attempt attempt = tryOpenAndRead(port, false);
  while (attempt.end == Attempt::End::Lost) {
    std::vector<std::string> requesters;
    const std::optional<uint64_t> series = beginReopening(port, requesters);
    if (!series) return;
    announceConnection(port, requesters, false, attempt.error);
    do {
      if (!waitToReopen(port, *series)) return;
      attempt = tryOpenAndRead(port, true);
    } while (attempt.end == Attempt::End::NotOpened);
    endReopening(port, *series);
  }
}

// ---------------------------------------------------------------------------
// Hub handlers.

bool hiddenPort(const std::string& name) {
  const std::string lower = base::ToLower(name);
  return base::Contains(lower, "bluetooth") || base::Contains(lower, "debug-console") ||
         base::Contains(lower, "wlan-debug");
}

// Whether the list shows the port. Any other name would leave a requester
// and a status behind for each one a client makes up.
bool isListedPort(const std::string& port) {
  if (port.size() > kMaxPortNameBytes) return false;
  std::lock_guard lock(listedPortsMu);
  const auto now = std::chrono::steady_clock::now();
  if (!listedAt || now - *listedAt >= kPortListReuse) {
    listedPorts.clear();
    if (auto ports = ListSerialPorts()) {
      for (const PortDetails& details : *ports) {
        if (!hiddenPort(details.name)) listedPorts.insert(details.name);
      }
    }
    listedAt = now;
  }
  return listedPorts.contains(port);
}

// Whether the port's line of this kind may be written now; counts in the
// line those held back before it.
bool mayLogPortLine(app::Event& line, const std::string& kind, const std::string& port) {
  uint64_t unwritten = 0;
  if (!portLines.Allow(kind + " " + port, std::chrono::steady_clock::now(), &unwritten)) return false;
  if (unwritten > 0) line.Uint("notLoggedBefore", unwritten);
  return true;
}

void logRefusedSubscription(const std::string& port) {
  uint64_t refusedMeanwhile = 0;
  if (!subscriptionRefusals.Allow("", std::chrono::steady_clock::now(), &refusedMeanwhile)) return;
  const std::string shown = base::Shorten(port, kMaxLoggedPortBytes);
  log()
      .Warn()
      .Str("device", shown)
      .Uint("refusedSinceLastLine", refusedMeanwhile)
      .Msg("[barcode] subscription to a port that is not listed refused");
}

std::string hubRequester(const ws::Transport& transport) {
  return fmt::format("ws:{:#x}", reinterpret_cast<uintptr_t>(&transport));
}

// The client's port set; made, with the one close callback that lets every
// port of the set go, by the client's first subscription.
std::shared_ptr<HubPorts> hubPorts(const std::shared_ptr<ws::Transport>& transport, bool create) {
  std::shared_ptr<HubPorts> ports;
  bool made = false;
  transport->WithContext([&](ws::Transport::Context& context) {
    auto it = context.find(kHubPortsKey);
    if (it != context.end()) {
      ports = std::any_cast<std::shared_ptr<HubPorts>>(it->second);
    } else if (create) {
      ports = std::make_shared<HubPorts>();
      context.emplace(kHubPortsKey, ports);
      made = true;
    }
  });
  if (made) {
    transport->OnClose([ports, requester = hubRequester(*transport)] {
      std::lock_guard lock(ports->mu);
      ports->closed = true;
      for (const std::string& port : ports->ports) StopListening(requester, port);
      ports->ports.clear();
    });
  }
  return ports;
}

base::Status barcodeSubHandler(const std::shared_ptr<ws::Transport>& transport, const ws::Message& message) {
  const std::string port = message.String();
  if (port.empty()) return base::Ok();
  if (!isListedPort(port)) {
    logRefusedSubscription(port);
    return base::Ok();
  }
  const auto ports = hubPorts(transport, true);
  std::lock_guard lock(ports->mu);
  if (ports->closed || !ports->ports.insert(port).second) return base::Ok();
  StartListening(hubRequester(*transport), port);
  return base::Ok();
}

base::Status barcodeUnsubHandler(const std::shared_ptr<ws::Transport>& transport, const ws::Message& message) {
  const std::string port = message.String();
  if (port.empty()) return base::Ok();
  const auto ports = hubPorts(transport, false);
  if (!ports) return base::Ok();
  std::lock_guard lock(ports->mu);
  if (ports->ports.erase(port) == 0) return base::Ok();
  StopListening(hubRequester(*transport), port);
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Routes.

void barcodeListHandler(net::ResponseWriter& w, net::Request&) {
  auto ports = ListSerialPorts();
  if (!ports) return api::Error(w, 500, ports.error());
  std::vector<DeviceInfo> devices;
  {
    std::lock_guard aliases(scannerAliasesMu);
    std::lock_guard open(openPortsMu);
    for (const PortDetails& port : *ports) {
      if (hiddenPort(port.name)) continue;
      auto alias = scannerAliases.find(DeviceKey(port));
      devices.push_back(DeviceInfo{port.name, alias == scannerAliases.end() ? "" : alias->second, port.serialNumber,
                                   port.vid, port.pid, port.isUsb, openPorts.contains(port.name)});
    }
  }
  api::Success(w, devices);
}

void barcodeStatusHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string device = r.query("device");
  if (device.empty()) return api::Error(w, 400, "missing device");
  ConnectionStatus status;
  {
    std::shared_lock lock(portStatusesMu);
    if (auto it = portStatuses.find(device); it != portStatuses.end()) status = it->second;
  }
  api::Success(w, status);
}

void barcodeAliasHandler(net::ResponseWriter& w, net::Request& r) {
  if (r.method == "POST") {
    AliasRequest request;
    if (auto bound = api::BindJSON(r, request); !bound) return api::Error(w, 400, bound.error());
    std::lock_guard lock(scannerAliasesMu);
    scannerAliases.insert_or_assign(request.id, request.alias);
    saveAliasesLocked();
  } else if (r.method == "DELETE") {
    const std::string id = r.query("id");
    if (id.empty()) return api::Error(w, 400, "missing id");
    std::lock_guard lock(scannerAliasesMu);
    scannerAliases.erase(id);
    saveAliasesLocked();
  } else {
    return api::Error(w, 405, "method not allowed");
  }
  api::Success(w, std::string("OK"));
}

}  // namespace

Timings GetTimings() { return timings.Get(); }
void SetTimings(const Timings& replacement) { timings.Set(replacement); }

void Init() {
  loadSettings();
  loadAliases();

  api::HandleFunc("api/barcode/list", barcodeListHandler);
  api::HandleFunc("api/barcode/status", barcodeStatusHandler);
  api::HandleFunc("api/barcode/alias", barcodeAliasHandler);
  ws::HandleFunc("barcode/sub", barcodeSubHandler);
  ws::HandleFunc("barcode/unsub", barcodeUnsubHandler);

  app::Go([] {
    std::this_thread::sleep_for(kAutoStartDelay);
    AutoStartListening();
  });
  log().Info().Msg("[barcode] module initialized");
}

void StartListening(const std::string& requester, const std::string& portName) {
  if (portName.empty()) return;
  bool startReader = false;
  {
    std::lock_guard requesters(portRequestersMu);
    auto& wanting = portRequesters[portName];
    if (!wanting.insert(requester).second) return;
    std::lock_guard ports(openPortsMu);
    startReader = wanting.size() == 1 && !openPorts.contains(portName);
    if (startReader) {
      std::unique_lock statuses(portStatusesMu);
      portStatuses[portName] = ConnectionStatus{false, ""};
    }
  }
  if (!startReader) {
    log()
        .Debug()
        .Str("device", portName)
        .Str("requester", requester)
        .Msg("[barcode] device already open or being opened, added requester");
    return;
  }
  if (app::Event line = log().Info(); mayLogPortLine(line, "open", portName)) {
    line.Str("device", portName).Str("requester", requester).Msg("[barcode] opening device for requester");
  }
  app::Go([portName] { servePort(portName); });
}

void StopListening(const std::string& requester, const std::string& portName) {
  if (portName.empty()) return;
  std::shared_ptr<SerialPort> closing;
  {
    std::lock_guard requesters(portRequestersMu);
    auto it = portRequesters.find(portName);
    if (it == portRequesters.end()) return;
    it->second.erase(requester);
    if (!it->second.empty()) return;
    portRequesters.erase(it);
    if (reopeningPorts.erase(portName) > 0) reopenWake.notify_all();
    // Taken together with the requesters, so that a requester arriving now
    // finds the port closed and opens it again.
    std::lock_guard ports(openPortsMu);
    if (auto open = openPorts.find(portName); open != openPorts.end()) {
      closing = std::move(open->second);
      openPorts.erase(open);
    }
    std::unique_lock statuses(portStatusesMu);
    portStatuses.erase(portName);
  }
  if (closing) {
    if (app::Event line = log().Info(); mayLogPortLine(line, "close", portName)) {
      line.Str("device", portName).Msg("[barcode] closing port (no more requesters)");
    }
    closing->Close();
  }
}

std::string DeviceKey(const PortDetails& port) {
  if (!port.serialNumber.empty()) return port.serialNumber;
  return port.vid + ":" + port.pid + ":" + port.name;
}

void AutoStartListening() {
  auto locations = db::GetAllLocations();
  if (!locations) {
    log().Error().Err(locations.error()).Msg("[barcode] failed to load locations for auto-start");
    return;
  }
  for (const auto& location : *locations) {
    if (!location.isActive || location.barcodeDeviceId.empty()) continue;
    log()
        .Info()
        .Str("location", location.name)
        .Str("device", location.barcodeDeviceId)
        .Msg("[barcode] auto-starting for active location");
    StartListening("loc:" + location.id, location.barcodeDeviceId);
  }
}

}  // namespace barcode
