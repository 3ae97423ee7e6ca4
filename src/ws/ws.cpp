#include "ws/ws.h"

#include <map>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/api.h"
#include "app/log.h"
#include "app/task.h"
#include "base/strings.h"
#include "base/throttle.h"
#include "net/websocket.h"

namespace ws {

namespace {

struct Hub {
  app::Logger log = app::GetLogger("api");

  // Filled during start-up; the lock only guards against a late registration.
  std::shared_mutex handlersMu;
  std::unordered_map<std::string, WSHandler> messageHandlers;

  // Broadcasts one at a time, so that every client gets them in the order
  // they were made; taken before any transport's write lock.
  std::mutex broadcastMu;
  // The client-set lock: held only to change or copy the set, never while
  // anything is written, so that clients come and go while a broadcast
  // waits for a slow one.
  std::mutex clientsMu;
  std::map<std::shared_ptr<Transport>, std::shared_ptr<net::WebSocket>> clients;
  bool stopped = false;  // guarded by clientsMu

  // What any client can make the hub log as often as it likes: every line
  // after the first few of an interval is only counted.
  base::Throttle logLines{kLogLineInterval, 8, kLogLinesPerInterval};
};

// Never destroyed: read loops and handler tasks are detached threads that may
// still be running while the process exits and runs static destructors.
Hub& hub() {
  static Hub& state = *new Hub();
  return state;
}

const app::Logger& log() { return hub().log; }

// Bounds the handler tasks of one connection; shared with those tasks, which
// may outlive the connection's read loop.
using HandlerSlots = std::counting_semaphore<kMaxConcurrentHandlersPerClient>;

class SlotRelease {
 public:
  explicit SlotRelease(HandlerSlots& slots) : slots_(slots) {}
  ~SlotRelease() { slots_.release(); }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

 private:
  HandlerSlots& slots_;
};

std::optional<WSHandler> findHandler(const std::string& type) {
  std::shared_lock lock(hub().handlersMu);
  auto it = hub().messageHandlers.find(type);
  if (it == hub().messageHandlers.end()) return std::nullopt;
  return it->second;
}

// The upgrade request without its body, kept for the life of the transport.
net::Request requestHead(const net::Request& r) {
  net::Request head;
  head.method = r.method;
  head.target = r.target;
  head.path = r.path;
  head.rawPath = r.rawPath;
  head.rawQuery = r.rawQuery;
  head.host = r.host;
  head.remoteAddr = r.remoteAddr;
  head.proto = r.proto;
  head.headers = r.headers;
  return head;
}

base::Status writeToSocket(net::WebSocket& socket, const Value& value) {
  if (const auto* bytes = std::get_if<Bytes>(&value)) {
    return socket.Write(net::WebSocket::Kind::Binary, bytes->data, kWriteTimeout);
  }
  std::string text = api::EncodeJSON(std::get<api::Json>(value));
  text.push_back('\n');
  return socket.Write(net::WebSocket::Kind::Text, text, kWriteTimeout);
}

// False once the hub has stopped: the client is not taken in.
bool addClient(const std::shared_ptr<Transport>& transport, const std::shared_ptr<net::WebSocket>& socket) {
  std::lock_guard lock(hub().clientsMu);
  if (hub().stopped) return false;
  hub().clients.emplace(transport, socket);
  return true;
}

void removeClient(const std::shared_ptr<Transport>& transport) {
  std::lock_guard lock(hub().clientsMu);
  hub().clients.erase(transport);
}

void replaceUserinfoInStrings(api::Json& value) {
  if (value.is_string()) {
    value = StripUserinfo(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) replaceUserinfoInStrings(item);
  }
}

// Object keys in name order, the way a decoded value is shown in a log line.
api::Json withSortedKeys(const api::Json& value) {
  if (value.is_object()) {
    std::map<std::string, const api::Json*> byName;
    for (const auto& [key, item] : value.items()) byName.emplace(key, &item);
    api::Json sorted = api::Json::object();
    for (const auto& [key, item] : byName) sorted[key] = withSortedKeys(*item);
    return sorted;
  }
  if (value.is_array()) {
    api::Json sorted = api::Json::array();
    for (const auto& item : value) sorted.push_back(withSortedKeys(item));
    return sorted;
  }
  return value;
}

std::string capped(std::string_view text) { return base::Shorten(text, kMaxLoggedValueBytes); }

// Messages carry camera addresses with passwords and can be of any size, so
// the logged value has its URLs' user information replaced and is cut short.
// A text value is logged as text; any other value as its JSON.
void addLoggableValue(app::Event& event, const api::Json& value) {
  if (value.is_string()) {
    event.Str("value", capped(StripUserinfo(value.get_ref<const std::string&>())));
    return;
  }
  api::Json redacted = withSortedKeys(value);
  replaceUserinfoInStrings(redacted);
  event.Raw("value", capped(api::EncodeJSON(redacted)));
}

// Whether a line of this kind may be written now; unwritten sets how many
// were held back before it.
bool mayLog(const char* kind, uint64_t& unwritten) {
  return hub().logLines.Allow(kind, std::chrono::steady_clock::now(), &unwritten);
}

void addUnwritten(app::Event& event, uint64_t unwritten) {
  if (unwritten > 0) event.Uint("notLoggedBefore", unwritten);
}

void logReceived(const Message& message) {
  if (message.type.starts_with("webcam-worker/") || message.type.starts_with("webcam-live/")) {
    log().Debug().Str("type", message.type).Msg("[api] internal webcam message received");
    return;
  }
  uint64_t unwritten = 0;
  if (!mayLog("received", unwritten)) return;
  app::Event event = log().Info();
  event.Str("type", capped(message.type));
  addLoggableValue(event, message.value);
  addUnwritten(event, unwritten);
  event.Msg("[api] ws msg received");
}

void runHandler(const WSHandler& handler, const std::shared_ptr<Transport>& transport, const Message& message) {
  auto status = handler(transport, message);
  if (status) return;
  transport->Write(Message{"error", message.type + ": " + StripUserinfo(status.error().message())});
}

// Each message is handled in a task of its own; once the connection has
// kMaxConcurrentHandlersPerClient of them running, the read loop waits for
// one to end before it starts the next.
void dispatch(const std::shared_ptr<Transport>& transport, Message message,
              const std::shared_ptr<HandlerSlots>& slots) {
  auto handler = findHandler(message.type);
  if (!handler) {
    if (uint64_t unwritten = 0; mayLog("no handler", unwritten)) {
      app::Event event = log().Warn();
      event.Str("type", capped(message.type));
      addUnwritten(event, unwritten);
      event.Msg("[api] no handler for ws msg type");
    }
    return;
  }
  slots->acquire();
  app::Go([transport, slots, handler = std::move(*handler), message = std::move(message)] {
    SlotRelease release(*slots);
    runHandler(handler, transport, message);
  });
}

void logReadEnd(const base::Error& error, const net::WebSocket& socket) {
  // 1005: the client closed without giving a reason, the usual way a page goes.
  if (error.message().starts_with("websocket: close 1005 ")) return;
  if (error.message() == "websocket: read limit exceeded") {
    if (uint64_t unwritten = 0; mayLog("too large", unwritten)) {
      app::Event event = log().Warn();
      event.Str("remote", socket.RemoteAddr()).Uint("limit", kMaxMessageBytes);
      addUnwritten(event, unwritten);
      event.Msg("[api] ws message too large, connection closed");
    }
    return;
  }
  log().Trace().Err(error).Send();
}

void readLoop(net::WebSocket& socket, const std::shared_ptr<Transport>& transport) {
  auto slots = std::make_shared<HandlerSlots>(kMaxConcurrentHandlersPerClient);
  while (true) {
    auto frame = socket.Read();
    if (!frame) return logReadEnd(frame.error(), socket);
    Message message;
    if (auto status = api::DecodeLenient(frame->data, message); !status) return logReadEnd(status.error(), socket);
    logReceived(message);
    dispatch(transport, std::move(message), slots);
  }
}

// "/ws": occupies the request's task for the life of the connection.
void wsHandler(net::ResponseWriter& w, net::Request& r) {
  auto upgraded = net::UpgradeWebSocket(w, r, kMaxMessageBytes);
  if (!upgraded) {
    if (uint64_t unwritten = 0; mayLog("upgrade", unwritten)) {
      app::Event event = log().Error();
      event.Err(upgraded.error());
      addUnwritten(event, unwritten);
      event.Msgf("host={} origin={}", capped(r.host), capped(r.header("Origin")));
    }
    return;
  }
  std::shared_ptr<net::WebSocket> socket = std::move(*upgraded);

  auto transport = std::make_shared<Transport>(requestHead(r));
  // The writer keeps the socket alive: modules may hold the transport and
  // write to it after the connection has ended (such writes fail at once).
  transport->OnWrite([socket](const Value& value) { return writeToSocket(*socket, value); });
  if (!addClient(transport, socket)) {
    socket->Close(net::WebSocket::CloseCode::GoingAway);
    return;
  }

  // Whatever happens in the loop, the client leaves the set and its close
  // callbacks run.
  try {
    readLoop(*socket, transport);
  } catch (const std::exception& e) {
    log().Error().Err(e.what()).Msg("[api] ws connection failed");
  }

  socket->Close();
  removeClient(transport);
  transport->Close();
}

}  // namespace

void Init() {
  hub();
  api::HandleFunc("ws", wsHandler);
}

void Stop() {
  std::vector<std::shared_ptr<net::WebSocket>> sockets;
  {
    std::lock_guard lock(hub().clientsMu);
    hub().stopped = true;
    for (const auto& [transport, socket] : hub().clients) sockets.push_back(socket);
  }
  // Each close waits for the client's answer; all of them at once.
  std::vector<std::jthread> closing;
  for (const auto& socket : sockets) {
    try {
      closing.emplace_back([socket] { socket->Close(net::WebSocket::CloseCode::GoingAway); });
    } catch (const std::system_error&) {
      socket->Close(net::WebSocket::CloseCode::GoingAway);
    }
  }
}

void HandleFunc(std::string type, WSHandler handler) {
  std::unique_lock lock(hub().handlersMu);
  hub().messageHandlers.insert_or_assign(std::move(type), std::move(handler));
}

void Broadcast(const Message& message) {
  const Value value(api::ToJSON(message));
  std::lock_guard broadcasting(hub().broadcastMu);
  std::vector<std::shared_ptr<Transport>> clients;
  {
    std::lock_guard lock(hub().clientsMu);
    clients.reserve(hub().clients.size());
    for (const auto& [client, socket] : hub().clients) clients.push_back(client);
  }
  // A client that left meanwhile is written to once more; its writes fail at
  // once.
  for (const auto& client : clients) client->Write(value);
}

}  // namespace ws
