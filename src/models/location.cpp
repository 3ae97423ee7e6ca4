/*
 * Empties Location's two reply-only members, previews and runtimeActiveModes.
 */
#include "models/location.h"

namespace models {

void ClearReplyOnlyFields(Location& location) {
  location.previews.clear();
  location.runtimeActiveModes.clear();
}

}  // namespace models
