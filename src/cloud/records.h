/*
 * Declares the plain structs for the cloud API's request bodies, the entity records it returns,
 * and the reply envelopes that wrap them. Each struct has a static constexpr jsonFields()
 * returning a tuple that pairs each JSON key with the member pointer it maps to, so a member
 * missing from that tuple has no JSON key here. Entities nest inside one another: an Order holds
 * package and item lists, a lookup reply holds an optional Order, and proof-video replies hold
 * ProofVideoRecord lists. The ItemsReply and DataReply templates give the common envelope of a
 * code text plus a data payload, and aliases name each operation's reply from them.
 */
#pragma once

// The records the cloud API sends and receives, in their JSON form. Lists
// the cloud may leave out are null until given; "text or null" members are
// optionals.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/fields.h"

namespace cloud {

using api::field;
using api::kOmitEmpty;
using api::NullableList;

// The camera role of one proof video: "main", "sub" or "single".
using CameraRole = std::string;
// CameraRole is plain std::string, so nothing in these types limits a role to these three
// constants; callers compare and assign against them.
inline constexpr const char* kRoleMain = "main";
inline constexpr const char* kRoleSub = "sub";
inline constexpr const char* kRoleSingle = "single";

// ---------------------------------------------------------------------------
// Requests.

struct CreatePackingStaffRequest {
  // Body for creating a packing staff member; the name is the only key sent.
  std::string name;
  static constexpr auto jsonFields() { return std::tuple{field("name", &CreatePackingStaffRequest::name)}; }
};

// One entry per camera in a proof-video creation request; the request carries one of these for
// each video to be made.
struct CreateProofVideoItem {
  CameraRole cameraRole;
  static constexpr auto jsonFields() { return std::tuple{field("cameraRole", &CreateProofVideoItem::cameraRole)}; }
};

struct CreateProofVideosRequest {
  std::string refCode;
  std::string videoType;   // "packing", "unboxing" or "other"
  std::string saveTarget;  // "local" or "cloud"
  // Of the five keys in this request, only packingStaffId is marked kOmitEmpty; the other four are
  // always listed for the encoder.
  std::string packingStaffId;
  std::vector<CreateProofVideoItem> videos;

  static constexpr auto jsonFields() {
    using R = CreateProofVideosRequest;
    return std::tuple{field("refCode", &R::refCode), field("videoType", &R::videoType),
                      field("saveTarget", &R::saveTarget), field("packingStaffId", &R::packingStaffId, kOmitEmpty),
                      field("videos", &R::videos)};
  }
};

struct DisconnectMarketplaceConnectionRequest {
  // Names the marketplace connection to disconnect by its connectionId; it is the only key.
  std::string connectionId;
  static constexpr auto jsonFields() {
    return std::tuple{field("connectionId", &DisconnectMarketplaceConnectionRequest::connectionId)};
  }
};

struct LookupOrderRequest {
  std::string identity;  // the scanned order code
  static constexpr auto jsonFields() { return std::tuple{field("identity", &LookupOrderRequest::identity)}; }
};

struct SaveSalesPlatformConnectionRequest {
  // Credentials go out as a JSON object of text keys to text values, with keys taken from the map
  // as they stand; std::map keeps them sorted by key.
  std::map<std::string, std::string> credentials;
  static constexpr auto jsonFields() {
    return std::tuple{field("credentials", &SaveSalesPlatformConnectionRequest::credentials)};
  }
};

struct UpdateOrderSourceModeRequest {
  // Asks the cloud to switch the order source mode; the reply echoes the mode back in
  // OrderSourceMode.
  std::string mode;
  static constexpr auto jsonFields() { return std::tuple{field("mode", &UpdateOrderSourceModeRequest::mode)}; }
};

struct UpdateOrderPackStateRequest {
  std::string identity;
  // packState is a bare integer with default 0; this file gives no meaning to its values, and the
  // reply echoes it back in OrderPackState.
  int64_t packState = 0;
  static constexpr auto jsonFields() {
    return std::tuple{field("identity", &UpdateOrderPackStateRequest::identity),
                      field("packState", &UpdateOrderPackStateRequest::packState)};
  }
};

struct UpdateOrderCommentsRequest {
  std::string identity;
  // identity is the only key here without kOmitEmpty; both comment keys carry it.
  std::string buyerComment;
  std::string sellerComment;
  static constexpr auto jsonFields() {
    using R = UpdateOrderCommentsRequest;
    return std::tuple{field("identity", &R::identity), field("buyerComment", &R::buyerComment, kOmitEmpty),
                      field("sellerComment", &R::sellerComment, kOmitEmpty)};
  }
};

struct RecordedMetadata {
  double duration = 0;  // seconds
  // duration and fileSize are listed without kOmitEmpty, while xxhash, videoCodec, sourceType,
  // width and height all carry it, so a zero width or height is flagged the same way as an empty
  // text.
  int64_t fileSize = 0;
  std::string xxhash;
  std::string videoCodec;
  std::string sourceType;
  int64_t width = 0;
  int64_t height = 0;

  static constexpr auto jsonFields() {
    using R = RecordedMetadata;
    return std::tuple{field("duration", &R::duration),          field("fileSize", &R::fileSize),
                      field("xxhash", &R::xxhash, kOmitEmpty),    field("videoCodec", &R::videoCodec, kOmitEmpty),
                      field("sourceType", &R::sourceType, kOmitEmpty), field("width", &R::width, kOmitEmpty),
                      field("height", &R::height, kOmitEmpty)};
  }
};

// ---------------------------------------------------------------------------
// Entities.

struct PackingStaff {
  // A packing staff record; deletedAt is an optional, so a null or absent value reads as
  // std::nullopt rather than an empty text.
  std::string id;
  std::string name;
  std::string createdAt;
  std::optional<std::string> deletedAt;

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &PackingStaff::id), field("name", &PackingStaff::name),
                      field("createdAt", &PackingStaff::createdAt), field("deletedAt", &PackingStaff::deletedAt)};
  }
};

struct KivandorSalesPlatform {
  std::string id;
  std::string slug;
  std::string name;
  std::string status;
  std::string authType;
  std::optional<std::string> primaryCountry;
  // countries is a NullableList, which per the header comment stays null until the cloud gives the
  // list.
  NullableList<std::string> countries;
  std::optional<std::string> websiteUrl;
  std::optional<std::string> docsUrl;
  std::optional<std::string> logoUrl;
  bool supportsPackStateUpdate = false;
  // validationConfig is kept as raw api::Json rather than a typed struct, so whatever shape the
  // cloud sends is held as is.
  api::Json validationConfig;

  static constexpr auto jsonFields() {
    using R = KivandorSalesPlatform;
    return std::tuple{field("id", &R::id),
                      field("slug", &R::slug),
                      field("name", &R::name),
                      field("status", &R::status),
                      field("authType", &R::authType),
                      field("primaryCountry", &R::primaryCountry),
                      field("countries", &R::countries),
                      field("websiteUrl", &R::websiteUrl),
                      field("docsUrl", &R::docsUrl),
                      field("logoUrl", &R::logoUrl),
                      field("supportsPackStateUpdate", &R::supportsPackStateUpdate),
                      field("validationConfig", &R::validationConfig)};
  }
};

struct KivandorSalesPlatformConnection {
  // One sales platform connection; the two lastValidated members are optionals that stay empty
  // until the cloud reports a validation.
  std::string connectionId;
  std::string platformSlug;
  std::string status;
  std::optional<std::string> lastValidatedAt;
  std::optional<std::string> lastValidationError;

  static constexpr auto jsonFields() {
    using R = KivandorSalesPlatformConnection;
    return std::tuple{field("connectionId", &R::connectionId), field("platformSlug", &R::platformSlug),
                      field("status", &R::status), field("lastValidatedAt", &R::lastValidatedAt),
                      field("lastValidationError", &R::lastValidationError)};
  }
};

struct KivandorMarketplacePlatform {
  std::string id;
  std::string slug;
  std::string name;
  std::string status;
  std::string authType;
  std::optional<std::string> websiteUrl;
  std::optional<std::string> docsUrl;
  std::optional<std::string> logoUrl;
  NullableList<std::string> regions;
  // metadata is raw api::Json, like validationConfig on the sales platform; regions follows the
  // same null-until-given rule as countries.
  api::Json metadata;

  static constexpr auto jsonFields() {
    using R = KivandorMarketplacePlatform;
    return std::tuple{field("id", &R::id),           field("slug", &R::slug),
                      field("name", &R::name),       field("status", &R::status),
                      field("authType", &R::authType), field("websiteUrl", &R::websiteUrl),
                      field("docsUrl", &R::docsUrl), field("logoUrl", &R::logoUrl),
                      field("regions", &R::regions), field("metadata", &R::metadata)};
  }
};

struct KivandorMarketplaceSellerConnection {
  // A seller's link to a marketplace; sellerDisplayName and region may be null, while platformSlug
  // and platformName are plain text.
  std::string connectionId;
  std::string platformSlug;
  std::string platformName;
  std::optional<std::string> sellerDisplayName;
  std::optional<std::string> region;
  std::string status;
  std::optional<std::string> lastValidatedAt;
  std::optional<std::string> lastValidationError;

  static constexpr auto jsonFields() {
    using R = KivandorMarketplaceSellerConnection;
    return std::tuple{field("connectionId", &R::connectionId),
                      field("platformSlug", &R::platformSlug),
                      field("platformName", &R::platformName),
                      field("sellerDisplayName", &R::sellerDisplayName),
                      field("region", &R::region),
                      field("status", &R::status),
                      field("lastValidatedAt", &R::lastValidatedAt),
                      field("lastValidationError", &R::lastValidationError)};
  }
};

struct ProofVideoRecord {
  std::string proofId;
  // parentProofId is optional; a record without one has none set, and packingStaffId is likewise
  // optional here though it is plain text in the creation request.
  std::optional<std::string> parentProofId;
  CameraRole cameraRole;
  std::string refCode;
  std::string videoType;
  std::string saveTarget;
  std::optional<std::string> packingStaffId;
  std::string fileName;
  std::string status;
  // isCloud defaults to false, so a reply that leaves the key out reads as not in the cloud.
  bool isCloud = false;

  static constexpr auto jsonFields() {
    using R = ProofVideoRecord;
    return std::tuple{field("proofId", &R::proofId),       field("parentProofId", &R::parentProofId),
                      field("cameraRole", &R::cameraRole), field("refCode", &R::refCode),
                      field("videoType", &R::videoType),   field("saveTarget", &R::saveTarget),
                      field("packingStaffId", &R::packingStaffId), field("fileName", &R::fileName),
                      field("status", &R::status),         field("isCloud", &R::isCloud)};
  }
};

// The cloud's order (not models' order record of the same name).
struct OrderPackage {
  // The package id is raw api::Json, like the order id, and, unlike the order id, carries
  // kOmitEmpty along with every other package key.
  api::Json id;
  std::string trackingNumber;
  std::string logisticsStatus;

  static constexpr auto jsonFields() {
    return std::tuple{field("id", &OrderPackage::id, kOmitEmpty),
                      field("trackingNumber", &OrderPackage::trackingNumber, kOmitEmpty),
                      field("logisticsStatus", &OrderPackage::logisticsStatus, kOmitEmpty)};
  }
};

struct OrderItem {
  // Every key of an item carries kOmitEmpty; prices and quantities are doubles, so a fractional
  // quantity such as 1.5 is kept rather than cut to 1.
  api::Json id;
  std::string imageUrl;
  std::string modelName;
  std::string itemName;
  double modelDiscountedPrice = 0;
  std::string modelSku;
  double modelQuantityPurchased = 0;
  std::string sku;
  std::string name;
  double quantity = 0;
  // Not every sales platform gives these; item checking can match scans
  // against them when it does.
  std::string barcode;
  // serial is matched in the same way as barcode and is also listed with kOmitEmpty.
  std::string serial;

  static constexpr auto jsonFields() {
    using R = OrderItem;
    return std::tuple{field("id", &R::id, kOmitEmpty),
                      field("imageUrl", &R::imageUrl, kOmitEmpty),
                      field("modelName", &R::modelName, kOmitEmpty),
                      field("itemName", &R::itemName, kOmitEmpty),
                      field("modelDiscountedPrice", &R::modelDiscountedPrice, kOmitEmpty),
                      field("modelSku", &R::modelSku, kOmitEmpty),
                      field("modelQuantityPurchased", &R::modelQuantityPurchased, kOmitEmpty),
                      field("sku", &R::sku, kOmitEmpty),
                      field("name", &R::name, kOmitEmpty),
                      field("quantity", &R::quantity, kOmitEmpty),
                      field("barcode", &R::barcode, kOmitEmpty),
                      field("serial", &R::serial, kOmitEmpty)};
  }
};

struct Order {
  // id is the only Order key listed without kOmitEmpty; the rest, including both nested lists,
  // carry it.
  api::Json id;  // a number or a text
  std::string orderSn;
  std::string orderUrl;
  std::string orderStatus;
  std::string orderStatusColor;
  std::string messageToSeller;
  std::string buyerComment;
  std::string sellerComment;
  // packageList and itemList are plain vectors rather than NullableList, so they start empty
  // rather than null.
  std::vector<OrderPackage> packageList;
  std::vector<OrderItem> itemList;

  static constexpr auto jsonFields() {
    using R = Order;
    return std::tuple{field("id", &R::id),
                      field("orderSn", &R::orderSn, kOmitEmpty),
                      field("orderUrl", &R::orderUrl, kOmitEmpty),
                      field("orderStatus", &R::orderStatus, kOmitEmpty),
                      field("orderStatusColor", &R::orderStatusColor, kOmitEmpty),
                      field("messageToSeller", &R::messageToSeller, kOmitEmpty),
                      field("buyerComment", &R::buyerComment, kOmitEmpty),
                      field("sellerComment", &R::sellerComment, kOmitEmpty),
                      field("packageList", &R::packageList, kOmitEmpty),
                      field("itemList", &R::itemList, kOmitEmpty)};
  }
};

// ---------------------------------------------------------------------------
// Replies: {"code", "data"}; a reply is taken when "code" is "SUCCESS" (and
// what each operation checks besides).

struct ListKivandorSalesPlatformsSuccess {
  struct Data {
    // Reply to listing sales platforms: items follows the null-until-given list rule,
    // currentConnection is std::nullopt when no connection is reported, and orderSourceMode is
    // plain text.
    NullableList<KivandorSalesPlatform> items;
    std::optional<KivandorSalesPlatformConnection> currentConnection;
    std::string orderSourceMode;
    static constexpr auto jsonFields() {
      return std::tuple{field("items", &Data::items), field("currentConnection", &Data::currentConnection),
                        field("orderSourceMode", &Data::orderSourceMode)};
    }
  };
  std::string code;
  Data data;
  static constexpr auto jsonFields() {
    using R = ListKivandorSalesPlatformsSuccess;
    return std::tuple{field("code", &R::code), field("data", &R::data)};
  }
};

// {"code", "data": {"items": [...]}} for the plain list replies.
template <class Item>
struct ItemsReply {
  struct Data {
    // Shared envelope for replies whose payload is only an items list; the three aliases below
    // instantiate it for marketplace platforms, marketplace connections and packing staff.
    NullableList<Item> items;
    static constexpr auto jsonFields() { return std::tuple{field("items", &Data::items)}; }
  };
  std::string code;
  Data data;
  static constexpr auto jsonFields() {
    return std::tuple{field("code", &ItemsReply::code), field("data", &ItemsReply::data)};
  }
};

using ListKivandorMarketplacePlatformsSuccess = ItemsReply<KivandorMarketplacePlatform>;
using ListKivandorMarketplaceConnectionsSuccess = ItemsReply<KivandorMarketplaceSellerConnection>;
using ListPackingStaffSuccess = ItemsReply<PackingStaff>;

// {"code", "data": <Payload>}.
template <class Payload>
struct DataReply {
  // Shared envelope for replies whose data is a single payload object; each alias below binds one
  // payload struct to it.
  std::string code;
  Payload data;
  static constexpr auto jsonFields() {
    return std::tuple{field("code", &DataReply::code), field("data", &DataReply::data)};
  }
};

using PackingStaffSuccess = DataReply<PackingStaff>;

struct OrderSourceMode {
  // Payload echoing the mode the cloud now holds after an update request.
  std::string mode;
  static constexpr auto jsonFields() { return std::tuple{field("mode", &OrderSourceMode::mode)}; }
};
using UpdateOrderSourceModeSuccess = DataReply<OrderSourceMode>;

struct SavedConnection {
  std::string connectionId;
  std::string status;
  // message is optional, so the saved-connection reply can carry a status with or without a
  // message text.
  std::optional<std::string> message;
  static constexpr auto jsonFields() {
    return std::tuple{field("connectionId", &SavedConnection::connectionId), field("status", &SavedConnection::status),
                      field("message", &SavedConnection::message)};
  }
};
using SaveSalesPlatformConnectionSuccess = DataReply<SavedConnection>;

struct OrderLookup {
  std::string status;
  // order is std::nullopt when the lookup reply carries no order object; isAlreadyPacked defaults
  // to false when the key is absent.
  std::optional<Order> order;
  bool isAlreadyPacked = false;
  static constexpr auto jsonFields() {
    return std::tuple{field("status", &OrderLookup::status), field("order", &OrderLookup::order),
                      field("isAlreadyPacked", &OrderLookup::isAlreadyPacked)};
  }
};
using LookupOrderSuccess = DataReply<OrderLookup>;

struct OrderComments {
  // Comments payload returned after an update; unlike the request, neither key here carries
  // kOmitEmpty.
  std::string buyerComment;
  std::string sellerComment;
  static constexpr auto jsonFields() {
    return std::tuple{field("buyerComment", &OrderComments::buyerComment),
                      field("sellerComment", &OrderComments::sellerComment)};
  }
};
using UpdateOrderCommentsSuccess = DataReply<OrderComments>;

struct OrderPackState {
  // Same integer packState as the request, echoed by the cloud.
  int64_t packState = 0;
  static constexpr auto jsonFields() { return std::tuple{field("packState", &OrderPackState::packState)}; }
};
using UpdateOrderPackStateSuccess = DataReply<OrderPackState>;

struct CreatedProofVideos {
  // mainProofId names one record, while videos holds the records the cloud created, each with its
  // own proofId and cameraRole.
  std::string mainProofId;
  std::string createdAt;
  NullableList<ProofVideoRecord> videos;
  static constexpr auto jsonFields() {
    return std::tuple{field("mainProofId", &CreatedProofVideos::mainProofId),
                      field("createdAt", &CreatedProofVideos::createdAt), field("videos", &CreatedProofVideos::videos)};
  }
};
using CreateProofVideosResponse = DataReply<CreatedProofVideos>;

struct UploadURL {
  std::string uploadUrl;
  // expiresInSeconds is a lifetime counted from when the reply arrives, so a value of 300 gives
  // five minutes to start using uploadUrl.
  int64_t expiresInSeconds = 0;
  static constexpr auto jsonFields() {
    return std::tuple{field("uploadUrl", &UploadURL::uploadUrl),
                      field("expiresInSeconds", &UploadURL::expiresInSeconds)};
  }
};
using UploadURLResponse = DataReply<UploadURL>;

struct DownloadURL {
  // The download reply repeats the ProofVideoRecord identity keys and the RecordedMetadata keys
  // alongside the url, with none of them marked kOmitEmpty here.
  std::string url;
  int64_t expiresInSeconds = 0;
  std::string fileName;
  std::string createdAt;  // RFC 3339
  std::string proofId;
  std::optional<std::string> parentProofId;
  CameraRole cameraRole;
  std::string status;
  bool isCloud = false;
  double duration = 0;
  int64_t fileSize = 0;
  std::string xxhash;
  std::string videoCodec;
  std::string sourceType;
  int64_t width = 0;
  int64_t height = 0;
  // subProofIds lists other proof ids linked to this one and, as a NullableList, stays null until
  // the cloud gives it.
  NullableList<std::string> subProofIds;

  static constexpr auto jsonFields() {
    using R = DownloadURL;
    return std::tuple{field("url", &R::url),
                      field("expiresInSeconds", &R::expiresInSeconds),
                      field("fileName", &R::fileName),
                      field("createdAt", &R::createdAt),
                      field("proofId", &R::proofId),
                      field("parentProofId", &R::parentProofId),
                      field("cameraRole", &R::cameraRole),
                      field("status", &R::status),
                      field("isCloud", &R::isCloud),
                      field("duration", &R::duration),
                      field("fileSize", &R::fileSize),
                      field("xxhash", &R::xxhash),
                      field("videoCodec", &R::videoCodec),
                      field("sourceType", &R::sourceType),
                      field("width", &R::width),
                      field("height", &R::height),
                      field("subProofIds", &R::subProofIds)};
  }
};
using DownloadURLResponse = DataReply<DownloadURL>;

}  // namespace cloud
