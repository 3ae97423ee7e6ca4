#include "media/media.h"

#include "api/api.h"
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

void Init() {
  (void)app::GetLogger("recorder");
  loadConfig();
  tools::cleanupStaleUpdateZip();
  uploader::StorageFolderHook = GetStoragePath;

  api::HandleFunc("api/record/list", listRecordingsHandler);
  api::HandleFunc("api/record/delete", deleteRecordingHandler);
  api::HandleFunc("api/video/compress", manualCompressHandler);
  api::HandleFunc("api/video/clear-queue", clearCompressQueueHandler);
  api::HandleFunc("api/video/upload", uploadHandler);
  api::HandleFunc("api/video/delete", deleteVideoHandler);
  api::HandleFunc("api/config/get", getConfigHandler);
  api::HandleFunc("api/config/disk-usage", getDiskUsageHandler);
  api::HandleFunc("api/config/folder-size", getFolderSizeHandler);
  api::HandleFunc("api/config/set-path", setPathHandler);
  api::HandleFunc("api/config/open-folder", openFolderHandler);
  api::HandleFunc("api/audio/play", playAudioHandler);
  api::HandleFunc("api/record/upload", uploadRecordHandler);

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
