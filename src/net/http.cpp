/*
 * Implements the request-side helpers declared in net/http.h: query lookup, body reading with size
 * limits, plain-text error replies, redirects and reason phrases. A request's body flows from its
 * BodySource, opened once by bodyStream and wrapped in a LimitedReader, into readBody (which reads
 * it once and caches the text and the error) or takeBody (which hands the text over without
 * caching). The limit passed on the first call that opens the reader is the one that sticks.
 * setBody swaps in a StringSource and clears every cached piece, so the next read starts over.
 */
#include "net/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "net/body_reader.h"
#include "net/router.h"
#include "net/url.h"

namespace net {

namespace {

// Enforces a byte limit over another reader. After the first failure, whether from the inner
// reader or from the limit, every later Read returns that same error, and onExceeded fires at most
// once.
class LimitedReader : public BodyReader {
 public:
  LimitedReader(std::unique_ptr<BodyReader> inner, size_t limit, std::function<void()> onExceeded)
      : inner_(std::move(inner)), remaining_(limit), onExceeded_(std::move(onExceeded)) {}

  base::Result<size_t> Read(char* buf, size_t size) override {
    if (error_) return std::unexpected(*error_);
    if (size == 0) return size_t{0};
    // Ask for one byte more than allowed so that a body of exactly the limit
    // passes and anything longer is noticed.
    const size_t want = remaining_ < size ? remaining_ + 1 : size;
    auto n = inner_->Read(buf, want);
    if (!n) {
      error_ = n.error();
      return n;
    }
    if (*n <= remaining_) {
      remaining_ -= *n;
      return n;
    }
    // The bytes still within the limit are handed out first and the error comes on the next call.
    // For example, with 10 bytes left and 11 read, this call returns 10 and the next returns the
    // error. With nothing left, the error is returned at once.
    const size_t allowed = remaining_;
    remaining_ = 0;
    error_ = base::Error(kBodyTooLarge);
    if (onExceeded_) onExceeded_();
    if (allowed == 0) return std::unexpected(*error_);
    return allowed;
  }

 private:
  std::unique_ptr<BodyReader> inner_;
  size_t remaining_;
  std::function<void()> onExceeded_;
  std::optional<base::Error> error_;
};

// Returns 0 once pos_ reaches the end, so repeated reads past the end keep reporting the end of
// the body.
class StringReader : public BodyReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    const size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringSource : public BodySource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  // StringBody(data_) copies the text, so the source keeps its data and each Open starts from the
  // beginning under its own limit.
  std::unique_ptr<BodyReader> Open(size_t limit) override { return LimitBody(StringBody(data_), limit); }

 private:
  std::string data_;
};

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes a scheme to be one or more letters, digits, '+', '-' or '.' before the first colon.
// "mailto:x" counts; ":x" and "a/b:c" do not, so Redirect treats them as relative.
bool hasScheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Appends what the reader gives to data, up to the end of the body; the
// read's error when it fails (data then holds what came before it).
base::Status readToEnd(BodyReader& reader, std::string& data) {
  // Reads in 32 KiB pieces from a buffer on the stack.
  char buf[32 * 1024];
  while (true) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return base::Ok();
    data.append(buf, *n);
  }
}

}  // namespace

std::unique_ptr<BodyReader> LimitBody(std::unique_ptr<BodyReader> inner, size_t limit,
                                      std::function<void()> onExceeded) {
  return std::make_unique<LimitedReader>(std::move(inner), limit, std::move(onExceeded));
}

std::unique_ptr<BodyReader> StringBody(std::string data) { return std::make_unique<StringReader>(std::move(data)); }

// Parses rawQuery again on each call and returns the first value whose key matches.
std::string Request::query(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(rawQuery)) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> Request::queryValues(std::string_view key) const {
  std::vector<std::string> values;
  for (auto& [k, v] : ParseQuery(rawQuery)) {
    if (k == key) values.push_back(std::move(v));
  }
  return values;
}

bool Request::hasQuery(std::string_view key) const {
  const QueryValues values = ParseQuery(rawQuery);
  return std::any_of(values.begin(), values.end(), [&](const auto& kv) { return kv.first == key; });
}

// Only the first call reads; later calls return the cached result and ignore their limit. body_
// keeps whatever arrived before an error, so body() can still show a partial body.
base::Result<std::string> Request::readBody(size_t limit) {
  if (!bodyRead_) {
    bodyRead_ = true;
    std::string data;
    bodyError_ = readToEnd(bodyStream(limit), data);
    body_ = std::move(data);
  }
  if (!bodyError_) return std::unexpected(bodyError_.error());
  return body_;
}

// Leaves bodyRead_ unset, so a later readBody reads from the same already-drained reader and
// caches whatever remains of the stream. The reservation is capped by the limit: expectedBytes of
// 10 MB with a 1 MB limit reserves 1 MB.
base::Result<std::string> Request::takeBody(size_t limit, size_t expectedBytes) {
  std::string data;
  data.reserve(std::min(expectedBytes, limit));
  if (auto read = readToEnd(bodyStream(limit), data); !read) return std::unexpected(read.error());
  return data;
}

// Errors are not returned here; callers check bodyError(), which reads through the same cache.
const std::string& Request::body() {
  (void)readBody(kDefaultBodyLimit);
  return body_;
}

const base::Status& Request::bodyError() {
  (void)readBody(kDefaultBodyLimit);
  return bodyError_;
}

// The limit counts only on the first call, which creates the reader. Without a source the body
// reads as empty.
BodyReader& Request::bodyStream(size_t limit) {
  if (!bodyReader_) {
    if (bodySource_) {
      bodyReader_ = bodySource_->Open(limit);
    } else {
      bodyReader_ = StringBody("");
    }
  }
  return *bodyReader_;
}

bool Request::clientGone() const { return goneProbe_ ? goneProbe_() : false; }

// Replaces any server-supplied source and resets the reader and the cache, so the next body()
// reads this text.
void Request::setBody(std::string body) {
  bodySource_ = std::make_shared<StringSource>(std::move(body));
  bodyReader_.reset();
  bodyRead_ = false;
  body_.clear();
  bodyError_ = base::Ok();
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  // A Content-Length set earlier by the handler would not match the text written here, so it is
  // removed before the header goes out.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string target(url);
  if (!hasScheme(target) && !target.empty() && target[0] != '/') {
    // Relative to the folder of the current path, like a browser resolves it.
    std::string_view base = r.path.empty() ? "/" : std::string_view(r.path);
    // Keeps the path up to and including its last '/'. "/a/b" gives "/a/"; a path with no '/'
    // makes rfind return npos, and npos + 1 wraps to 0, giving an empty folder.
    const std::string folder(base.substr(0, base.rfind('/') + 1));
    std::string query;
    // The query is split off before CleanPath and appended afterwards, so it reaches the Location
    // header unchanged.
    if (const size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    // If the target ended in '/', that slash is appended again after cleaning unless the result is
    // "/", so "sub/" stays a folder.
    const bool trailingSlash = !target.empty() && target.back() == '/';
    target = CleanPath(folder + target);
    if (trailingSlash && target != "/") target += '/';
    target += query;
  }
  // When the handler already set a Content-Type, it is kept and no HTML body is written. HEAD gets
  // the type but never the body.
  const bool hadContentType = w.Header().Has("Content-Type");
  w.Header().Set("Location", target);
  if (!hadContentType && (r.method == "GET" || r.method == "HEAD")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!hadContentType && r.method == "GET") {
    w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(target), StatusText(status)));
  }
}

// Returns an empty string for codes not listed, such as 299.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace net
