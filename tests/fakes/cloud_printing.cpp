/*
 * Serves the auto-print routes of the fake order service on a FakeCloud: the orders list,
 * background printing tasks that a client creates and then polls until they settle, the watermark
 * settings and the tasks' documents. Every route handler and every setter takes mu_, so a test can
 * change the settings from its own thread while the server answers. A task copies the outcome
 * settings (polls left, final status, document flag) when it is created, so SetTaskOutcome only
 * affects tasks made afterwards. Reset puts every setting and the task counter back to their
 * starting values.
 */
#include "fakes/cloud_printing.h"

#include "fakes/cloud.h"

namespace fakes {

namespace {

using nlohmann::json;

// Wraps data in the success envelope. Error replies are written with WriteJSON directly and carry
// a code and a message instead of data.
void writeSuccess(net::ResponseWriter& w, int status, const json& data) {
  WriteJSON(w, status, {{"code", "SUCCESS"}, {"data", data}});
}

}  // namespace

PrintingTasks::PrintingTasks(FakeCloud& cloud) : cloud_(cloud) {
  // Wraps a handler so that it runs only when the cloud accepts the request's bearer token;
  // otherwise the reply is 401 and the handler is never called. The handler is copied into the
  // returned closure, but cloud is captured by reference, so the FakeCloud must outlive the
  // routes.
  auto guarded = [&cloud](auto handler) {
    return [&cloud, handler](net::ResponseWriter& w, net::Request& r) {
      if (!cloud.Authorized(r)) {
        return WriteJSON(w, 401, {{"code", "UNAUTHORIZED"}, {"message", "invalid or missing access token"}});
      }
      handler(w, r);
    };
  };

  cloud.Route("GET", "/inventory/orders", guarded([this](net::ResponseWriter& w, net::Request&) {
                std::lock_guard lock(mu_);
                writeSuccess(w, 200, ordersData_);
              }));

  cloud.Route("POST", "/inventory/printing_tasks/create_in_background",
              guarded([this](net::ResponseWriter& w, net::Request& r) {
                // The body is parsed without exceptions: a malformed body becomes a discarded
                // value, which is not an object, so it gets the 400 below. The value of orderIds
                // is not checked further.
                const json body = json::parse(r.body(), nullptr, false);
                if (!body.is_object() || !body.contains("orderIds")) {
                  return WriteJSON(w, 400, {{"code", "BAD_REQUEST"}, {"message", "orderIds is required"}});
                }
                std::lock_guard lock(mu_);
                // Ids come from a counter, so with the defaults the first task is 7001 and the
                // next is 7002. Tasks are stored under the decimal string so that the GET route
                // can find them by their last path segment.
                const int id = nextTask_++;
                tasks_[std::to_string(id)] = Task{processingPolls_, finalStatus_, withDocument_};
                writeSuccess(w, 201, {{"id", id}, {"status", "PROCESSING"}});
              }));

  cloud.Route("GET", "/inventory/printing_tasks/*", guarded([this](net::ResponseWriter& w, net::Request& r) {
                const std::string id = PathSegments(r).back();
                std::lock_guard lock(mu_);
                auto it = tasks_.find(id);
                if (it == tasks_.end()) return WriteJSON(w, 404, {{"code", "NOT_FOUND"}, {"message", "no such task"}});
                Task& task = it->second;
                // Example: with processingPolls 1, the first GET of a task answers PROCESSING and
                // drops pollsLeft to 0, and every later GET answers the final status. With 0, the
                // first poll already gets the final status.
                if (task.pollsLeft > 0) {
                  --task.pollsLeft;
                  // The id was found among the stored keys, so std::stoi parses the decimal string
                  // written when the task was created.
                  return writeSuccess(w, 200, {{"id", std::stoi(id)}, {"status", "PROCESSING"}, {"publicUrl", ""}});
                }
                // The document address is built per task from the API origin, so it points at the
                // /files route below. That route serves the same document_ bytes for every task
                // id.
                const std::string document =
                    task.withDocument ? cloud_.apiURL() + "/files/printing_tasks/" + id + ".pdf" : "";
                writeSuccess(w, 200, {{"id", std::stoi(id)}, {"status", task.finalStatus}, {"publicUrl", document}});
              }));

  cloud.Route("GET", "/inventory/organizations/configurations", guarded([this](net::ResponseWriter& w, net::Request&) {
                std::lock_guard lock(mu_);
                writeSuccess(w, 200, {{"items", configurations_}});
              }));

  cloud.Route("GET", "/inventory/organizations/storage", guarded([this](net::ResponseWriter& w, net::Request&) {
                std::lock_guard lock(mu_);
                writeSuccess(w, 200, {{"items", storedWatermarks_}, {"total", storedWatermarks_.size()}});
              }));

  // This route is registered without the guard, so the document is fetched without a token. The id
  // in the path is ignored.
  cloud.Route("GET", "/files/printing_tasks/*", [this](net::ResponseWriter& w, net::Request&) {
    std::lock_guard lock(mu_);
    w.Header().Set("Content-Type", "application/pdf");
    w.WriteHeader(200);
    w.Write(document_);
  });

  // Lets a test running out of process replace the orders data. A body that does not parse is
  // stored as the discarded value.
  cloud.ControlRoute("POST", "/_fake/oms/orders", [this](net::ResponseWriter& w, net::Request& r) {
    SetOrdersData(json::parse(r.body(), nullptr, false));
    WriteJSON(w, 200, json::object());
  });
}

void PrintingTasks::Reset() {
  std::lock_guard lock(mu_);
  ordersData_ = {{"content", json::array()}};
  processingPolls_ = 1;
  finalStatus_ = "FULL_SUCCESS";
  withDocument_ = true;
  document_.clear();
  configurations_ = json::array();
  storedWatermarks_ = json::array();
  nextTask_ = 7001;
  tasks_.clear();
}

void PrintingTasks::SetOrdersData(json data) {
  std::lock_guard lock(mu_);
  ordersData_ = std::move(data);
}

void PrintingTasks::SetTaskOutcome(int processingPolls, std::string finalStatus, bool withDocument) {
  std::lock_guard lock(mu_);
  processingPolls_ = processingPolls;
  finalStatus_ = std::move(finalStatus);
  withDocument_ = withDocument;
}

void PrintingTasks::SetDocument(std::string pdf) {
  std::lock_guard lock(mu_);
  document_ = std::move(pdf);
}

void PrintingTasks::SetWatermarkSettings(json configurations, json storedWatermarks) {
  std::lock_guard lock(mu_);
  configurations_ = std::move(configurations);
  storedWatermarks_ = std::move(storedWatermarks);
}

}  // namespace fakes
