#include "camera/route_table.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/route_table.h"
#include "app/app.h"
#include "camera/routes.h"
#include "camera/sound_routes.h"
#include "camera/staff_routes.h"
#include "net/router.h"
#include "web/web.h"

namespace camera {

namespace {

using api::anyMethod;
using api::only;

// The platform, order-source and comment routes: 405 "METHOD_NOT_ALLOWED"
// with a null message.
api::MethodRule platformMethod(std::string_view method) { return {{method}, "METHOD_NOT_ALLOWED", ""}; }

// The module's part of the local API: cameras, stations, staff, settings,
// platforms, system information and sounds. The recording, video, item-check
// and playback routes are registered by their own modules.
std::vector<api::Route> routeTable() {
  return {
      {"/api/camera/list", anyMethod(), listCamerasHandler},
      {"/api/camera/save", anyMethod(), saveCameraHandler},
      {"/api/camera/bulk-save", only({"POST"}, "ERROR", "Only POST method is supported"), bulkSaveCameraHandler},
      {"/api/camera/delete", anyMethod(), deleteCameraHandler},
      {"/api/camera/list-webcams", anyMethod(), listWebcamsAPIHandler},
      {"/api/camera/health", anyMethod(), cameraHealthHandler},
      {"/api/camera/thumbnail", anyMethod(), cameraThumbnailHandler},
      {"/api/camera/gop", anyMethod(), cameraGOPHandler},
      // The accents of this text are combining marks, as the interface expects.
      {"/api/camera/audio-probe",
       only({"POST"}, "METHOD_NOT_ALLOWED",
            "API na\u0300y chi\u0309 ho\u0302\u0303 tro\u031b\u0323 POST. Vui lo\u0300ng gu\u031b\u0309i JSON "
            "payload {'ids': [...]} ke\u0302\u0309 ca\u0309 khi ma\u0309ng IDs ro\u0302\u0303ng"),
       cameraAudioProbeHandler},
      {"/api/camera/qr-resolutions", anyMethod(), listQRResolutionOptionsHandler},
      {"/api/location/list", anyMethod(), listLocationsHandler},
      {"/api/location/save", anyMethod(), saveLocationHandler},
      {"/api/location/order", only({"PUT"}, "ERROR", "only PUT method is supported"), reorderLocationsHandler},
      {"/api/location/delete", anyMethod(), deleteLocationHandler},
      {"/api/packing-staff/list", anyMethod(), listPackingStaffHandler},
      {"/api/packing-staff/create", only({"POST"}, "ERROR", "only POST method is supported"),
       createPackingStaffHandler},
      {"/api/packing-staff/delete", only({"POST", "DELETE"}, "ERROR", "only POST or DELETE method is supported"),
       deletePackingStaffHandler},
      // POST writes, any other method reads.
      {"/api/config/settings", anyMethod(), configSettingsHandler},
      {"/api/marketplace-platforms", platformMethod("GET"), listMarketplacePlatformsHandler},
      {"/api/marketplace-platforms/connections", platformMethod("GET"), listMarketplaceConnectionsHandler},
      {"/api/marketplace-platforms/connection", platformMethod("POST"), saveMarketplaceConnectionHandler},
      {"/api/marketplace-platforms/disconnect", platformMethod("POST"), disconnectMarketplaceConnectionHandler},
      {"/api/sales-platforms", platformMethod("GET"), listSalesPlatformsHandler},
      {"/api/sales-platforms/connection", platformMethod("POST"), saveSalesPlatformConnectionHandler},
      {"/api/sales-platforms/order-source", platformMethod("POST"), saveOrderSourceModeHandler},
      {"/api/sales-platforms/disconnect", platformMethod("POST"), disconnectSalesPlatformConnectionHandler},
      {"/api/orders/comment-fields", platformMethod("POST"), updateOrderCommentsHandler},
      {"/api/system/hardware", anyMethod(), systemHardwareHandler},
      {"/api/system/gpu", anyMethod(), gpuInfoHandler},
      {"/api/system/gpu/probe", only({"POST"}, "METHOD_NOT_ALLOWED", "use POST"), gpuProbeHandler},
      {"/api/system/log", anyMethod(), systemLogHandler},
      {"/api/location/active", only({"POST"}, "ERROR", "Only POST method is supported"), activeLocationHandler},
      {"/api/location/inactive", only({"POST"}, "ERROR", "Only POST method is supported"), inactiveLocationHandler},
      {"/api/sound/list", anyMethod(), listSoundsHandler},
      {"/api/sound/save", only({"POST"}, "ERROR", "Chỉ hỗ trợ POST"), saveSoundHandler},
      {"/api/sound/delete-custom", anyMethod(), deleteCustomSoundHandler},
      {"/api/sound/devices", anyMethod(), listAudioDevicesHandler},
      {"/api/sound/notify", only({"POST"}, "ERROR", "Chỉ hỗ trợ POST"), soundNotifyHandler},
      // The intercom's body is live speech: it may pause, so it is exempt from
      // the minimum body rate.
      {"/api/sound/intercom", only({"POST"}, "ERROR", "Chỉ hỗ trợ POST"), intercomHandler, {.liveBody = true}},
      {"/api/sound/play-url", only({"POST"}, "ERROR", "Chỉ hỗ trợ POST"), playMusicUrlHandler},
      {"/api/sound/stop", anyMethod(), stopMusicHandler},
  };
}

// A file tree under a path prefix, answered from the folder with the prefix
// taken off the path.
void handleFileTree(const std::string &prefix, std::function<std::string()> folder) {
  api::HandleFunc(prefix.substr(1), net::StripPrefix(prefix, web::FolderServer(std::move(folder))));
}

}  // namespace

void registerHandlers() {
  api::HandleRoutes(routeTable());

  // The static trees come after the routes. "assets" and "html" are named
  // relatively, so they follow the working folder (the installation folder);
  // the custom sound folder is fixed now and only its content is read later.
  handleFileTree("/assets/", [] { return std::string("assets"); });
  handleFileTree("/api/custom-sound/", [folder = app::CustomAssetsDir()] { return folder; });
  handleFileTree("/html/", [] { return std::string("html"); });
}

std::string translatedText(std::string_view language, std::string_view code, const i18n::Params &params,
                           bool withSuggestion) {
  const i18n::Translation text = i18n::T(language, code, params);
  if (!withSuggestion || text.Suggestion.empty()) return text.Message;
  // The separator is the same in every language.
  return text.Message + " Gợi ý: " + text.Suggestion;
}

void ResponseJSONError(net::ResponseWriter &w, const net::Request *r, std::string_view code,
                       const i18n::Params &params) {
  // Only "lang" counts here, never Accept-Language.
  std::string language = r != nullptr ? r->query("lang") : "";
  if (language.empty()) language = i18n::GetDefaultLanguage();
  api::ErrorWithData(w, 400, code, nullptr, translatedText(language, code, params, true));
}

}  // namespace camera
