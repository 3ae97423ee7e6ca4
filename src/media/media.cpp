/*
 * Wires the media module into the process. Init reads the stored configuration, installs the
 * uploader's storage-folder hook, registers the routes and starts the compression worker. It then
 * sweeps abandoned partial outputs on a background task. Stop only ends music.
 */
#include "media/media.h"

#include "api/route_table.h"
#include "app/log.h"
#include "app/task.h"
#include "media/compression.h"
#include "media/config_routes.h"
#include "media/record_routes.h"
#include "media/sound.h"
#include "media/storage.h"
#include "tools/update_archive.h"
#include "uploader/hooks.h"

namespace media {

// loadConfig runs first, so GetStoragePath already returns the stored folder by the time the hook
// and the handlers read it.
void Init() {
  (void)app::GetLogger("recorder");
  loadConfig();
  tools::cleanupStaleUpdateZip();
  uploader::StorageFolderHook = GetStoragePath;

  api::HandleRoutes({
      {"/api/record/list", api::anyMethod(), listRecordingsHandler},
      {"/api/record/delete", api::anyMethod(), deleteRecordingHandler},
      {"/api/video/compress", api::anyMethod(), manualCompressHandler},
      {"/api/video/clear-queue", api::anyMethod(), clearCompressQueueHandler},
      {"/api/video/upload", api::anyMethod(), uploadHandler},
      {"/api/video/delete", api::anyMethod(), deleteVideoHandler},
      {"/api/config/get", api::anyMethod(), getConfigHandler},
      {"/api/config/disk-usage", api::anyMethod(), getDiskUsageHandler},
      {"/api/config/folder-size", api::anyMethod(), getFolderSizeHandler},
      {"/api/config/set-path", api::anyMethod(), setPathHandler},
      {"/api/config/open-folder", api::anyMethod(), openFolderHandler},
      {"/api/audio/play", api::anyMethod(), playAudioHandler},
      {"/api/record/upload", api::anyMethod(), uploadRecordHandler},
  });

  startCompressionWorker();
  // What a killed run left half-written in the storage folder; outputs that
  // are being written (by another instance too) stay.
  app::Go([] {
    if (const int removed = RemoveAbandonedOutputs(); removed > 0) {
      app::GetLogger("recorder").Info().Int("count", removed).Msg(
          "[recorder] removed the partial outputs of an earlier run");
    }
  });
}

void Stop() { StopAllMusic(); }

}  // namespace media
