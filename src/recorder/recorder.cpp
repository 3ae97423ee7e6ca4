/*
 * Starts the recorder module by loading its configuration and then registering its API routes;
 * stopping ends music that is still playing.
 */
#include "recorder/recorder.h"

#include "api/api.h"
#include "app/log.h"
#include "recorder/config_routes.h"
#include "recorder/lib_check.h"
#include "recorder/sound.h"
#include "recorder/storage.h"

namespace recorder {

void Init() {
  (void)app::GetLogger("recorder");
  loadConfig();

  api::HandleFunc("api/config/lib-check", checkFFmpegHandler);
  api::HandleFunc("api/config/get", getConfigHandler);
  api::HandleFunc("api/config/disk-usage", getDiskUsageHandler);
  api::HandleFunc("api/config/folder-size", getFolderSizeHandler);
  api::HandleFunc("api/config/set-path", setPathHandler);
  api::HandleFunc("api/config/open-folder", openFolderHandler);
  api::HandleFunc("api/audio/play", playAudioHandler);
}

void Stop() { StopAllMusic(); }

}  // namespace recorder
