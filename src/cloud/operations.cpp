// The operations of the cloud API: check the arguments, send one request,
// check the reply.

#include <fmt/format.h>

#include "base/strings.h"
#include "cloud/client.h"
#include "cloud/json_reply.h"
#include "net/url.h"

namespace cloud {

namespace {

// The "code" value every checked reply must carry.
constexpr const char* kSuccess = "SUCCESS";

// Reply of MarkRecorded and CompleteUpload, whose "code" is decoded but not compared with
// kSuccess.
struct CodeReply {
  std::string code;
  static constexpr auto jsonFields() { return std::tuple{api::field("code", &CodeReply::code)}; }
};

// Data of the packing staff delete reply; its id is decoded but not checked.
struct DeletedStaff {
  std::string id;
  static constexpr auto jsonFields() { return std::tuple{api::field("id", &DeletedStaff::id)}; }
};

// Data of the marketplace disconnect reply; only status is checked, and it must be "disconnected".
struct DisconnectedConnection {
  std::string connectionId;
  std::string status;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("connectionId", &DisconnectedConnection::connectionId),
                      api::field("status", &DisconnectedConnection::status)};
  }
};

// An argument as one path segment; no value can step out of its place in
// the path.
std::string segment(std::string_view value) { return net::PathSegmentEscape(value); }

// A GET sends no body; the decoder fills target from the whole 2xx body.
template <class T>
base::Status getJSON(const Client& client, const base::Context& ctx, const std::string& path, T& target) {
  return client.exchange(ctx, "GET", path, std::nullopt,
                         [&](std::string_view body) { return decodeWhole(body, target); });
}

template <class Body, class T>
base::Status postJSON(const Client& client, const base::Context& ctx, const std::string& path, const Body& body,
                      T& target) {
  // A request record that fails to encode returns its error before anything is sent.
  auto encoded = api::TryEncodeJSON(body);
  if (!encoded) return base::FailWrap("encode Kivandor Cloud request", encoded.error());
  return client.exchange(ctx, "POST", path, *encoded,
                         [&](std::string_view reply) { return decodeWhole(reply, target); });
}

// The reply when it passed its check, else the operation's own error.
// (reply is taken by reference, so that the check beside it in the call
// still reads it.)
template <class T>
base::Result<T> checked(const base::Status& sent, T& reply, bool accepted, const char* refused) {
  // Transport and format errors pass through unchanged; the check applies only to a reply that
  // decoded.
  if (!sent) return std::unexpected(sent.error());
  if (!accepted) return base::Fail(refused);
  return std::move(reply);
}

// A GET whose reply needs only "code" SUCCESS.
template <class Reply>
base::Result<Reply> getSuccess(const Client& client, const base::Context& ctx, const std::string& path,
                               const char* refused) {
  Reply reply;
  auto sent = getJSON(client, ctx, path, reply);
  return checked(sent, reply, reply.code == kSuccess, refused);
}

// Comparison is exact and case-sensitive, so "OMS" is not "oms".
bool isOneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

base::Status validateCreateRequest(const CreateProofVideosRequest& request) {
  // The trimmed value must be non-empty, but the limit counts the untrimmed value in bytes, so
  // multibyte text reaches 255 with fewer characters.
  if (base::TrimSpace(request.refCode).empty() || request.refCode.size() > 255) {
    return base::Fail("refCode must contain 1 to 255 characters");
  }
  if (!isOneOf(request.videoType, {"packing", "unboxing", "other"})) return base::Fail("unsupported videoType");
  if (!isOneOf(request.saveTarget, {"local", "cloud"})) return base::Fail("unsupported saveTarget");
  // Two shapes are accepted: exactly one camera with the single role, or 2 to 8 cameras with
  // exactly one main and the rest sub. For example [main, sub, sub] passes, while [main], [single,
  // sub] and [main, main] fail.
  if (request.videos.empty() || request.videos.size() > 8) return base::Fail("videos must contain 1 to 8 cameras");
  int mains = 0, singles = 0;
  for (const auto& video : request.videos) {
    if (!isOneOf(video.cameraRole, {kRoleMain, kRoleSub, kRoleSingle})) return base::Fail("unsupported cameraRole");
    mains += video.cameraRole == kRoleMain;
    singles += video.cameraRole == kRoleSingle;
  }
  const bool single = request.videos.size() == 1 && singles == 1;
  const bool mainWithSubs = request.videos.size() >= 2 && mains == 1 && singles == 0;
  if (!single && !mainWithSubs) return base::Fail("videos must include one single camera or exactly one main camera");
  return base::Ok();
}

// The reply must have the request's video count and must repeat each camera role at the same
// index, so roles are matched by position.
base::Status validateCreateResponse(const CreateProofVideosRequest& request, const CreateProofVideosResponse& reply) {
  if (reply.code != kSuccess || reply.data.mainProofId.empty() || reply.data.createdAt.empty()) {
    return base::Fail("invalid Kivandor Cloud success response");
  }
  if (reply.data.videos.size() != request.videos.size()) {
    return base::Fail("Kivandor Cloud returned an unexpected video count");
  }
  for (size_t i = 0; i < reply.data.videos.size(); ++i) {
    const ProofVideoRecord& video = reply.data.videos[i];
    if (video.proofId.empty() || video.fileName.empty() || video.cameraRole != request.videos[i].cameraRole) {
      return base::Failf("invalid Kivandor Cloud video at index {}", i);
    }
  }
  return base::Ok();
}

// For example proof id "p1" and action "recorded" give "/api/proof-videos/p1/recorded".
std::string proofPath(std::string_view proofId, std::string_view action) {
  return fmt::format("/api/proof-videos/{}/{}", segment(proofId), action);
}

base::Result<SaveSalesPlatformConnectionSuccess> saveConnection(const Client& client, const base::Context& ctx,
                                                                const std::string& path,
                                                                const std::map<std::string, std::string>& credentials,
                                                                const char* refused) {
  SaveSalesPlatformConnectionSuccess reply;
  // The credentials map is sent as a SaveSalesPlatformConnectionRequest, for both sales platforms
  // and marketplaces.
  auto sent = postJSON(client, ctx, path, SaveSalesPlatformConnectionRequest{credentials}, reply);
  // The status must be exactly "connected", and a connection id must be present.
  const bool ok =
      reply.code == kSuccess && !reply.data.connectionId.empty() && reply.data.status == "connected";
  return checked(sent, reply, ok, refused);
}

}  // namespace

// The list reply needs only "code" SUCCESS; its entries are not checked.
base::Result<ListKivandorSalesPlatformsSuccess> Client::ListSalesPlatforms(const base::Context& ctx) const {
  return getSuccess<ListKivandorSalesPlatformsSuccess>(*this, ctx, "/api/sales-platforms",
                                                       "invalid Kivandor Cloud sales platforms response");
}

base::Result<ListKivandorMarketplacePlatformsSuccess> Client::ListMarketplacePlatforms(const base::Context& ctx) const {
  return getSuccess<ListKivandorMarketplacePlatformsSuccess>(*this, ctx, "/api/marketplace-platforms",
                                                             "invalid Kivandor Cloud marketplace platforms response");
}

base::Result<ListKivandorMarketplaceConnectionsSuccess> Client::ListMarketplaceConnections(
    const base::Context& ctx) const {
  return getSuccess<ListKivandorMarketplaceConnectionsSuccess>(
      *this, ctx, "/api/marketplace-platforms/connections", "invalid Kivandor Cloud marketplace connections response");
}

base::Result<ListPackingStaffSuccess> Client::ListPackingStaff(const base::Context& ctx) const {
  return getSuccess<ListPackingStaffSuccess>(*this, ctx, "/api/packing-staff",
                                             "invalid Kivandor Cloud packing staff response");
}

base::Result<PackingStaffSuccess> Client::CreatePackingStaff(const base::Context& ctx, std::string_view name) const {
  // Only white space is refused; the name is sent untrimmed.
  if (base::TrimSpace(name).empty()) return base::Fail("name is required");
  PackingStaffSuccess reply;
  auto sent = postJSON(*this, ctx, "/api/packing-staff", CreatePackingStaffRequest{std::string(name)}, reply);
  return checked(sent, reply, reply.code == kSuccess && !reply.data.id.empty(),
                 "invalid Kivandor Cloud packing staff create response");
}

base::Result<PackingStaffSuccess> Client::GetPackingStaff(const base::Context& ctx, std::string_view id) const {
  if (id.empty()) return base::Fail("id is required");
  PackingStaffSuccess reply;
  auto sent = getJSON(*this, ctx, "/api/packing-staff/" + segment(id), reply);
  return checked(sent, reply, reply.code == kSuccess && !reply.data.id.empty(),
                 "invalid Kivandor Cloud packing staff get response");
}

base::Status Client::DeletePackingStaff(const base::Context& ctx, std::string_view id) const {
  if (id.empty()) return base::Fail("id is required");
  DataReply<DeletedStaff> reply;
  // The delete is a POST of an empty JSON object to the staff member's own path.
  auto sent = postJSON(*this, ctx, "/api/packing-staff/" + segment(id), api::Json::object(), reply);
  auto result = checked(sent, reply, reply.code == kSuccess,
                        "invalid Kivandor Cloud packing staff delete response");
  if (!result) return std::unexpected(result.error());
  return base::Ok();
}

base::Result<UpdateOrderSourceModeSuccess> Client::SaveOrderSourceMode(const base::Context& ctx,
                                                                       std::string_view mode) const {
  // Refused before sending when the mode is not one of the three exact values.
  if (!isOneOf(mode, {"off", "oms", "direct"})) return base::Fail("invalid order source mode");
  UpdateOrderSourceModeSuccess reply;
  auto sent =
      postJSON(*this, ctx, "/api/sales-platforms/order-source", UpdateOrderSourceModeRequest{std::string(mode)}, reply);
  return checked(sent, reply, reply.code == kSuccess && !reply.data.mode.empty(),
                 "invalid Kivandor Cloud order source response");
}

base::Result<UpdateOrderSourceModeSuccess> Client::DisconnectSalesPlatformConnection(const base::Context& ctx) const {
  UpdateOrderSourceModeSuccess reply;
  // The disconnect is a POST with an empty object, and its reply must carry a non-empty mode.
  auto sent = postJSON(*this, ctx, "/api/sales-platforms/connection/disconnect", api::Json::object(), reply);
  return checked(sent, reply, reply.code == kSuccess && !reply.data.mode.empty(),
                 "invalid Kivandor Cloud disconnect response");
}

base::Result<SaveSalesPlatformConnectionSuccess> Client::SaveSalesPlatformConnection(
    const base::Context& ctx, std::string_view slug, const std::map<std::string, std::string>& credentials) const {
  // Both a slug and at least one credential are required before anything is sent.
  if (slug.empty() || credentials.empty()) return base::Fail("invalid sales platform connection");
  return saveConnection(*this, ctx, "/api/sales-platforms/" + segment(slug) + "/connection", credentials,
                        "invalid Kivandor Cloud sales platform connection response");
}

base::Result<SaveSalesPlatformConnectionSuccess> Client::SaveMarketplaceConnection(
    const base::Context& ctx, std::string_view slug, const std::map<std::string, std::string>& credentials) const {
  if (slug.empty() || credentials.empty()) return base::Fail("invalid marketplace connection");
  return saveConnection(*this, ctx, "/api/marketplace-platforms/" + segment(slug) + "/connection", credentials,
                        "invalid Kivandor Cloud marketplace connection response");
}

base::Status Client::DisconnectMarketplaceConnection(const base::Context& ctx, std::string_view connectionId) const {
  if (connectionId.empty()) return base::Fail("connectionId is required");
  DataReply<DisconnectedConnection> reply;
  auto sent = postJSON(*this, ctx, "/api/marketplace-platforms/connections/disconnect",
                       DisconnectMarketplaceConnectionRequest{std::string(connectionId)}, reply);
  auto result = checked(sent, reply, reply.code == kSuccess && reply.data.status == "disconnected",
                        "invalid Kivandor Cloud marketplace disconnect response");
  if (!result) return std::unexpected(result.error());
  return base::Ok();
}

base::Result<LookupOrderSuccess> Client::LookupOrder(const base::Context& ctx, std::string_view identity) const {
  // Only an empty identity is refused; white space is sent as is.
  if (identity.empty()) return base::Fail("identity is required");
  LookupOrderSuccess reply;
  auto sent = postJSON(*this, ctx, "/api/orders/lookup", LookupOrderRequest{std::string(identity)}, reply);
  return checked(sent, reply, reply.code == kSuccess && !reply.data.status.empty(),
                 "invalid Kivandor Cloud order lookup response");
}

base::Result<UpdateOrderCommentsSuccess> Client::UpdateOrderComments(const base::Context& ctx,
                                                                     const UpdateOrderCommentsRequest& request) const {
  if (request.identity.empty()) return base::Fail("identity is required");
  UpdateOrderCommentsSuccess reply;
  auto sent = postJSON(*this, ctx, "/api/orders/comment-fields", request, reply);
  return checked(sent, reply, reply.code == kSuccess,
                 "invalid Kivandor Cloud order comments response");
}

base::Result<UpdateOrderPackStateSuccess> Client::UpdateOrderPackState(
    const base::Context& ctx, const UpdateOrderPackStateRequest& request) const {
  // Only pack state 1 is accepted, and the reply must report 1 as well.
  if (request.identity.empty() || request.packState != 1) return base::Fail("invalid order pack state update");
  UpdateOrderPackStateSuccess reply;
  auto sent = postJSON(*this, ctx, "/api/orders/pack-state", request, reply);
  return checked(sent, reply, reply.code == kSuccess && reply.data.packState == 1,
                 "invalid Kivandor Cloud order pack state response");
}

base::Result<CreateProofVideosResponse> Client::CreateProofVideos(const base::Context& ctx,
                                                                  const CreateProofVideosRequest& request) const {
  // The request is checked before sending and the reply after; either error is returned as it
  // stands.
  if (auto valid = validateCreateRequest(request); !valid) return std::unexpected(valid.error());
  CreateProofVideosResponse reply;
  if (auto sent = postJSON(*this, ctx, "/api/proof-videos", request, reply); !sent) {
    return std::unexpected(sent.error());
  }
  if (auto valid = validateCreateResponse(request, reply); !valid) return std::unexpected(valid.error());
  return reply;
}

base::Status Client::MarkRecorded(const base::Context& ctx, std::string_view proofId,
                                  const RecordedMetadata& metadata) const {
  // The file size must be positive, while a duration of zero passes.
  if (proofId.empty() || metadata.fileSize <= 0 || metadata.duration < 0) {
    return base::Fail("invalid recorded video metadata");
  }
  CodeReply reply;
  // Success here means a 2xx reply that decodes as JSON; the reply's code is not compared with
  // kSuccess.
  return postJSON(*this, ctx, proofPath(proofId, "recorded"), metadata, reply);
}

base::Result<UploadURLResponse> Client::CreateUploadURL(const base::Context& ctx, std::string_view proofId) const {
  if (proofId.empty()) return base::Fail("proofId is required");
  UploadURLResponse reply;
  // The POST body is an empty JSON object; the reply must carry a non-empty upload URL.
  auto sent = postJSON(*this, ctx, proofPath(proofId, "upload-url"), api::Json::object(), reply);
  return checked(sent, reply, reply.code == kSuccess && !reply.data.uploadUrl.empty(),
                 "invalid Kivandor Cloud upload URL response");
}

base::Status Client::CompleteUpload(const base::Context& ctx, std::string_view proofId) const {
  if (proofId.empty()) return base::Fail("proofId is required");
  CodeReply reply;
  // As in MarkRecorded, any 2xx JSON reply counts as success.
  return postJSON(*this, ctx, proofPath(proofId, "complete-upload"), api::Json::object(), reply);
}

base::Result<DownloadURLResponse> Client::GetDownloadURL(const base::Context& ctx, std::string_view proofId,
                                                         std::string_view cameraRole) const {
  if (proofId.empty()) return base::Fail("proofId is required");
  std::string path = proofPath(proofId, "download-url");
  // The query is added only for a non-empty role, escaped as a query value.
  if (!cameraRole.empty()) path += "?cameraRole=" + net::QueryEscape(cameraRole);
  DownloadURLResponse reply;
  auto sent = getJSON(*this, ctx, path, reply);
  // A download reply needs SUCCESS together with both a file name and a creation time.
  return checked(sent, reply,
                 reply.code == kSuccess && !reply.data.fileName.empty() && !reply.data.createdAt.empty(),
                 "invalid Kivandor Cloud download URL response");
}

}  // namespace cloud
