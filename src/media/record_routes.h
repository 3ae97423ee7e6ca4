#pragma once

// The routes of the recording files in the storage folder: a client's
// recording stored and queued for compression, the day list, deleting one
// file, and uploading one file with its progress streamed.

#include <cstdint>
#include <string>

#include "api/fields.h"
#include "base/time.h"
#include "net/http.h"

namespace media {

// One recording of the day list.
struct FileItem {
  std::string name;
  std::string path;
  int64_t size = 0;
  base::Time modTime;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("name", &FileItem::name), api::field("path", &FileItem::path),
                      api::field("size", &FileItem::size), api::field("modTime", &FileItem::modTime)};
  }
};

// The largest body /api/record/upload takes.
inline constexpr uint64_t kRecordUploadLimit = uint64_t{2} * 1024 * 1024 * 1024;

void uploadRecordHandler(net::ResponseWriter& w, net::Request& r);
void listRecordingsHandler(net::ResponseWriter& w, net::Request& r);
void deleteVideoHandler(net::ResponseWriter& w, net::Request& r);
void deleteRecordingHandler(net::ResponseWriter& w, net::Request& r);
void uploadHandler(net::ResponseWriter& w, net::Request& r);

// Tests lower the upload limit; 0 restores kRecordUploadLimit.
void SetRecordUploadLimitForTest(uint64_t limit);

}  // namespace media
