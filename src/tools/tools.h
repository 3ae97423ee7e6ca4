#pragma once

// The media-tools installer machinery: where the tools are taken from, the
// tools check and its installer, the tool-archive download with its digest
// check, the progress streams the installers and the update share, FFmpeg
// runs with progress and the probe of a video. Used by media, playback,
// printer and update as a library.

namespace tools {

// Registers the module's route (/api/config/lib-check).
void Init();

}  // namespace tools
