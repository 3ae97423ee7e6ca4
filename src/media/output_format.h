#pragma once

// FFmpeg's outputs are written under their partial name (base/partial_file.h)
// and renamed when FFmpeg has ended well. FFmpeg picks the container from the
// output's extension, which the partial name lacks, so it is named with
// "-f".

#include <string>
#include <string_view>
#include <vector>

namespace media {

// The container FFmpeg writes for the extension of a file name, any letter
// case ("mp4" for ".mp4", "matroska" for ".mkv", "wav" for ".wav"); "" for
// an extension it is not known for.
std::string containerFormat(std::string_view fileName);

// The arguments that end an FFmpeg command writing the file meant for
// finalPath into writtenPath: "-f", the container of finalPath, writtenPath
// (without "-f" when the container is unknown: FFmpeg then refuses).
std::vector<std::string> outputArgs(const std::string& finalPath, const std::string& writtenPath);

}  // namespace media
