#pragma once

// Inside the module: the status lines of an upload (no line end) and the
// result text of a successful one.

#include <string>
#include <string_view>

namespace uploader {

inline constexpr const char* kStartLine = R"({"status":"uploading","progress":0})";
std::string progressLine(double percent);
// message is quoted as it is given.
std::string errorLine(std::string_view message);
std::string successLine(std::string_view result);
std::string resultText(std::string_view proofID);

}  // namespace uploader
