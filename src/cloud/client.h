#pragma once

// The client of the Kivandor cloud's JSON API. A Client is cheap: make one
// per use with NewDeviceClient, call one or a few operations, drop it. It
// changes nothing after it is made, so tasks may share one.
//
// Every operation takes a base::Context (its deadline and stop request end
// the call, as does the client's own time-out, whichever comes first),
// checks its arguments before anything is sent, and returns the cloud's
// reply record or an error: the operation's own text for refused arguments
// or a reply that fails its check, or one of the client's errors ("call
// Kivandor Cloud: ...", "Kivandor Cloud response exceeds 1 MiB", the
// non-JSON format error, or an APIError for an error reply).

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloud/records.h"

namespace cloud {

// The built-in address of the cloud API and its override.
inline constexpr const char* kDefaultBaseURL = "https://api.kivandor.com";
inline constexpr const char* kBaseURLVariable = "KIVANDOR_CLOUD_BASE_URL";

// Replies are read up to this size; a longer one is refused.
inline constexpr size_t kMaxResponseBytes = 1024 * 1024;
inline constexpr int kMaxRedirects = 4;

inline constexpr const char* kNotConfigured = "Kivandor Cloud device authentication is not configured";
inline constexpr const char* kInvalidBaseURL = "invalid Kivandor Cloud base URL";
inline constexpr const char* kRedirectChangedOrigin = "Kivandor Cloud redirect changed origin";
inline constexpr const char* kTooManyRedirects = "too many Kivandor Cloud redirects";
inline constexpr const char* kResponseTooLarge = "Kivandor Cloud response exceeds 1 MiB";

// An error reply of the cloud (status outside 200-299 with a JSON error
// body). Carried by the returned base::Error: find it with
// error.As<cloud::APIError>().
struct APIError {
  int StatusCode = 0;
  std::string Code;     // the reply's "code"
  std::string Message;  // the reply's "error"."message"

  // "Kivandor Cloud returned HTTP 404 (NOT_FOUND): missing"
  std::string Error() const;
};

class Client {
 public:
  // --- sales platforms and the order source
  base::Result<ListKivandorSalesPlatformsSuccess> ListSalesPlatforms(const base::Context& ctx) const;
  // mode: "off", "oms" or "direct".
  base::Result<UpdateOrderSourceModeSuccess> SaveOrderSourceMode(const base::Context& ctx, std::string_view mode) const;
  base::Result<UpdateOrderSourceModeSuccess> DisconnectSalesPlatformConnection(const base::Context& ctx) const;
  base::Result<SaveSalesPlatformConnectionSuccess> SaveSalesPlatformConnection(
      const base::Context& ctx, std::string_view slug, const std::map<std::string, std::string>& credentials) const;

  // --- marketplaces
  base::Result<ListKivandorMarketplacePlatformsSuccess> ListMarketplacePlatforms(const base::Context& ctx) const;
  base::Result<ListKivandorMarketplaceConnectionsSuccess> ListMarketplaceConnections(const base::Context& ctx) const;
  base::Result<SaveSalesPlatformConnectionSuccess> SaveMarketplaceConnection(
      const base::Context& ctx, std::string_view slug, const std::map<std::string, std::string>& credentials) const;
  base::Status DisconnectMarketplaceConnection(const base::Context& ctx, std::string_view connectionId) const;

  // --- packing staff
  base::Result<ListPackingStaffSuccess> ListPackingStaff(const base::Context& ctx) const;
  base::Result<PackingStaffSuccess> CreatePackingStaff(const base::Context& ctx, std::string_view name) const;
  base::Result<PackingStaffSuccess> GetPackingStaff(const base::Context& ctx, std::string_view id) const;
  base::Status DeletePackingStaff(const base::Context& ctx, std::string_view id) const;

  // --- orders
  base::Result<LookupOrderSuccess> LookupOrder(const base::Context& ctx, std::string_view identity) const;
  base::Result<UpdateOrderCommentsSuccess> UpdateOrderComments(const base::Context& ctx,
                                                               const UpdateOrderCommentsRequest& request) const;
  base::Result<UpdateOrderPackStateSuccess> UpdateOrderPackState(const base::Context& ctx,
                                                                 const UpdateOrderPackStateRequest& request) const;

  // --- proof videos
  base::Result<CreateProofVideosResponse> CreateProofVideos(const base::Context& ctx,
                                                            const CreateProofVideosRequest& request) const;
  base::Status MarkRecorded(const base::Context& ctx, std::string_view proofId, const RecordedMetadata& metadata) const;
  base::Result<UploadURLResponse> CreateUploadURL(const base::Context& ctx, std::string_view proofId) const;
  base::Status CompleteUpload(const base::Context& ctx, std::string_view proofId) const;
  // cameraRole may be empty (then no query is sent).
  base::Result<DownloadURLResponse> GetDownloadURL(const base::Context& ctx, std::string_view proofId,
                                                   std::string_view cameraRole) const;

  // The request core under the operations. path is an escaped path
  // (for GET possibly with a query); body is the JSON text of a POST. The
  // body of a 2xx reply goes to decode, whose failure becomes the format
  // error.
  using Decoder = std::function<base::Status(std::string_view body)>;
  base::Status exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                        const std::optional<std::string>& body, const Decoder& decode) const;

 private:
  friend base::Result<Client> NewClient(std::string_view, std::string_view, std::chrono::milliseconds);
  Client() = default;

  std::string origin_;  // "https://host:port": the paths replace any path of the base address
  std::string token_;
  std::chrono::milliseconds timeout_{0};
};

// A client for the base address with the token. timeout bounds each call
// (0: none).
base::Result<Client> NewClient(std::string_view baseURL, std::string_view token,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// A client with the device session's current access token (renewed first
// when it is about to expire; its error is returned unchanged) for the
// address in KIVANDOR_CLOUD_BASE_URL, or the built-in one.
base::Result<Client> NewDeviceClient(std::chrono::milliseconds timeout);

// The address NewDeviceClient uses.
std::string BaseURL();

}  // namespace cloud
