#pragma once

// The multipart forms of the watermark routes. Each request works in a
// private folder of its own, removed with everything in it when the request
// ends; uploaded files are written there as they arrive, plain values are
// kept in memory.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace printer {

// A whole form is refused beyond this (files included); its plain values
// together beyond kMaxFormValues.
inline constexpr size_t kMaxFormBytes = 256 * 1024 * 1024;
inline constexpr size_t kMaxFormValues = 50 * 1024 * 1024;

// A private folder under the temporary folder, removed when it goes.
class RequestFolder {
 public:
  static base::Result<std::unique_ptr<RequestFolder>> Make(const std::string& prefix = "kivandor-watermark-");
  ~RequestFolder();
  RequestFolder(const RequestFolder&) = delete;
  RequestFolder& operator=(const RequestFolder&) = delete;

  // The path of a file of that name in the folder.
  std::string File(const std::string& name) const;
  const std::string& Path() const { return path_; }

 private:
  explicit RequestFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct UploadedFile {
  std::string field;
  std::string fileName;  // as the client sent it
  std::string path;      // in the request's folder
};

struct UploadForm {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<UploadedFile> files;

  // Reads the request's multipart body; fails when it is not one, is
  // broken or too large.
  static base::Result<UploadForm> Read(net::Request& r, const RequestFolder& folder);

  // A text field: the query parameter of that name when the request has
  // one, else the form's first value of it ("" when neither).
  std::string Value(const net::Request& r, const std::string& name) const;
  // The first file of the field, or none.
  const UploadedFile* File(const std::string& field) const;
};

// The name an outside file name is kept under: its last element (after the
// last "/" or "\"), every character but letters, digits, ".", "-" and "_"
// made "_", at most 100 characters; `fallback` when nothing is left of it
// or it is "." or "..".
std::string safeFileName(const std::string& name, const std::string& fallback = "upload");

// Sends the file as the reply's body with the given content type and a
// Content-Disposition naming it for download.
void sendDownload(net::ResponseWriter& w, const std::string& path, const std::string& contentType,
                  const std::string& downloadName);

}  // namespace printer
