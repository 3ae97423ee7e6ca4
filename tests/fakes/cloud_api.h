#pragma once

// The cloud's JSON API as the station calls it. Every route wants a bearer
// token the cloud made (else 401 {"code":"UNAUTHORIZED"}) and answers
// {"code":"SUCCESS","data":...}, or {"code":..., "error":{"message":...}}
// with an error status.
//
//   GET  /api/sales-platforms                      catalogue, current connection, order-source mode
//   POST /api/sales-platforms/order-source         {"mode"}
//   POST /api/sales-platforms/connection/disconnect  -> mode "off"
//   POST /api/sales-platforms/<slug>/connection    {"credentials"} -> "connected"
//   GET  /api/marketplace-platforms[/connections]
//   POST /api/marketplace-platforms/<slug>/connection
//   POST /api/marketplace-platforms/connections/disconnect {"connectionId"}
//   GET  /api/packing-staff, POST /api/packing-staff {"name"}
//   GET  /api/packing-staff/<id>, POST /api/packing-staff/<id> (delete)
//   POST /api/orders/lookup {"identity"}, /api/orders/comment-fields, /api/orders/pack-state
//   POST /api/proof-videos                         one record per camera, roles checked
//   POST /api/proof-videos/<id>/recorded           the clip's metadata
//   POST /api/proof-videos/<id>/upload-url         a presigned PUT address of the object store
//   POST /api/proof-videos/<id>/complete-upload    409 until the object is stored
//   GET  /api/proof-videos/<id>/download-url[?cameraRole=R]
//
// Order lookups answer "found" with a seeded order (and "isAlreadyPacked"
// once it was packed: seeded so, or marked through pack-state), the answer
// scripted for the identity (any status, with any order or null), else
// "not_found". Pack-state marks a seeded order packed; an identity without
// one answers 404 "ORDER_NOT_FOUND". Failures of the call itself (error
// statuses, other codes, slowness) are scripted per path on the FakeCloud.
//
// Control routes: POST /_fake/api/orders[?packed=true] (body: an order with
// "orderSn"; seeds it for lookups by its "orderSn" or any package's tracking
// number), POST /_fake/api/orders/lookup-answer (body {"identity", "status",
// "order"}), GET /_fake/api/proof-videos -> every proof record, POST
// /_fake/api/proof-videos (body: a record to put as it is).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace net {
class Request;
class ResponseWriter;
}  // namespace net

namespace fakes {

class FakeCloud;

class CloudAPIService {
 public:
  explicit CloudAPIService(FakeCloud& cloud);  // registers its routes

  void SeedOrder(nlohmann::json order, bool packed = false);
  // The lookup of the identity answers this status and order from now on,
  // before any seeded order.
  void ScriptLookup(const std::string& identity, const std::string& status, nlohmann::json order = nullptr);
  // The stored record of a proof video (null when unknown): the members of
  // the download-address reply plus "recorded" (the last metadata posted).
  nlohmann::json ProofVideo(const std::string& proofId) const;
  void PutProofVideo(nlohmann::json record);

 private:
  using Handler = void (CloudAPIService::*)(net::ResponseWriter&, net::Request&);
  void route(const char* method, const std::string& path, Handler handler);

  void listSalesPlatforms(net::ResponseWriter& w, net::Request& r);
  void saveOrderSourceMode(net::ResponseWriter& w, net::Request& r);
  void disconnectSalesPlatform(net::ResponseWriter& w, net::Request& r);
  void saveSalesPlatformConnection(net::ResponseWriter& w, net::Request& r);
  void listMarketplacePlatforms(net::ResponseWriter& w, net::Request& r);
  void listMarketplaceConnections(net::ResponseWriter& w, net::Request& r);
  void saveMarketplaceConnection(net::ResponseWriter& w, net::Request& r);
  void disconnectMarketplaceConnection(net::ResponseWriter& w, net::Request& r);
  void listPackingStaff(net::ResponseWriter& w, net::Request& r);
  void createPackingStaff(net::ResponseWriter& w, net::Request& r);
  void getPackingStaff(net::ResponseWriter& w, net::Request& r);
  void deletePackingStaff(net::ResponseWriter& w, net::Request& r);
  void lookupOrder(net::ResponseWriter& w, net::Request& r);
  void updateOrderComments(net::ResponseWriter& w, net::Request& r);
  void updateOrderPackState(net::ResponseWriter& w, net::Request& r);
  void createProofVideos(net::ResponseWriter& w, net::Request& r);
  void markRecorded(net::ResponseWriter& w, net::Request& r);
  void createUploadURL(net::ResponseWriter& w, net::Request& r);
  void completeUpload(net::ResponseWriter& w, net::Request& r);
  void getDownloadURL(net::ResponseWriter& w, net::Request& r);

  // Callers hold mu_. The order whose "orderSn" or tracking number is the
  // identity, or nullptr.
  nlohmann::json* findOrderLocked(const std::string& identity);

  FakeCloud& cloud_;
  mutable std::mutex mu_;
  int nextId_ = 1;
  std::vector<nlohmann::json> staff_;
  std::string orderSourceMode_ = "off";
  nlohmann::json currentConnection_;  // null when none
  std::vector<nlohmann::json> marketplaceConnections_;
  std::vector<nlohmann::json> orders_;  // each {"order", "packed"}
  std::map<std::string, nlohmann::json> lookupAnswers_;  // identity -> {"status", "order"}
  std::map<std::string, nlohmann::json> proofVideos_;
};

}  // namespace fakes
