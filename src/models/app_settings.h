/*
 * Declares the global settings record, kept as one JSON object under kAppSettingsKey, together
 * with jsonFields, which pairs every member with its JSON key. The tuple has one entry per member,
 * in the order the members are declared. Each key string is spelt exactly like its member. Only
 * the three suggested encoder entries pass kOmitEmpty; no other entry takes a flag.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "api/fields.h"

namespace models {

// The settings key under which AppSettings is stored as one JSON object.
inline constexpr const char* kAppSettingsKey = "app_settings";

// The global settings. The member initialisers are the built-in values: a
// stored object that lacks a key leaves that field at its built-in value, so
// the two switches that default to on stay on for settings written before
// they existed. The defaults that fill empty fields after loading belong to
// the configuration store, not to this record.
struct AppSettings {
  std::string webcamEngine;
  // Both limits are whole minutes, while preRecord, postRecord and stopPostRecord below are
  // seconds. Mixing the two is off by a factor of sixty: 5 minutes is 300 seconds.
  int64_t maxEventDuration = 0;  // minutes
  int64_t maxCameraUptime = 0;   // minutes
  std::string currentTab;
  std::string devicesListTab;
  std::string deviceModeView;
  int64_t maxColSpanView = 0;
  std::string saveMode;  // "cloud" or "local"
  bool getOrderInfo = true;
  bool autoMarkOrderPacked = false;
  bool enableItemChecking = false;
  // A NullableList, the same wrapper that Camera::rois and Location::cameraIds use for lists that
  // are null when never given.
  api::NullableList<std::string> itemMatchFields;
  std::string itemCheckErrorSound;
  std::string itemCheckSuccessSound;
  std::string alreadyPackagedSound;
  std::string cancelledOrderSound;
  std::string rerecordOrderSound;
  std::string version;
  bool deleteFileAfterUpload = true;
  double verticalSplitter = 0;
  double horizontalSplitter = 0;
  int64_t preRecord = 0;       // seconds
  int64_t postRecord = 0;      // seconds
  int64_t stopPostRecord = 0;  // seconds
  // This is the only member typed api::Int64 rather than int64_t. Changing its type also changes
  // the type that field() receives for it in jsonFields.
  api::Int64 organizationId = 0;
  // Local videos are kept for a number of days, but raw videos for a number of hours. A week is 7
  // here and 168 in rawVideoRetentionHours.
  int64_t localVideoRetentionDays = 0;
  int64_t rawVideoRetentionHours = 0;
  std::string defaultQRROI;
  bool isManualHW = false;
  std::string ffmpegBinary;
  std::string h264Encoder;
  std::string hwAccel;
  // The three suggested values sit beside ffmpegBinary, h264Encoder and hwAccel. They are the only
  // members whose jsonFields entries pass kOmitEmpty.
  std::string suggestedFFmpegBinary;
  std::string suggestedH264Encoder;
  std::string suggestedHWAccel;
  std::string language;
  bool saveQRDebugImage = false;

  // The tuple is constexpr and built only from key strings and member pointers. It refers to no
  // instance and can be formed at compile time.
  static constexpr auto jsonFields() {
    using api::field;
    using api::kOmitEmpty;
    using S = AppSettings;
    return std::tuple{field("webcamEngine", &S::webcamEngine),
                      field("maxEventDuration", &S::maxEventDuration),
                      field("maxCameraUptime", &S::maxCameraUptime),
                      field("currentTab", &S::currentTab),
                      field("devicesListTab", &S::devicesListTab),
                      field("deviceModeView", &S::deviceModeView),
                      field("maxColSpanView", &S::maxColSpanView),
                      field("saveMode", &S::saveMode),
                      field("getOrderInfo", &S::getOrderInfo),
                      field("autoMarkOrderPacked", &S::autoMarkOrderPacked),
                      field("enableItemChecking", &S::enableItemChecking),
                      field("itemMatchFields", &S::itemMatchFields),
                      field("itemCheckErrorSound", &S::itemCheckErrorSound),
                      field("itemCheckSuccessSound", &S::itemCheckSuccessSound),
                      field("alreadyPackagedSound", &S::alreadyPackagedSound),
                      field("cancelledOrderSound", &S::cancelledOrderSound),
                      field("rerecordOrderSound", &S::rerecordOrderSound),
                      field("version", &S::version),
                      field("deleteFileAfterUpload", &S::deleteFileAfterUpload),
                      field("verticalSplitter", &S::verticalSplitter),
                      field("horizontalSplitter", &S::horizontalSplitter),
                      field("preRecord", &S::preRecord),
                      field("postRecord", &S::postRecord),
                      field("stopPostRecord", &S::stopPostRecord),
                      field("organizationId", &S::organizationId),
                      field("localVideoRetentionDays", &S::localVideoRetentionDays),
                      field("rawVideoRetentionHours", &S::rawVideoRetentionHours),
                      field("defaultQRROI", &S::defaultQRROI),
                      field("isManualHW", &S::isManualHW),
                      field("ffmpegBinary", &S::ffmpegBinary),
                      field("h264Encoder", &S::h264Encoder),
                      field("hwAccel", &S::hwAccel),
                      field("suggestedFFmpegBinary", &S::suggestedFFmpegBinary, kOmitEmpty),
                      field("suggestedH264Encoder", &S::suggestedH264Encoder, kOmitEmpty),
                      field("suggestedHWAccel", &S::suggestedHWAccel, kOmitEmpty),
                      field("language", &S::language),
                      field("saveQRDebugImage", &S::saveQRDebugImage)};
  }
};

}  // namespace models
