#pragma once

// A multipart/form-data body read as a stream, part after part, each part's
// data piece by piece: a large file goes wherever the caller writes it and
// never sits in memory whole.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/header.h"
#include "net/http.h"

namespace net {

struct MultipartEntry {
  Header header;
  std::string name;      // the form field's name (Content-Disposition "name")
  std::string fileName;  // its "filename", as sent; empty for a plain value
  bool isFile() const { return !fileName.empty(); }
};

class MultipartReader {
 public:
  static constexpr size_t kMaxEntryHeaderBytes = 16 * 1024;

  // The boundary of a Content-Type such as
  // "multipart/form-data; boundary=xyz"; fails for any other type.
  static base::Result<std::string> Boundary(std::string_view contentType);

  // Reads from body, which must outlive the reader.
  MultipartReader(BodyReader& body, std::string_view boundary);

  // Moves on to the next part, skipping what is left of the current one;
  // none after the closing delimiter. Fails on a broken body (read error,
  // missing delimiter, part header over kMaxEntryHeaderBytes).
  base::Result<std::optional<MultipartEntry>> NextEntry();

  // Up to size bytes of the current part's data; 0 at its end.
  base::Result<size_t> Read(char* buf, size_t size);

 private:
  base::Status scanData();
  base::Status readMore();
  base::Status ensure(size_t bytes);
  base::Result<std::string> headerLine(size_t& headerBytes);
  void compact();

  BodyReader& body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::string buf_;
  size_t pos_ = 0;       // next unread byte of buf_
  size_t dataEnd_ = 0;   // end of the part data known so far
  bool atDelimiter_ = false;  // the delimiter begins at dataEnd_
  bool inEntry_ = true;   // the preamble is read as a part nobody asked for
  bool finished_ = false;
};

}  // namespace net
