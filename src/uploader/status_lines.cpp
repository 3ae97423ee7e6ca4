/*
 * Builds NDJSON status lines by formatting. The message and the proof ID are quoted, but the
 * success result is inserted as it is and so must already be JSON, as resultText's output is.
 */
#include "uploader/status_lines.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace uploader {

std::string progressLine(double percent) {
  return fmt::format(R"({{"status":"uploading","progress":{:.2f}}})", percent);
}

std::string errorLine(std::string_view message) {
  return fmt::format(R"({{"status":"error","message":{}}})", base::Quote(message));
}

std::string successLine(std::string_view result) {
  return fmt::format(R"({{"status":"success","response":{}}})", result);
}

std::string resultText(std::string_view proofID) {
  return fmt::format(R"({{"code":"SUCCESS","data":{{"proofId":{}}}}})", base::Quote(proofID));
}

}  // namespace uploader
