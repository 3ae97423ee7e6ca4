/*
 * Reads a multipart body part by part from a BodyReader, keeping the unread bytes in one buffer.
 * NextEntry skips whatever is left of the current part, steps over the delimiter and parses the
 * part's header lines. Read then hands out that part's bytes up to the next delimiter. pos_ marks
 * the next unread byte and dataEnd_ the end of the bytes known to belong to the part, so Read
 * never passes a delimiter; compact drops consumed bytes before each read and shifts both marks.
 */
#include "net/multipart.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/strings.h"

namespace net {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxBoundary = 70;

// "form-data; name=\"a\"; filename=\"b c\"" -> the value before the first
// ";" (lower case) and the parameters by lower-case name. Quoted values
// may hold ";" and backslash escapes.
std::pair<std::string, std::map<std::string, std::string>> parseParams(std::string_view text) {
  std::map<std::string, std::string> params;
  size_t i = text.find(';');
  std::string value = base::ToLower(base::TrimSpace(text.substr(0, i)));
  while (i != std::string_view::npos && i < text.size()) {
    ++i;  // past ';'
    const size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) break;
    const std::string key = base::ToLower(base::TrimSpace(text.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    std::string param;
    if (j < text.size() && text[j] == '"') {
      for (++j; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size()) ++j;
        param += text[j];
      }
      // Anything between the closing quote and the next ';' is ignored; an unclosed quote runs to
      // the end and ends the loop.
      i = text.find(';', j);
    } else {
      i = text.find(';', j);
      param = std::string(base::TrimSpace(text.substr(j, i == std::string_view::npos ? i : i - j)));
    }
    // The first occurrence of a parameter wins; later duplicates and parameters with no name are
    // dropped.
    if (!key.empty() && !params.contains(key)) params[key] = std::move(param);
  }
  return {std::move(value), std::move(params)};
}

}  // namespace

base::Result<std::string> MultipartReader::Boundary(std::string_view contentType) {
  auto [type, params] = parseParams(contentType);
  // Any multipart subtype passes here, not only form-data.
  if (!type.starts_with("multipart/")) return base::Fail("request Content-Type isn't multipart/form-data");
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty() || it->second.size() > kMaxBoundary) {
    return base::Fail("no multipart boundary param in Content-Type");
  }
  return it->second;
}

MultipartReader::MultipartReader(BodyReader& body, std::string_view boundary)
    : body_(body), delimiter_("\r\n--" + std::string(boundary)), buf_("\r\n") {}

base::Status MultipartReader::readMore() {
  compact();
  const size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  auto n = body_.Read(buf_.data() + old, kReadChunk);
  // The buffer is cut back to what was read before the error check, so a failed read leaves no
  // filler bytes behind.
  buf_.resize(old + (n ? *n : 0));
  if (!n) return std::unexpected(n.error());
  // Reads happen only while a delimiter or header is still expected, so a body ending here is an
  // error.
  if (*n == 0) return base::Fail("multipart: unexpected end of body");
  return {};
}

void MultipartReader::compact() {
  if (pos_ == 0) return;
  buf_.erase(0, pos_);
  // After NextEntry, pos_ lies beyond the delimiter and thus past dataEnd_, so dataEnd_ is clamped
  // to 0 instead of wrapping.
  dataEnd_ -= std::min(dataEnd_, pos_);
  pos_ = 0;
}

base::Status MultipartReader::ensure(size_t bytes) {
  while (buf_.size() - pos_ < bytes) {
    if (auto more = readMore(); !more) return more;
  }
  return {};
}

// Moves dataEnd_ to the start of the delimiter, or as far as no delimiter
// can begin yet, reading more of the body when it cannot move at all.
base::Status MultipartReader::scanData() {
  for (;;) {
    const size_t at = buf_.find(delimiter_, dataEnd_);
    if (at != std::string::npos) {
      dataEnd_ = at;
      atDelimiter_ = true;
      return {};
    }
    // The last delimiter-size-minus-one bytes may be the start of a delimiter split across reads,
    // so they stay unclaimed; with the 7-byte delimiter "\r\n--abc" and 100 buffered bytes, data
    // may reach byte 94.
    const size_t keep = delimiter_.size() - 1;
    const size_t safe = buf_.size() > keep ? buf_.size() - keep : 0;
    if (safe > dataEnd_) {
      dataEnd_ = safe;
      return {};
    }
    if (auto more = readMore(); !more) return more;
  }
}

base::Result<size_t> MultipartReader::Read(char* buf, size_t size) {
  if (!inEntry_) return size_t{0};
  while (pos_ == dataEnd_) {
    if (atDelimiter_) {
      inEntry_ = false;
      return size_t{0};
    }
    if (auto scanned = scanData(); !scanned) return std::unexpected(scanned.error());
  }
  const size_t n = std::min(size, dataEnd_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Result<std::string> MultipartReader::headerLine(size_t& headerBytes) {
  for (;;) {
    const size_t end = buf_.find("\r\n", pos_);
    if (end != std::string::npos) {
      // The limit counts the rest of the delimiter line and every header line of one part
      // together, CRLFs included.
      headerBytes += end - pos_ + 2;
      if (headerBytes > kMaxEntryHeaderBytes) break;
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = end + 2;
      return line;
    }
    // A line with no CRLF yet is refused as soon as it alone would pass the limit, before more is
    // read.
    if (headerBytes + (buf_.size() - pos_) > kMaxEntryHeaderBytes) break;
    if (auto more = readMore(); !more) return std::unexpected(more.error());
  }
  return base::Fail("multipart: part header too large");
}

base::Result<std::optional<MultipartEntry>> MultipartReader::NextEntry() {
  if (finished_) return std::nullopt;
  char skipped[4096];
  for (;;) {
    auto n = Read(skipped, sizeof skipped);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
  }
  // Draining stopped at a delimiter, so dataEnd_ is its start and skipping delimiter_ lands right
  // after the boundary.
  pos_ = dataEnd_ + delimiter_.size();
  atDelimiter_ = false;
  if (auto ok = ensure(2); !ok) return std::unexpected(ok.error());
  // "--" right after the boundary marks the closing delimiter; later calls return no entry.
  if (buf_.compare(pos_, 2, "--") == 0) {
    finished_ = true;
    return std::nullopt;
  }
  // The rest of the delimiter line: blanks, then CRLF.
  size_t headerBytes = 0;
  auto rest = headerLine(headerBytes);
  if (!rest) return std::unexpected(rest.error());
  if (!base::TrimSpace(*rest).empty()) return base::Fail("multipart: malformed delimiter line");

  MultipartEntry part;
  for (;;) {
    auto line = headerLine(headerBytes);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) break;
    const size_t colon = line->find(':');
    if (colon == std::string::npos) return base::Fail("multipart: malformed part header");
    part.header.Add(base::TrimSpace(std::string_view(*line).substr(0, colon)),
                    std::string(base::TrimSpace(std::string_view(*line).substr(colon + 1))));
  }
  auto [disposition, params] = parseParams(part.header.Get("Content-Disposition"));
  // name and filename are taken only from a form-data disposition; other parts keep them empty.
  if (disposition == "form-data") {
    part.name = params["name"];
    part.fileName = params["filename"];
  }
  inEntry_ = true;
  // Scanning for the next delimiter starts at the part's first body byte.
  dataEnd_ = pos_;
  return part;
}

}  // namespace net
