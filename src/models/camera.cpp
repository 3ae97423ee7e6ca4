/*
 * Resets Camera's five reply-only members: three strings, inUse to false and usedInLocations
 * emptied.
 */
#include "models/camera.h"

namespace models {

void ClearReplyOnlyFields(Camera& camera) {
  camera.thumbnailUrl.clear();
  camera.webrtcUrl.clear();
  camera.webrtcMainUrl.clear();
  camera.inUse = false;
  camera.usedInLocations.clear();
}

}  // namespace models
