#pragma once

// How a station's cameras are shown in the station replies: one preview per
// camera with its live-view and thumbnail addresses.

#include <map>
#include <string>
#include <vector>

#include "models/location.h"
#include "store/store.h"

namespace camera {

// What a preview shows of a camera, copied under the store lock.
struct PreviewFacts {
  std::string type;
  std::string scanMode;
};
using PreviewFactsByID = std::map<std::string, PreviewFacts>;

// The facts of every stored camera that one of the stations names. The
// caller holds the store lock.
PreviewFactsByID previewFactsFor(const store::Config& config, const std::vector<models::Location>& stations);

// Fills previews: one entry per camera id of the station, in its order. A
// camera the facts do not know has an empty type and scan mode and no
// main-stream view.
void populateLocationPreviews(models::Location& station, const PreviewFactsByID& cameras);

}  // namespace camera
