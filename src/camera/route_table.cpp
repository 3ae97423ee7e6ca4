#include "camera/route_table.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "app/app.h"
#include "camera/routes.h"
#include "camera/sound_routes.h"
#include "camera/staff_routes.h"
#include "net/router.h"
#include "orchestrator/item_check_routes.h"
#include "playback/video_playback.h"
#include "video/routes.h"
#include "web/web.h"

namespace camera {

namespace {

// The reply of a route to a method it does not serve: 405 with the route's
// own code and wording (they differ from route to route).
struct MethodRule {
  std::vector<std::string_view> allowed;  // empty: every method is served
  std::string_view code;
  std::string_view message;  // empty: the reply's message is null
};

MethodRule anyMethod() { return {}; }
MethodRule only(std::initializer_list<std::string_view> methods, std::string_view code, std::string_view message) {
  return {methods, code, message};
}

// The platform, order-source and comment routes: 405 "METHOD_NOT_ALLOWED"
// with a null message.
MethodRule platformMethod(std::string_view method) { return {{method}, "METHOD_NOT_ALLOWED", ""}; }

struct Route {
  std::string_view path;  // without the leading "/"
  net::Handler handler;
  MethodRule methods;
  net::RouteOptions options = {};
};

net::Handler withMethodRule(net::Handler handler, MethodRule rule) {
  if (rule.allowed.empty()) return handler;
  return [handler = std::move(handler), rule = std::move(rule)](net::ResponseWriter& w, net::Request& r) {
    if (std::find(rule.allowed.begin(), rule.allowed.end(), r.method) == rule.allowed.end()) {
      api::ErrorWithData(w, 405, rule.code, nullptr,
                         rule.message.empty() ? std::nullopt : std::optional<std::string>(rule.message));
      return;
    }
    handler(w, r);
  };
}

// The module's part of the local API, in the order of registration. Routes
// of the recording, video, station, staff and sound features take their
// places in this one table as they are built.
std::vector<Route> routeTable() {
  return {
      {"api/camera/list", listCamerasHandler, anyMethod()},
      {"api/camera/save", saveCameraHandler, anyMethod()},
      {"api/camera/bulk-save", bulkSaveCameraHandler, only({"POST"}, "ERROR", "Only POST method is supported")},
      {"api/camera/delete", deleteCameraHandler, anyMethod()},
      {"api/camera/list-webcams", listWebcamsAPIHandler, anyMethod()},
      {"api/camera/health", cameraHealthHandler, anyMethod()},
      {"api/camera/thumbnail", cameraThumbnailHandler, anyMethod()},
      {"api/camera/gop", cameraGOPHandler, anyMethod()},
      // The accents of this text are combining marks, as the interface expects.
      {"api/camera/audio-probe", cameraAudioProbeHandler,
       only({"POST"}, "METHOD_NOT_ALLOWED",
            "API na\u0300y chi\u0309 ho\u0302\u0303 tro\u031b\u0323 POST. Vui lo\u0300ng gu\u031b\u0309i JSON "
            "payload {'ids': [...]} ke\u0302\u0309 ca\u0309 khi ma\u0309ng IDs ro\u0302\u0303ng")},
      {"api/camera/qr-resolutions", listQRResolutionOptionsHandler, anyMethod()},
      {"api/location/list", listLocationsHandler, anyMethod()},
      {"api/location/save", saveLocationHandler, anyMethod()},
      {"api/location/order", reorderLocationsHandler, only({"PUT"}, "ERROR", "only PUT method is supported")},
      {"api/location/delete", deleteLocationHandler, anyMethod()},
      {"api/packing-staff/list", listPackingStaffHandler, anyMethod()},
      {"api/packing-staff/create", createPackingStaffHandler,
       only({"POST"}, "ERROR", "only POST method is supported")},
      {"api/packing-staff/delete", deletePackingStaffHandler,
       only({"POST", "DELETE"}, "ERROR", "only POST or DELETE method is supported")},
      {"api/camera/start", video::startCameraHandler, only({"POST"}, "ERROR", "Only POST method is supported")},
      {"api/camera/stop", video::stopCameraHandler, only({"POST"}, "ERROR", "Only POST method is supported")},
      {"api/camera/list-active", video::listActiveRecordersHandler, anyMethod()},
      {"api/location/event/list-active", video::listActiveEventsHandler, anyMethod()},
      {"api/record/start", video::recordStartHandler, only({"POST"}, "ERROR", "Only POST method is supported")},
      {"api/record/stop", video::recordStopHandler, anyMethod()},
      // POST writes, any other method reads.
      {"api/config/settings", configSettingsHandler, anyMethod()},
      {"api/marketplace-platforms", listMarketplacePlatformsHandler, platformMethod("GET")},
      {"api/marketplace-platforms/connections", listMarketplaceConnectionsHandler, platformMethod("GET")},
      {"api/marketplace-platforms/connection", saveMarketplaceConnectionHandler, platformMethod("POST")},
      {"api/marketplace-platforms/disconnect", disconnectMarketplaceConnectionHandler, platformMethod("POST")},
      {"api/sales-platforms", listSalesPlatformsHandler, platformMethod("GET")},
      {"api/sales-platforms/connection", saveSalesPlatformConnectionHandler, platformMethod("POST")},
      {"api/sales-platforms/order-source", saveOrderSourceModeHandler, platformMethod("POST")},
      {"api/sales-platforms/disconnect", disconnectSalesPlatformConnectionHandler, platformMethod("POST")},
      {"api/orders/comment-fields", updateOrderCommentsHandler, platformMethod("POST")},
      {"api/system/hardware", systemHardwareHandler, anyMethod()},
      {"api/system/gpu", gpuInfoHandler, anyMethod()},
      {"api/system/gpu/probe", gpuProbeHandler, only({"POST"}, "METHOD_NOT_ALLOWED", "use POST")},
      {"api/system/log", systemLogHandler, anyMethod()},
      {"api/location/active", activeLocationHandler, only({"POST"}, "ERROR", "Only POST method is supported")},
      {"api/location/inactive", inactiveLocationHandler, only({"POST"}, "ERROR", "Only POST method is supported")},
      {"api/location/item-check/reset", orchestrator::resetItemCheckingHandler, anyMethod()},
      {"api/location/item-check/skip", orchestrator::skipItemCheckingHandler, anyMethod()},
      {"api/location/item-check/manual-update", orchestrator::manualUpdateItemQtyHandler, anyMethod()},
      {"api/video/job", video::videoJobHandler, anyMethod()},
      {"api/video/transfer-cloud", video::transferToCloudHandler, only({"POST"}, "ERROR", "Only POST method is supported")},
      {"api/video/transcode", video::videoTranscodeHandler, only({"POST"}, "ERROR", "Only POST method is supported")},
      {"api/video/transcode/cancel", video::videoCancelHandler,
       only({"POST"}, "ERROR", "Only POST method is supported")},
      {"api/video/transcode/remove", video::videoRemoveHandler,
       only({"POST"}, "ERROR", "Only POST method is supported")},
      {"api/video/edit", video::videoEditHandler, only({"POST"}, "ERROR", "Only POST method is supported")},
      {"api/video/edit/cancel", video::videoCancelHandler, only({"POST"}, "ERROR", "Only POST method is supported")},
      {"api/video/transcode/list", video::listTranscodeJobsHandler, anyMethod()},
      {"api/video/transcode/status", video::getTranscodeJobStatusHandler, anyMethod()},
      {"api/video/urls", video::getVideoURLsHandler, only({"POST"}, "ERROR", "Only POST method is supported")},
      {"api/video/playback", playback::PlaybackHandler, anyMethod()},
      {"api/sound/list", listSoundsHandler, anyMethod()},
      {"api/sound/save", saveSoundHandler, only({"POST"}, "ERROR", "Chỉ hỗ trợ POST")},
      {"api/sound/delete-custom", deleteCustomSoundHandler, anyMethod()},
      {"api/sound/devices", listAudioDevicesHandler, anyMethod()},
      {"api/sound/notify", soundNotifyHandler, only({"POST"}, "ERROR", "Chỉ hỗ trợ POST")},
      // The intercom's body is live speech: it may pause, so it is exempt from the
      // minimum body rate.
      {"api/sound/intercom", intercomHandler, only({"POST"}, "ERROR", "Chỉ hỗ trợ POST"), {.liveBody = true}},
      {"api/sound/play-url", playMusicUrlHandler, only({"POST"}, "ERROR", "Chỉ hỗ trợ POST")},
      {"api/sound/stop", stopMusicHandler, anyMethod()},
  };
}

// A file tree under a path prefix, answered from the folder with the prefix
// taken off the path.
void handleFileTree(const std::string& prefix, std::function<std::string()> folder) {
  api::HandleFunc(prefix.substr(1), net::StripPrefix(prefix, web::FolderServer(std::move(folder))));
}

}  // namespace

void registerHandlers() {
  for (Route& route : routeTable()) {
    api::HandleFunc(route.path, withMethodRule(std::move(route.handler), std::move(route.methods)), route.options);
  }

  // The static trees come after the routes. "assets" and "html" are named
  // relatively, so they follow the working folder (the installation folder);
  // the custom sound folder is fixed now and only its content is read later.
  handleFileTree("/assets/", [] { return std::string("assets"); });
  handleFileTree("/api/custom-sound/", [folder = app::CustomAssetsDir()] { return folder; });
  handleFileTree("/html/", [] { return std::string("html"); });
}

std::string translatedText(std::string_view language, std::string_view code, const i18n::Params& params,
                           bool withSuggestion) {
  const i18n::Translation text = i18n::T(language, code, params);
  if (!withSuggestion || text.Suggestion.empty()) return text.Message;
  // The separator is the same in every language.
  return text.Message + " Gợi ý: " + text.Suggestion;
}

void ResponseJSONError(net::ResponseWriter& w, const net::Request* r, std::string_view code,
                       const i18n::Params& params) {
  // Only "lang" counts here, never Accept-Language.
  std::string language = r != nullptr ? r->query("lang") : "";
  if (language.empty()) language = i18n::GetDefaultLanguage();
  api::ErrorWithData(w, 400, code, nullptr, translatedText(language, code, params, true));
}

}  // namespace camera
