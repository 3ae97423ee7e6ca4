#pragma once

// The WebSocket hub at "/ws": clients send JSON messages that are dispatched
// by their type to registered handlers, and receive what other modules push
// to every client (Broadcast) or to one client (Transport::Write).

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "api/fields.h"
#include "api/json.h"
#include "base/error.h"
#include "net/http.h"

namespace ws {

// Every write to a client must finish within this time.
inline constexpr std::chrono::seconds kWriteTimeout{5};
// How many messages of one client are handled at the same time; the client's
// further messages wait (unread) until one of them finishes. Without a bound
// a client sending messages in a tight loop would start a thread for each.
inline constexpr size_t kMaxConcurrentHandlersPerClient = 16;
// The longest message value written into the log, in bytes.
inline constexpr size_t kMaxLoggedValueBytes = 512;
// Lines any client can make the hub write (a message received, a message
// nobody handles, a refused upgrade, a message too large): of each kind, the
// first kLogLinesPerInterval of an interval are written and the rest only
// counted, the count given by the next line written ("notLoggedBefore").
inline constexpr std::chrono::seconds kLogLineInterval{60};
inline constexpr size_t kLogLinesPerInterval = 10;
// The largest message a client may send, whole or in fragments; a larger one
// closes that client's connection (close code 1009). The webcam worker's
// device list carries a JPEG preview of about 80 KB per device, so the bound
// leaves room for a few dozen devices.
inline constexpr size_t kMaxMessageBytes = 4 << 20;

// The JSON object of every frame in both directions.
struct Message {
  std::string type;
  api::Json value;  // null: no value, and the key is left out

  static constexpr auto jsonFields() {
    return std::tuple{api::field("type", &Message::type), api::field("value", &Message::value, api::kOmitEmpty)};
  }

  // The value when it is a JSON string, else "".
  std::string String() const;
  // Reads the value into a record or any other JSON-able target (keys the
  // target does not know are skipped; a wrongly typed value is an error).
  template <class T>
  base::Status Unmarshal(T& target) const {
    return api::FromJSON(value, target, false);
  }
};

// Raw bytes, written to a client as one binary message.
struct Bytes {
  std::string data;
};

// What a transport's writer puts on the connection: bytes as one binary
// message, a JSON value as its encoding and a line feed in one text message.
using Value = std::variant<api::Json, Bytes>;

// One connected client.
class Transport {
 public:
  using WriteFunc = std::function<base::Status(const Value&)>;
  using Context = std::map<std::string, std::any>;

  // A writer of bytes over a transport: each Write is one binary message.
  class ByteWriter {
   public:
    explicit ByteWriter(Transport& transport) : transport_(transport) {}
    // The byte count, or the writer's error (nothing counts as written then).
    base::Result<size_t> Write(std::string_view bytes);

   private:
    Transport& transport_;
  };

  explicit Transport(net::Request request) : request_(std::move(request)) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The upgrade request of the connection (headers, query, remote address);
  // its body is not kept.
  const net::Request& request() const { return request_; }

  // Writes to this client under its write lock; errors are dropped (a broken
  // connection fails at once, a stalled one after kWriteTimeout).
  void Write(const Message& message);
  void Write(const Value& value);

  // Runs the close callbacks in the order they were added and marks the
  // transport closed. Does not close the connection, and runs the callbacks
  // again when called again, so every callback must bear running twice.
  void Close();
  // Adds a close callback; on a closed transport it runs at once instead.
  void OnClose(std::function<void()> callback);
  // Installs the writer; the OnChange callback, if any, runs first.
  void OnWrite(WriteFunc writer);
  void OnChange(std::function<void()> callback);
  // Runs fn on the per-client values under the transport's lock.
  void WithContext(const std::function<void(Context&)>& fn);
  ByteWriter Writer() { return ByteWriter(*this); }

  bool closed() const;

 private:
  base::Status writeLocked(const Value& value);

  net::Request request_;

  // Lock order: mx_ before wrmx_ (OnWrite swaps the writer while holding
  // both; close callbacks may write).
  mutable std::mutex mx_;
  std::unique_ptr<Context> ctx_;
  bool closed_ = false;
  std::function<void()> onChange_;
  std::vector<std::function<void()>> onClose_;

  std::mutex wrmx_;
  WriteFunc onWrite_;
};

// The handler of one message type. An error it returns goes back to the
// sending client as the message "error".
using WSHandler = std::function<base::Status(const std::shared_ptr<Transport>& transport, const Message& message)>;

// Takes the module logger and registers the route "/ws".
void Init();

// Ends the hub at shutdown: every client gets a close frame ("going away")
// and its connection ends; clients connecting later are sent away the same
// way. Returns when every connection has closed (at most about a second).
void Stop();

// Stores the handler for a message type, replacing an earlier one. Called
// during start-up, before the HTTP server serves.
void HandleFunc(std::string type, WSHandler handler);

// Writes the message to every connected client, one after the other, under
// the client-set lock (so a stalled client delays it by up to kWriteTimeout).
void Broadcast(const Message& message);

// Replaces the user information of every URL in the text with "***"
// ("rtsp://admin:pw@host" -> "rtsp://***@host").
std::string StripUserinfo(std::string_view text);

}  // namespace ws
