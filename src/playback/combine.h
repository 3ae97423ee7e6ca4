#pragma once

// /api/video/combine: one new video from a main and/or a sub video (the sub
// laid over a corner of the main) with text burnt in, made by one FFmpeg
// re-encoding to H.264 and AAC. The caller follows it as progress lines;
// one job runs at a time and a second caller joins it, whatever it asked for.
//
// Local sources must be files of the storage folder; the result goes beside
// the reference source (main, else sub), or for a remote source into the
// service's private combine folder. FFmpeg is ended when the caller and
// every joined caller have gone.

#include <string>
#include <string_view>

#include "net/http.h"
#include "tools/progress_hub.h"

namespace playback {

void combineVideoHandler(net::ResponseWriter& w, net::Request& r);

// The running combine job and its callers' lines: one job at a time.
tools::ProgressHub& combineHub();
// Whether a combine job runs (the self-update waits for its end).
bool CombineRunning();

// The output path for the reference source: <folder>/<stem>_combined<ext>
// beside a local source; for a remote one the address's last element in
// outputFolder ("combined_<unix time>" when that is no file name).
std::string combinedOutputPath(const std::string& reference, const std::string& outputFolder);

// The query value of a source: quotes and blanks trimmed; a local value with
// "%" unescaped when that gives a remote address.
std::string sourceParam(std::string_view value);

// Ends a running combine (the service is stopping).
void stopCombine();

}  // namespace playback
