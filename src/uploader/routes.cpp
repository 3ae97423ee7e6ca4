// /api/upload and /api/get-md5.

#include "uploader/routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/api.h"
#include "base/digest.h"
#include "i18n/i18n.h"
#include "platform/paths.h"
#include "uploader/hooks.h"
#include "uploader/status_lines.h"
#include "uploader/uploader.h"

namespace uploader {

namespace {

// Any readable file could otherwise be sent to the cloud or fingerprinted,
// the secret store included.
constexpr const char* kOutsideFolders = "file is not inside the storage folder or the capture history";

// Each line is flushed at once, so the client sees every progress line as it is produced rather
// than when the reply ends.
void writeLine(net::ResponseWriter& w, const std::string& line) {
  w.Write(line + "\n");
  w.Flush();
}

}  // namespace

// An empty hook is skipped, so with neither installed no path is servable; the first folder that
// contains the path decides.
bool isServableFile(const std::string& path) {
  for (const auto& folder : {StorageFolderHook, CaptureHistoryHook}) {
    if (folder && platform::IsPathInside(path, folder())) return true;
  }
  return false;
}

void uploadHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string filePath = r.query("filePath");
  const std::string proofID = r.query("proofId");
  if (filePath.empty() || proofID.empty()) return api::Error(w, 400, "filePath and proofId are required");
  // Checked before stat, so a path outside the folders gets 403 whether or not it exists.
  if (!isServableFile(filePath)) return api::Error(w, 403, kOutsideFolders);
  struct stat info {};
  if (::stat(filePath.c_str(), &info) != 0) {
    return api::Error(w, 404, std::string("stat ") + filePath + ": " + std::strerror(errno));
  }

  // From here the reply is a stream of lines: an upload failure arrives as the last, error line
  // rather than as an HTTP error status.
  w.Header().Set("Content-Type", "application/x-ndjson");
  w.Header().Set("Cache-Control", "no-cache");
  auto result = UploadProofVideo(proofID, filePath, [&w](double percent) { writeLine(w, progressLine(percent)); });
  writeLine(w, result ? successLine(*result) : errorLine(result.error().message()));
}

void getMD5Handler(net::ResponseWriter& w, net::Request& r) {
  const std::string filePath = r.query("filePath");
  if (filePath.empty()) return api::Error(w, 400, i18n::T("", "PARAM_MISSING_FILEPATH").Message);
  if (!isServableFile(filePath)) return api::Error(w, 403, kOutsideFolders);
  // The file is opened only to tell a missing or unreadable file (404) from a hashing failure
  // (500), and is closed before hashing.
  if (std::FILE* probe = std::fopen(filePath.c_str(), "rb"); probe == nullptr) {
    return api::Error(w, 404, std::string("open ") + filePath + ": " + std::strerror(errno));
  } else {
    std::fclose(probe);
  }
  auto md5 = base::FileMD5Hex(filePath);
  if (!md5) return api::Error(w, 500, md5.error());
  api::Success(w, api::Json{{"md5", *md5}});
}

}  // namespace uploader
