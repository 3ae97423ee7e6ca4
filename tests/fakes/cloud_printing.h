#pragma once

// The auto-print side of the Marlowen order-management service, beside
// OrderService under /inventory. Every route but the documents wants a
// bearer token the cloud made (else 401 {"code":"UNAUTHORIZED",...}).
//
//   GET  /inventory/orders                 {"code":"SUCCESS","data":<orders data>} (SetOrdersData;
//                                          at first {"content":[]})
//   POST /inventory/printing_tasks/create_in_background
//                                          a JSON body with "orderIds" (else 400); 201
//                                          {"code":"SUCCESS","data":{"id":<from 7001 up>}}
//   GET  /inventory/printing_tasks/<id>    {"code":"SUCCESS","data":{"status","publicUrl"}}: "PROCESSING"
//                                          for the first polls of the task (SetTaskOutcome), then the
//                                          final status with the address of the task's document
//                                          (or "" without one); 404 for a task never made
//   GET  /inventory/organizations/configurations   {"code":"SUCCESS","data":{"items":<configurations>}}
//   GET  /inventory/organizations/storage  {"code":"SUCCESS","data":{"items":<stored watermarks>}}
//   GET  /files/printing_tasks/<id>.pdf    the document of a task (SetDocument), public like a storage
//                                          link
//
// Control route: POST /_fake/oms/orders (body: the orders data).

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace fakes {

class FakeCloud;

class PrintingTasks {
 public:
  explicit PrintingTasks(FakeCloud& cloud);  // registers its routes

  // Forgets the tasks (numbers start at 7001 again) and goes back to the
  // start: no orders, no document, no watermark settings, one poll of
  // "PROCESSING" before "FULL_SUCCESS".
  void Reset();
  void SetOrdersData(nlohmann::json data);
  // Tasks made from now on are "PROCESSING" for that many polls, then end
  // in the status (with their document's address when withDocument).
  void SetTaskOutcome(int processingPolls, std::string finalStatus, bool withDocument = true);
  void SetDocument(std::string pdf);
  void SetWatermarkSettings(nlohmann::json configurations, nlohmann::json storedWatermarks);

 private:
  struct Task {
    int pollsLeft = 0;
    std::string finalStatus;
    bool withDocument = true;
  };

  FakeCloud& cloud_;
  mutable std::mutex mu_;
  nlohmann::json ordersData_ = {{"content", nlohmann::json::array()}};
  int processingPolls_ = 1;
  std::string finalStatus_ = "FULL_SUCCESS";
  bool withDocument_ = true;
  std::string document_;
  nlohmann::json configurations_ = nlohmann::json::array();
  nlohmann::json storedWatermarks_ = nlohmann::json::array();
  int nextTask_ = 7001;
  std::map<std::string, Task> tasks_;
};

}  // namespace fakes
