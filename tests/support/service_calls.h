#pragma once

// A JSON call to the real binary's API on port 1984, for the tests that run
// it (ServiceProcess).

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/service_process.h"

namespace testsupport {

// The reply's JSON body with its HTTP status added as "status"; a discarded
// value when the body is no JSON.
inline nlohmann::json CallService(const std::string& method, const std::string& target,
                                  const nlohmann::json& body = nullptr) {
  const auto reply = Request(ServiceProcess::kPort, method, target, {}, body.is_null() ? "" : body.dump(),
                             std::chrono::seconds(60));
  nlohmann::json parsed = nlohmann::json::parse(reply.body, nullptr, false);
  if (parsed.is_object()) parsed["status"] = reply.status;
  return parsed;
}

// A text member of an object; "" for anything else.
inline std::string TextOf(const nlohmann::json& value, const char* key) {
  if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return "";
  return value[key];
}

// The event job of the proof video as the event list shows it; null when
// it is not listed.
inline nlohmann::json EventJob(const std::string& proofId) {
  const nlohmann::json jobs = CallService("GET", "/api/location/event/list-active");
  if (!jobs.is_object() || !jobs["data"].is_array()) return nullptr;
  for (const auto& job : jobs["data"]) {
    if (job.value("proofId", "") == proofId) return job;
  }
  return nullptr;
}

}  // namespace testsupport
