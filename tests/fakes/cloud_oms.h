#pragma once

// The Marlowen order-management service, under FakeCloud::omsURL() (the API
// origin followed by /inventory). Every route wants a bearer token the cloud
// made (else 401 {"code":"UNAUTHORIZED","message":...}) and an
// "Organization" header (else 400).
//
//   GET  /inventory/organizations/<id>/members  {"code":"SUCCESS","message":null,"data":{"total","items"}};
//        403 when the Organization header names another organisation
//   GET  /inventory/orders/<id>/notes           {"code":"SUCCESS","data":{"items":[{"id","note","createTime","userName"}]}}
//   POST /inventory/orders/<id>/notes           body {"note"} (Content-Type application/json, else 415);
//        {"code":"SUCCESS","data":<the new note>}
// Notes are kept per organisation and order id (decoded).
//
// Control route: POST /_fake/oms/members?organization=N (body: the list of
// members of that organisation).

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace fakes {

class FakeCloud;

class OrderService {
 public:
  static constexpr const char* kBasePath = "/inventory";

  explicit OrderService(FakeCloud& cloud);  // registers its routes

  void SetMembers(const std::string& organizationId, nlohmann::json members);
  // The notes of an order of an organisation (an empty list when none).
  nlohmann::json Notes(const std::string& organizationId, const std::string& orderId) const;

 private:
  mutable std::mutex mu_;
  int nextId_ = 1;
  std::map<std::string, nlohmann::json> members_;  // by organisation
  std::map<std::pair<std::string, std::string>, nlohmann::json> notes_;
};

}  // namespace fakes
