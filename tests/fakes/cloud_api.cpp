/*
 * Stands in for the cloud's JSON API. The constructor registers every endpoint through route(),
 * which answers 401 before the member handler runs when FakeCloud::Authorized rejects the request.
 * It also adds control routes that seed orders, script order lookups and read or put proof-video
 * records. All state (the sales connection and order-source mode, marketplace connections, packing
 * staff, orders, lookup answers, proof videos and the nextId_ counter) is guarded by mu_.
 * Successful replies wrap their data in {"code":"SUCCESS","data":...} and failures use
 * WriteAPIError. A proof video goes through create, recorded, upload-url (presigned on the
 * ObjectStore), complete-upload (which checks that the store holds the file) and download-url.
 */
#include "fakes/cloud_api.h"

#include "base/crypto.h"
#include "base/time.h"
#include "fakes/cloud.h"
#include "fakes/cloud_store.h"

namespace fakes {

namespace {

using nlohmann::json;

json success(json data) { return {{"code", "SUCCESS"}, {"data", std::move(data)}}; }

// Gives "" when the body is not an object, lacks the key, or holds a non-string there. Callers use
// "" as absent.
std::string text(const json& body, const char* key) {
  const auto it = body.find(key);
  return body.is_object() && it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// The request body as a JSON object; answers 400 and gives null otherwise.
json objectBody(net::ResponseWriter& w, net::Request& r) {
  // Parsing without exceptions turns an empty or malformed body into a discarded value. That value
  // is not an object, so it also gets the 400. Callers test the returned null and return at once,
  // because the error reply is already written.
  json body = json::parse(r.body(), nullptr, false);
  if (!body.is_object()) {
    WriteAPIError(w, 400, "BAD_REQUEST", "request body must be a JSON object");
    return nullptr;
  }
  return body;
}

// Indexes the decoded segments from the path's start: "/api/proof-videos/pv_3/recorded" gives
// {"api","proof-videos","pv_3","recorded"}, so index 2 is "pv_3". An index past the end gives "".
std::string segmentAt(const net::Request& r, size_t index) {
  const auto segments = PathSegments(r);
  return index < segments.size() ? segments[index] : "";
}

std::string nowText() { return base::FormatRFC3339NanoUTC(base::Now()); }

// Two fixed sales platforms, built anew on each call. Only "haravan" has supportsPackStateUpdate
// true.
json salesPlatforms() {
  auto platform = [](const char* id, const char* slug, const char* name, const char* country, bool packState) {
    return json{{"id", id},
                {"slug", slug},
                {"name", name},
                {"status", "active"},
                {"authType", "api_key"},
                {"primaryCountry", country},
                {"countries", {country}},
                {"websiteUrl", std::string("https://") + slug + ".example.com"},
                {"docsUrl", nullptr},
                {"logoUrl", nullptr},
                {"supportsPackStateUpdate", packState},
                {"validationConfig", {{"requiredFields", {"apiKey"}}}}};
  };
  return json::array({platform("sp_1", "haravan", "Haravan", "VN", true),
                      platform("sp_2", "sapo", "Sapo", "VN", false)});
}

json marketplacePlatforms() {
  auto platform = [](const char* id, const char* slug, const char* name) {
    return json{{"id", id},
                {"slug", slug},
                {"name", name},
                {"status", "active"},
                {"authType", "oauth"},
                {"websiteUrl", std::string("https://") + slug + ".example.com"},
                {"docsUrl", nullptr},
                {"logoUrl", nullptr},
                {"regions", {"VN"}},
                {"metadata", json::object()}};
  };
  return json::array({platform("mp_1", "shopee", "Shopee"), platform("mp_2", "tiktok-shop", "TikTok Shop")});
}

// The members of a proof record that the download-address reply carries.
json downloadData(const json& record, const std::string& url) {
  const json recorded = record.value("recorded", json::object());
  return {{"url", url},
          {"expiresInSeconds", url.empty() ? 0 : 900},
          {"fileName", record.value("fileName", "")},
          {"createdAt", record.value("createdAt", "")},
          {"proofId", record.value("proofId", "")},
          {"parentProofId", record.value("parentProofId", json())},
          {"cameraRole", record.value("cameraRole", "")},
          {"status", record.value("status", "")},
          {"isCloud", record.value("isCloud", false)},
          {"duration", recorded.value("duration", 0.0)},
          {"fileSize", recorded.value("fileSize", 0)},
          {"xxhash", recorded.value("xxhash", "")},
          {"videoCodec", recorded.value("videoCodec", "")},
          {"sourceType", recorded.value("sourceType", "")},
          {"width", recorded.value("width", 0)},
          {"height", recorded.value("height", 0)},
          {"subProofIds", record.value("subProofIds", json::array())}};
}

}  // namespace

// The handler is a pointer to a member function, called on this service once the bearer token is
// accepted. The Authorized check happens inside the registered lambda, so it covers every endpoint
// added through route().
void CloudAPIService::route(const char* method, const std::string& path, Handler handler) {
  cloud_.Route(method, path, [this, handler](net::ResponseWriter& w, net::Request& r) {
    if (!cloud_.Authorized(r)) return WriteAPIError(w, 401, "UNAUTHORIZED", "invalid or missing access token");
    (this->*handler)(w, r);
  });
}

CloudAPIService::CloudAPIService(FakeCloud& cloud) : cloud_(cloud) {
  route("GET", "/api/sales-platforms", &CloudAPIService::listSalesPlatforms);
  route("POST", "/api/sales-platforms/order-source", &CloudAPIService::saveOrderSourceMode);
  route("POST", "/api/sales-platforms/connection/disconnect", &CloudAPIService::disconnectSalesPlatform);
  route("POST", "/api/sales-platforms/*/connection", &CloudAPIService::saveSalesPlatformConnection);
  route("GET", "/api/marketplace-platforms", &CloudAPIService::listMarketplacePlatforms);
  route("GET", "/api/marketplace-platforms/connections", &CloudAPIService::listMarketplaceConnections);
  route("POST", "/api/marketplace-platforms/*/connection", &CloudAPIService::saveMarketplaceConnection);
  route("POST", "/api/marketplace-platforms/connections/disconnect", &CloudAPIService::disconnectMarketplaceConnection);
  route("GET", "/api/packing-staff", &CloudAPIService::listPackingStaff);
  route("POST", "/api/packing-staff", &CloudAPIService::createPackingStaff);
  route("GET", "/api/packing-staff/*", &CloudAPIService::getPackingStaff);
  route("POST", "/api/packing-staff/*", &CloudAPIService::deletePackingStaff);
  route("POST", "/api/orders/lookup", &CloudAPIService::lookupOrder);
  route("POST", "/api/orders/comment-fields", &CloudAPIService::updateOrderComments);
  route("POST", "/api/orders/pack-state", &CloudAPIService::updateOrderPackState);
  route("POST", "/api/proof-videos", &CloudAPIService::createProofVideos);
  route("POST", "/api/proof-videos/*/recorded", &CloudAPIService::markRecorded);
  route("POST", "/api/proof-videos/*/upload-url", &CloudAPIService::createUploadURL);
  route("POST", "/api/proof-videos/*/complete-upload", &CloudAPIService::completeUpload);
  route("GET", "/api/proof-videos/*/download-url", &CloudAPIService::getDownloadURL);

  // SeedOrder ignores a body that is not a JSON object, but the reply is 200 either way. The order
  // counts as packed only for "packed=true" exactly.
  cloud.ControlRoute("POST", "/_fake/api/orders", [this](net::ResponseWriter& w, net::Request& r) {
    SeedOrder(json::parse(r.body(), nullptr, false), r.query("packed") == "true");
    WriteJSON(w, 200, json::object());
  });
  // A scripted lookup answer is not used up. It answers every lookup of that identity until it is
  // replaced.
  cloud.ControlRoute("POST", "/_fake/api/orders/lookup-answer", [this](net::ResponseWriter& w, net::Request& r) {
    const json body = json::parse(r.body(), nullptr, false);
    if (!body.is_object()) return WriteJSON(w, 400, json::object());
    ScriptLookup(text(body, "identity"), text(body, "status"), body.value("order", json()));
    WriteJSON(w, 200, json::object());
  });
  cloud.ControlRoute("GET", "/_fake/api/proof-videos", [this](net::ResponseWriter& w, net::Request&) {
    std::lock_guard lock(mu_);
    json all = json::object();
    for (const auto& [id, record] : proofVideos_) all[id] = record;
    WriteJSON(w, 200, all);
  });
  cloud.ControlRoute("POST", "/_fake/api/proof-videos", [this](net::ResponseWriter& w, net::Request& r) {
    PutProofVideo(json::parse(r.body(), nullptr, false));
    WriteJSON(w, 200, json::object());
  });
}

// Each entry pairs the order with its packed flag. Entries are only appended, so with duplicates
// findOrderLocked finds the earliest seeded one.
void CloudAPIService::SeedOrder(json order, bool packed) {
  if (!order.is_object()) return;
  std::lock_guard lock(mu_);
  orders_.push_back({{"order", std::move(order)}, {"packed", packed}});
}

// A later call for the same identity replaces the earlier answer.
void CloudAPIService::ScriptLookup(const std::string& identity, const std::string& status, json order) {
  std::lock_guard lock(mu_);
  lookupAnswers_[identity] = {{"status", status}, {"order", std::move(order)}};
}

// Gives a copy of the record, or null when the id is unknown.
json CloudAPIService::ProofVideo(const std::string& proofId) const {
  std::lock_guard lock(mu_);
  const auto it = proofVideos_.find(proofId);
  return it == proofVideos_.end() ? json() : it->second;
}

// Records without a string proofId are dropped, because the id is the map key.
void CloudAPIService::PutProofVideo(json record) {
  const std::string id = text(record, "proofId");
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  proofVideos_[id] = std::move(record);
}

void CloudAPIService::listSalesPlatforms(net::ResponseWriter& w, net::Request&) {
  std::lock_guard lock(mu_);
  WriteJSON(w, 200,
            success({{"items", salesPlatforms()},
                     {"currentConnection", currentConnection_},
                     {"orderSourceMode", orderSourceMode_}}));
}

// Any mode other than off, oms or direct, including a missing one, is refused with INVALID_MODE.
void CloudAPIService::saveOrderSourceMode(net::ResponseWriter& w, net::Request& r) {
  const json body = objectBody(w, r);
  if (body.is_null()) return;
  const std::string mode = text(body, "mode");
  if (mode != "off" && mode != "oms" && mode != "direct") {
    return WriteAPIError(w, 400, "INVALID_MODE", "mode must be off, oms or direct");
  }
  std::lock_guard lock(mu_);
  orderSourceMode_ = mode;
  WriteJSON(w, 200, success({{"mode", mode}}));
}

// Succeeds even when no connection exists. It always leaves the mode "off".
void CloudAPIService::disconnectSalesPlatform(net::ResponseWriter& w, net::Request&) {
  std::lock_guard lock(mu_);
  currentConnection_ = nullptr;
  orderSourceMode_ = "off";
  WriteJSON(w, 200, success({{"mode", orderSourceMode_}}));
}

// The body is checked before the slug, so a malformed body gets 400 even for an unknown platform.
// Credentials must be a non-empty JSON object.
void CloudAPIService::saveSalesPlatformConnection(net::ResponseWriter& w, net::Request& r) {
  const std::string slug = segmentAt(r, 2);
  const json body = objectBody(w, r);
  if (body.is_null()) return;
  bool known = false;
  for (const auto& platform : salesPlatforms()) known = known || platform["slug"] == slug;
  if (!known) return WriteAPIError(w, 404, "PLATFORM_NOT_FOUND", "unknown sales platform");
  if (!body.contains("credentials") || !body["credentials"].is_object() || body["credentials"].empty()) {
    return WriteAPIError(w, 400, "INVALID_CREDENTIALS", "credentials are required");
  }
  std::lock_guard lock(mu_);
  // nextId_ is shared by connections, marketplace connections, staff and proof videos, so ids are
  // unique across all kinds. Each kind differs only in its prefix.
  const std::string id = "conn_" + std::to_string(nextId_++);
  // Only one sales connection is kept. Saving replaces any earlier one and switches the
  // order-source mode to "direct".
  currentConnection_ = {{"connectionId", id},
                        {"platformSlug", slug},
                        {"status", "connected"},
                        {"lastValidatedAt", nowText()},
                        {"lastValidationError", nullptr}};
  orderSourceMode_ = "direct";
  WriteJSON(w, 200, success({{"connectionId", id}, {"status", "connected"}, {"message", nullptr}}));
}

// No lock is taken, because the platform list is fixed and no member state is read.
void CloudAPIService::listMarketplacePlatforms(net::ResponseWriter& w, net::Request&) {
  WriteJSON(w, 200, success({{"items", marketplacePlatforms()}}));
}

void CloudAPIService::listMarketplaceConnections(net::ResponseWriter& w, net::Request&) {
  std::lock_guard lock(mu_);
  WriteJSON(w, 200, success({{"items", marketplaceConnections_}}));
}

void CloudAPIService::saveMarketplaceConnection(net::ResponseWriter& w, net::Request& r) {
  const std::string slug = segmentAt(r, 2);
  const json body = objectBody(w, r);
  if (body.is_null()) return;
  std::string name;
  // An unknown slug leaves name empty, which selects the 404 below.
  for (const auto& platform : marketplacePlatforms()) {
    if (platform["slug"] == slug) name = platform["name"];
  }
  if (name.empty()) return WriteAPIError(w, 404, "PLATFORM_NOT_FOUND", "unknown marketplace");
  if (!body.contains("credentials") || !body["credentials"].is_object() || body["credentials"].empty()) {
    return WriteAPIError(w, 400, "INVALID_CREDENTIALS", "credentials are required");
  }
  std::lock_guard lock(mu_);
  const std::string id = "mconn_" + std::to_string(nextId_++);
  // Connections are appended, so the same marketplace can be connected more than once, each time
  // under a new id.
  marketplaceConnections_.push_back({{"connectionId", id},
                                     {"platformSlug", slug},
                                     {"platformName", name},
                                     {"sellerDisplayName", nullptr},
                                     {"region", "VN"},
                                     {"status", "connected"},
                                     {"lastValidatedAt", nowText()},
                                     {"lastValidationError", nullptr}});
  WriteJSON(w, 200, success({{"connectionId", id}, {"status", "connected"}, {"message", nullptr}}));
}

void CloudAPIService::disconnectMarketplaceConnection(net::ResponseWriter& w, net::Request& r) {
  const json body = objectBody(w, r);
  if (body.is_null()) return;
  // A missing connectionId gives "". No stored id is empty, so that case ends in the 404.
  const std::string id = text(body, "connectionId");
  std::lock_guard lock(mu_);
  const auto before = marketplaceConnections_.size();
  std::erase_if(marketplaceConnections_, [&](const json& c) { return c["connectionId"] == id; });
  // Nothing erased means the id was unknown. A second disconnect of the same id therefore gets
  // 404.
  if (marketplaceConnections_.size() == before) return WriteAPIError(w, 404, "NOT_FOUND", "connection not found");
  WriteJSON(w, 200, success({{"connectionId", id}, {"status", "disconnected"}}));
}

// Deletion only sets deletedAt, so members with a non-null deletedAt are left out here and in
// getPackingStaff.
void CloudAPIService::listPackingStaff(net::ResponseWriter& w, net::Request&) {
  std::lock_guard lock(mu_);
  json items = json::array();
  for (const auto& member : staff_) {
    if (member["deletedAt"].is_null()) items.push_back(member);
  }
  WriteJSON(w, 200, success({{"items", items}}));
}

void CloudAPIService::createPackingStaff(net::ResponseWriter& w, net::Request& r) {
  const json body = objectBody(w, r);
  if (body.is_null()) return;
  const std::string name = text(body, "name");
  if (name.empty()) return WriteAPIError(w, 400, "VALIDATION_ERROR", "name is required");
  std::lock_guard lock(mu_);
  json member = {{"id", "staff_" + std::to_string(nextId_++)}, {"name", name}, {"createdAt", nowText()},
                 {"deletedAt", nullptr}};
  staff_.push_back(member);
  // Answers 201 with the new member, including its generated id and createdAt.
  WriteJSON(w, 201, success(member));
}

void CloudAPIService::getPackingStaff(net::ResponseWriter& w, net::Request& r) {
  const std::string id = segmentAt(r, 2);
  std::lock_guard lock(mu_);
  for (const auto& member : staff_) {
    if (member["id"] == id && member["deletedAt"].is_null()) return WriteJSON(w, 200, success(member));
  }
  WriteAPIError(w, 404, "NOT_FOUND", "packing staff not found");
}

// Soft delete: the member stays in staff_ with deletedAt set. A second delete of the same id finds
// no live member and gets 404.
void CloudAPIService::deletePackingStaff(net::ResponseWriter& w, net::Request& r) {
  const std::string id = segmentAt(r, 2);
  std::lock_guard lock(mu_);
  for (auto& member : staff_) {
    if (member["id"] == id && member["deletedAt"].is_null()) {
      member["deletedAt"] = nowText();
      return WriteJSON(w, 200, success({{"id", id}}));
    }
  }
  WriteAPIError(w, 404, "NOT_FOUND", "packing staff not found");
}

// The caller must hold mu_. The returned pointer points into orders_ and is valid only while the
// lock is held. An order matches by its orderSn or by the trackingNumber of any entry in its
// packageList. Orders without a packageList are checked by orderSn alone.
json* CloudAPIService::findOrderLocked(const std::string& identity) {
  for (auto& entry : orders_) {
    const json& order = entry["order"];
    if (order.value("orderSn", "") == identity) return &entry;
    for (const auto& package : order.value("packageList", json::array())) {
      if (package.value("trackingNumber", "") == identity) return &entry;
    }
  }
  return nullptr;
}

void CloudAPIService::lookupOrder(net::ResponseWriter& w, net::Request& r) {
  const json body = objectBody(w, r);
  if (body.is_null()) return;
  std::lock_guard lock(mu_);
  const std::string identity = text(body, "identity");
  // A scripted answer takes precedence over seeded orders. It always reports isAlreadyPacked
  // false, whatever the seeded order says.
  if (const auto scripted = lookupAnswers_.find(identity); scripted != lookupAnswers_.end()) {
    const json& answer = scripted->second;
    return WriteJSON(w, 200,
                     success({{"status", answer["status"]}, {"order", answer["order"]}, {"isAlreadyPacked", false}}));
  }
  const json* entry = findOrderLocked(identity);
  if (entry == nullptr) {
    // An unknown order is a successful lookup with status "not_found" and a null order, not an
    // error reply.
    return WriteJSON(w, 200, success({{"status", "not_found"}, {"order", nullptr}, {"isAlreadyPacked", false}}));
  }
  WriteJSON(w, 200,
            success({{"status", "found"}, {"order", (*entry)["order"]}, {"isAlreadyPacked", (*entry)["packed"]}}));
}

void CloudAPIService::updateOrderComments(net::ResponseWriter& w, net::Request& r) {
  const json body = objectBody(w, r);
  if (body.is_null()) return;
  std::lock_guard lock(mu_);
  json* entry = findOrderLocked(text(body, "identity"));
  if (entry == nullptr) return WriteAPIError(w, 404, "ORDER_NOT_FOUND", "order not found");
  json& order = (*entry)["order"];
  // Only the fields present in the body change. A present value that is not a string is stored as
  // "". The reply gives both comments as they now are.
  if (body.contains("buyerComment")) order["buyerComment"] = text(body, "buyerComment");
  if (body.contains("sellerComment")) order["sellerComment"] = text(body, "sellerComment");
  WriteJSON(w, 200,
            success({{"buyerComment", order.value("buyerComment", "")},
                     {"sellerComment", order.value("sellerComment", "")}}));
}

void CloudAPIService::updateOrderPackState(net::ResponseWriter& w, net::Request& r) {
  const json body = objectBody(w, r);
  if (body.is_null()) return;
  std::lock_guard lock(mu_);
  // The order is looked up before packState is checked, so an unknown order gets 404 even when
  // packState is wrong. A packState other than 1, or a missing one, is refused.
  json* entry = findOrderLocked(text(body, "identity"));
  if (entry == nullptr) return WriteAPIError(w, 404, "ORDER_NOT_FOUND", "order not found");
  if (body.value("packState", 0) != 1) return WriteAPIError(w, 400, "INVALID_PACK_STATE", "packState must be 1");
  (*entry)["packed"] = true;
  WriteJSON(w, 200, success({{"packState", 1}}));
}

void CloudAPIService::createProofVideos(net::ResponseWriter& w, net::Request& r) {
  const json body = objectBody(w, r);
  if (body.is_null()) return;
  const json videos = body.value("videos", json::array());
  // Any role other than main, sub or single ends the request at once. Otherwise the loop counts
  // the main and single roles for the shape check below.
  int mains = 0, singles = 0;
  for (const auto& video : videos) {
    const std::string role = text(video, "cameraRole");
    mains += role == "main";
    singles += role == "single";
    if (role != "main" && role != "sub" && role != "single") {
      return WriteAPIError(w, 400, "VALIDATION_ERROR", "unsupported cameraRole");
    }
  }
  // Either exactly one video that is single, or two or more with exactly one main, no single and
  // the rest sub. For example, [main, sub, sub] passes, while [single, sub], [sub] and [main,
  // main] fail.
  const bool rolesOk = (videos.size() == 1 && singles == 1) || (videos.size() >= 2 && mains == 1 && singles == 0);
  // A refCode is required and at most eight videos are accepted.
  if (text(body, "refCode").empty() || videos.empty() || videos.size() > 8 || !rolesOk) {
    return WriteAPIError(w, 400, "VALIDATION_ERROR", "invalid proof video request");
  }
  const std::string createdAt = nowText();
  const std::string staff = text(body, "packingStaffId");
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  // Ids are taken consecutively: with nextId_ at 5 and three videos they are pv_5, pv_6 and pv_7,
  // in the order of the request's videos.
  for (size_t i = 0; i < videos.size(); ++i) ids.push_back("pv_" + std::to_string(nextId_++));
  // The main (or single) video is the parent of the others.
  size_t mainIndex = 0;
  // The shape check leaves exactly one video that is not sub, so this finds that video's index.
  for (size_t i = 0; i < videos.size(); ++i) {
    if (text(videos[i], "cameraRole") != "sub") mainIndex = i;
  }
  json records = json::array();
  for (size_t i = 0; i < videos.size(); ++i) {
    const bool isMain = i == mainIndex;
    json record = {{"proofId", ids[i]},
                   {"parentProofId", isMain ? json() : json(ids[mainIndex])},
                   {"cameraRole", text(videos[i], "cameraRole")},
                   {"refCode", text(body, "refCode")},
                   {"videoType", text(body, "videoType")},
                   {"saveTarget", text(body, "saveTarget")},
                   {"packingStaffId", staff.empty() ? json() : json(staff)},
                   {"fileName", ids[i] + ".mp4"},
                   {"status", "recording"},
                   {"isCloud", false}};
    // The reply's copy is taken here, before createdAt and subProofIds are added. The reply's
    // videos therefore lack both, and createdAt appears once at the top of the reply.
    records.push_back(record);
    record["createdAt"] = createdAt;
    json subs = json::array();
    if (isMain) {
      for (size_t j = 0; j < ids.size(); ++j) {
        if (j != mainIndex) subs.push_back(ids[j]);
      }
    }
    // Only the main or single record lists the others' ids. Sub records get an empty list.
    record["subProofIds"] = subs;
    proofVideos_[ids[i]] = record;
  }
  WriteJSON(w, 201,
            success({{"mainProofId", ids[mainIndex]}, {"createdAt", createdAt}, {"videos", records}}));
}

void CloudAPIService::markRecorded(net::ResponseWriter& w, net::Request& r) {
  const std::string id = segmentAt(r, 2);
  const json body = objectBody(w, r);
  if (body.is_null()) return;
  std::lock_guard lock(mu_);
  // The body is checked before the id, so a malformed body gets 400 even for an unknown video.
  // Marking again replaces the stored "recorded" object.
  const auto it = proofVideos_.find(id);
  if (it == proofVideos_.end()) return WriteAPIError(w, 404, "NOT_FOUND", "proof video not found");
  it->second["recorded"] = body;
  it->second["status"] = "recorded";
  // The reply has no data member, unlike the other successful replies.
  WriteJSON(w, 200, {{"code", "SUCCESS"}});
}

void CloudAPIService::createUploadURL(net::ResponseWriter& w, net::Request& r) {
  const std::string id = segmentAt(r, 2);
  {
    std::lock_guard lock(mu_);
    // The lock is released before the store is called, so mu_ is not held while the ObjectStore
    // presigns. The key is the id plus ".mp4", matching the fileName given at creation.
    if (!proofVideos_.contains(id)) return WriteAPIError(w, 404, "NOT_FOUND", "proof video not found");
  }
  WriteJSON(w, 200, success({{"uploadUrl", cloud_.store().Presign(id + ".mp4")}, {"expiresInSeconds", 900}}));
}

void CloudAPIService::completeUpload(net::ResponseWriter& w, net::Request& r) {
  const std::string id = segmentAt(r, 2);
  // The store is asked before mu_ is taken. An unknown id still gets 404 ahead of the 409 for a
  // missing file.
  const bool stored = cloud_.store().Object(id + ".mp4").has_value();
  std::lock_guard lock(mu_);
  const auto it = proofVideos_.find(id);
  if (it == proofVideos_.end()) return WriteAPIError(w, 404, "NOT_FOUND", "proof video not found");
  if (!stored) return WriteAPIError(w, 409, "UPLOAD_NOT_FOUND", "the file has not been uploaded");
  it->second["status"] = "uploaded";
  it->second["isCloud"] = true;
  WriteJSON(w, 200, {{"code", "SUCCESS"}});
}

void CloudAPIService::getDownloadURL(net::ResponseWriter& w, net::Request& r) {
  std::string id = segmentAt(r, 2);
  const std::string role = r.query("cameraRole");
  json record;
  {
    std::lock_guard lock(mu_);
    const auto it = proofVideos_.find(id);
    if (it == proofVideos_.end()) return WriteAPIError(w, 404, "NOT_FOUND", "proof video not found");
    record = it->second;
    // With a role, the video of that role among the recording's videos.
    if (!role.empty() && record.value("cameraRole", "") != role) {
      record = nullptr;
      for (const auto& [otherId, other] : proofVideos_) {
        const bool sibling = other.value("parentProofId", json()) == json(id) ||
                             it->second.value("parentProofId", json()) == json(otherId);
        if (sibling && other.value("cameraRole", "") == role) record = other;
      }
      if (record.is_null()) return WriteAPIError(w, 404, "NOT_FOUND", "no video of that camera role");
    }
  }
  const std::string key = record.value("proofId", "") + ".mp4";
  // The URL stays empty until the file is in the store. downloadData then reports expiresInSeconds
  // 0. The store is called after the lock is released.
  const std::string url = cloud_.store().Object(key) ? cloud_.store().Presign(key) : "";
  WriteJSON(w, 200, success(downloadData(record, url)));
}

}  // namespace fakes
