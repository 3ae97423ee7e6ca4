/*
 * Keeps a table from camera id to the hub clients that watch it, and delivers each reading without
 * blocking the reader. Subscribing adds a client to the table and, once per client, registers a
 * close callback that removes it from every camera; unsubscribing removes one entry. BroadcastQR
 * builds one message under the table lock, then hands it to each client's outbox, kept in the
 * client's context, where a single task per client drains messages in order. The table lock is
 * never held while a client's context is taken.
 */
#include "qr/subscriptions.h"

#include <any>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "api/json.h"
#include "app/task.h"
#include "ws/ws.h"

namespace qr {

namespace {

using ClientPtr = std::shared_ptr<ws::Transport>;

// Lock order: a client's own lock (its close callbacks run under it) before
// qrSubscribersMu; nothing that takes a client's lock runs under
// qrSubscribersMu.
std::mutex qrSubscribersMu;
// A camera's entry exists only while it has clients: each removal path erases a set it has
// emptied.
std::map<std::string, std::set<ClientPtr>> qrSubscribers;

constexpr const char* kOutboxKey = "qr/outbox";
constexpr const char* kCloseHookKey = "qr/closeHook";

// The readings on their way to one client.
struct Outbox {
  std::mutex mu;
  std::deque<ws::Message> pending;
  // True while a drain task owns the outbox; send starts a task only when this is false, so only
  // one task writes a client's messages and they leave in queue order.
  bool sending = false;
};

// One value of a reading as the interface reads it.
struct QRData {
  std::string cameraId;
  std::string cameraName;
  std::string code;
  std::vector<models::Point> points;
  std::optional<models::ROI> roi;

  static constexpr auto jsonFields() {
    using api::field;
    return std::tuple{field("cameraId", &QRData::cameraId), field("cameraName", &QRData::cameraName),
                      field("code", &QRData::code), field("points", &QRData::points), field("roi", &QRData::roi)};
  }
};

// Scans the whole table and must be called with qrSubscribersMu held. Example: a client on 3
// cameras counts 3.
size_t camerasWatchedBy(const ws::Transport* client) {
  size_t count = 0;
  for (const auto& [camera, clients] : qrSubscribers) {
    for (const auto& member : clients) {
      if (member.get() == client) ++count;
    }
  }
  return count;
}

void removeEverywhere(const ws::Transport* client) {
  std::lock_guard lock(qrSubscribersMu);
  for (auto it = qrSubscribers.begin(); it != qrSubscribers.end();) {
    std::erase_if(it->second, [&](const ClientPtr& member) { return member.get() == client; });
    it = it->second.empty() ? qrSubscribers.erase(it) : std::next(it);
  }
}

// True the first time for a client: one close callback serves every camera
// it watches, however often it subscribes.
bool claimCloseHook(ws::Transport& client) {
  bool first = false;
  // try_emplace inserts only when the key is absent, so only the first call for a client sees
  // true.
  client.WithContext([&](ws::Transport::Context& values) { first = values.try_emplace(kCloseHookKey, true).second; });
  return first;
}

std::shared_ptr<Outbox> outboxOf(ws::Transport& client) {
  std::shared_ptr<Outbox> outbox;
  client.WithContext([&](ws::Transport::Context& values) {
    // The outbox is created on first use and shared afterwards, so every sender to one client
    // meets the same queue.
    auto [it, added] = values.try_emplace(kOutboxKey);
    if (added) it->second = std::make_shared<Outbox>();
    outbox = std::any_cast<std::shared_ptr<Outbox>>(it->second);
  });
  return outbox;
}

// Each message is written outside the outbox lock, so send can queue more meanwhile. The flag goes
// false under the lock in the same step that finds the queue empty, so a message queued after that
// starts a new task.
void drain(const ClientPtr& client, const std::shared_ptr<Outbox>& outbox) {
  while (true) {
    ws::Message next;
    {
      std::lock_guard lock(outbox->mu);
      if (outbox->pending.empty()) {
        outbox->sending = false;
        return;
      }
      next = std::move(outbox->pending.front());
      outbox->pending.pop_front();
    }
    client->Write(next);
  }
}

void send(const ClientPtr& client, const ws::Message& message) {
  auto outbox = outboxOf(*client);
  {
    std::lock_guard lock(outbox->mu);
    // A queue already holding 64 readings loses its oldest before the new one goes in.
    if (outbox->pending.size() >= kMaxPendingPerClient) outbox->pending.pop_front();
    outbox->pending.push_back(message);
    if (outbox->sending) return;
    outbox->sending = true;
  }
  app::Go([client, outbox] { drain(client, outbox); });
}

// Example: x 320 on a 640-wide picture gives 0.5; a size of 0 or less gives 0.
double fraction(double position, int size) { return size > 0 ? position / size : 0; }

}  // namespace

base::Status handlerQRSub(const std::shared_ptr<ws::Transport>& client, const ws::Message& message) {
  if (!client || !message.value.is_string()) return base::Ok();
  const std::string cameraID = message.String();
  if (cameraID.empty()) return base::Ok();
  {
    std::lock_guard lock(qrSubscribersMu);
    auto& clients = qrSubscribers[cameraID];
    // A client already on this camera passes even at the limit; a refused one must not leave
    // behind the empty entry that operator[] just made.
    if (!clients.contains(client) && camerasWatchedBy(client.get()) >= kMaxCamerasPerClient) {
      if (clients.empty()) qrSubscribers.erase(cameraID);
      return base::Ok();
    }
    clients.insert(client);
  }
  // A client that is already closed runs the callback at once, which takes
  // the subscription back; one that closed after its callback was added is
  // caught by the check.
  if (claimCloseHook(*client)) {
    // The callback keeps only the raw pointer, used for comparison, so it holds no shared
    // ownership of the client.
    client->OnClose([raw = client.get()] { removeEverywhere(raw); });
  } else if (client->closed()) {
    removeEverywhere(client.get());
  }
  return base::Ok();
}

base::Status handlerQRUnsub(const std::shared_ptr<ws::Transport>& client, const ws::Message& message) {
  if (!client || !message.value.is_string()) return base::Ok();
  const std::string cameraID = message.String();
  if (cameraID.empty()) return base::Ok();
  std::lock_guard lock(qrSubscribersMu);
  auto it = qrSubscribers.find(cameraID);
  if (it == qrSubscribers.end()) return base::Ok();
  // The close callback stays claimed, so a later subscription by this client adds no second one.
  it->second.erase(client);
  if (it->second.empty()) qrSubscribers.erase(it);
  return base::Ok();
}

void BroadcastQR(const std::string& cameraID, const std::string& cameraName, const std::string& code,
                 const std::vector<models::Point>& points, const std::optional<models::ROI>& roi, int width,
                 int height) {
  ws::Message message;
  std::vector<ClientPtr> clients;
  {
    std::lock_guard lock(qrSubscribersMu);
    auto it = qrSubscribers.find(cameraID);
    if (it == qrSubscribers.end() || it->second.empty()) return;
    QRData data{cameraID, cameraName, code, {}, roi};
    for (const models::Point& point : points) {
      data.points.push_back({fraction(point.x, width), fraction(point.y, height)});
    }
    message = ws::Message{"camera/qr/data", api::ToJSON(data)};
    // The clients are copied so the sends, which reach each client's context, run after the table
    // lock is released.
    clients.assign(it->second.begin(), it->second.end());
  }
  for (const ClientPtr& client : clients) send(client, message);
}

size_t qrSubscriberCount(const std::string& cameraID) {
  std::lock_guard lock(qrSubscribersMu);
  auto it = qrSubscribers.find(cameraID);
  return it == qrSubscribers.end() ? 0 : it->second.size();
}

}  // namespace qr
