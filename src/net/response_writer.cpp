#include "net/response_writer.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <span>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "net/sniff.h"
#include "net/tcp_conn.h"

namespace net {

namespace {

// What a reply collects before it has to decide on its framing: a reply that
// ends within it is sent with a Content-Length, a longer one is chunked.
constexpr size_t kWriteBufferSize = 4096;
// One sendfile call moves at most this much, so that a stop is noticed.
constexpr uint64_t kMaxSendFile = 2 * 1024 * 1024;

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

void appendField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ");
  const size_t valueAt = head.size();
  head.append(value);
  // Header values cannot hold line breaks (they would split the reply).
  std::replace_if(head.begin() + static_cast<std::ptrdiff_t>(valueAt), head.end(),
                  [](char c) { return c == '\r' || c == '\n'; }, ' ');
  head.append("\r\n");
}

// A field of the reply header that the server sets, replaces or removes.
struct FieldOverride {
  enum class Action { Keep, Set, Remove };
  FieldOverride(std::string_view name) : name(name) {}
  std::string_view name;
  Action action = Action::Keep;
  std::string value;
  bool written = false;
};

int64_t parseContentLength(const std::string& text) {
  const std::string_view trimmed = base::TrimSpace(text);
  int64_t value = -1;
  auto [ptr, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (ec != std::errc() || ptr != trimmed.data() + trimmed.size() || value < 0) return -1;
  return value;
}

bool hasToken(const std::string& headerValue, std::string_view token) {
  for (const std::string& part : base::Split(headerValue, ",")) {
    if (base::EqualFold(base::TrimSpace(part), token)) return true;
  }
  return false;
}

}  // namespace

std::string HttpDateNow() {
  // Formatted once a second per thread.
  thread_local std::time_t formattedAt = 0;
  thread_local std::string formatted;
  const std::time_t now = std::time(nullptr);
  if (now == formattedAt) return formatted;
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&now, &utc);
  formatted = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                          kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  formattedAt = now;
  return formatted;
}

ServerResponseWriter::ServerResponseWriter(std::shared_ptr<ConnState> state, Options options)
    : state_(std::move(state)), options_(options) {}

void ServerResponseWriter::WriteHeader(int status) {
  if (!usable() || wroteHeader_) return;
  if (status < 100 || status > 999) status = 500;
  wroteHeader_ = true;
  status_ = status;
  if (const std::string cl = header_.Get("Content-Length"); !cl.empty()) {
    declaredLength_ = parseContentLength(cl);
    invalidLength_ = declaredLength_ < 0;
  }
}

net::Header& ServerResponseWriter::Header() {
  // Changes after WriteHeader do not reach the reply: the header as it was
  // then is kept aside, only when someone may still change it.
  if (wroteHeader_ && !committed_) committed_ = header_;
  return header_;
}

bool ServerResponseWriter::Write(std::string_view data) {
  if (!usable()) return false;
  if (!wroteHeader_) WriteHeader(200);
  if (!bodyAllowedForStatus(status_)) return false;
  if (declaredLength_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declaredLength_) {
    // More than the declared length would corrupt the connection's framing.
    data = data.substr(0, static_cast<size_t>(declaredLength_ - written_));
    written_ += static_cast<int64_t>(data.size());
    pending_.append(data);
    flushPending();
    return false;
  }
  written_ += static_cast<int64_t>(data.size());
  if (!headersSent_ && pending_.empty() && data.size() > kWriteBufferSize) {
    // What collecting it first would send, without the copy.
    sendHeaders(data, false);
  } else if (!headersSent_) {
    pending_.append(data);
    if (pending_.size() > kWriteBufferSize) flushPending();
  } else if (pending_.empty() && data.size() >= kWriteBufferSize) {
    writeBody(data);
  } else {
    pending_.append(data);
    if (pending_.size() >= kWriteBufferSize) flushPending();
  }
  return !state_->peerGone;
}

void ServerResponseWriter::Flush() {
  if (!usable()) return;
  if (!wroteHeader_) WriteHeader(200);
  flushPending();
}

void ServerResponseWriter::flushPending() {
  if (!headersSent_) {
    sendHeaders(pending_, false);
  } else {
    writeBody(pending_);
  }
  pending_.clear();
}

void ServerResponseWriter::Abort() {
  if (!usable()) return;
  aborted_ = true;
  state_->closeAfterReply = true;
  state_->socket.ShutdownBoth();
}

std::optional<uint64_t> ServerResponseWriter::SendFile(int fd, uint64_t offset, uint64_t length) {
  if (!usable()) return 0;
  if (!wroteHeader_) WriteHeader(200);
  if (!bodyOnWire_ && headersSent_) return 0;
  if (declaredLength_ < 0 || !bodyAllowedForStatus(status_) || options_.isHead) return std::nullopt;
  flushPending();
  if (chunked_) return std::nullopt;
  const int socket = state_->socket.fd();
  // Never past the declared length: that would corrupt the framing.
  length = std::min<uint64_t>(length, static_cast<uint64_t>(declaredLength_ - written_));
  off_t at = static_cast<off_t>(offset);
  uint64_t sent = 0;
  while (sent < length && !state_->peerGone) {
    const ssize_t n = ::sendfile(socket, fd, &at, std::min<uint64_t>(length - sent, kMaxSendFile));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      state_->peerGone = true;
      closeAfter_ = true;
      break;
    }
    if (n == 0) break;  // the file is shorter than it was
    sent += static_cast<uint64_t>(n);
  }
  written_ += static_cast<int64_t>(sent);
  return sent;
}

bool ServerResponseWriter::Finish() {
  if (hijacked_) return false;
  if (aborted_) return false;
  if (!wroteHeader_) WriteHeader(200);
  if (!headersSent_) {
    sendHeaders(pending_, true);
  } else {
    writeBody(pending_, true);
  }
  pending_.clear();
  // A body shorter than the declared length leaves the client waiting for
  // the rest; only closing tells it the reply is over.
  if (bodyOnWire_ && declaredLength_ >= 0 && written_ < declaredLength_) closeAfter_ = true;
  return !closeAfter_ && !state_->peerGone;
}

// The reply's status line and header: the handler's fields as they were at
// WriteHeader, with the framing fields the server decides on set, replaced
// or removed (a replaced field keeps its place, a new one goes last).
std::string ServerResponseWriter::replyHead(std::string_view firstBody, bool handlerDone) {
  using Action = FieldOverride::Action;
  const net::Header& h = committed_ ? *committed_ : header_;
  enum { kLength, kType, kDate, kCoding, kConnection };
  FieldOverride fields[] = {{"Content-Length"}, {"Content-Type"}, {"Date"}, {"Transfer-Encoding"}, {"Connection"}};
  const auto set = [&](int field, std::string value) {
    fields[field].action = Action::Set;
    fields[field].value = std::move(value);
  };
  const auto remove = [&](int field) { fields[field].action = Action::Remove; };

  if (invalidLength_) remove(kLength);
  const bool bodyAllowed = bodyAllowedForStatus(status_);
  const std::string te = h.Get("Transfer-Encoding");
  const bool hasTE = !te.empty();
  bool knownLength = declaredLength_ >= 0;
  if (!knownLength && handlerDone && !hasTE && bodyAllowed && (!options_.isHead || !firstBody.empty())) {
    set(kLength, std::to_string(firstBody.size()));
    declaredLength_ = static_cast<int64_t>(firstBody.size());
    knownLength = true;
  }
  if (!h.Has("Content-Type") && !hasTE && bodyAllowed && !firstBody.empty()) set(kType, DetectContentType(firstBody));
  if (!h.Has("Date")) set(kDate, HttpDateNow());

  chunked_ = false;
  bodyOnWire_ = bodyAllowed && !options_.isHead;
  if (!bodyAllowed) {
    remove(kCoding);
    if (status_ < 200 || status_ == 204) remove(kLength);
  } else if (knownLength) {
    remove(kCoding);
  } else if (options_.isHead) {
    // Nothing follows a HEAD reply, whatever its framing would have been.
  } else if (hasTE && !base::EqualFold(te, "chunked")) {
    closeAfter_ = true;  // the body ends where the connection ends
  } else if (!options_.http10) {
    set(kCoding, "chunked");
    chunked_ = true;
  } else {
    remove(kCoding);
    closeAfter_ = true;
  }

  if (hasToken(h.Get("Connection"), "close")) closeAfter_ = true;
  const bool shuttingDown = options_.shuttingDown != nullptr && options_.shuttingDown->load();
  if (closeAfter_ || options_.clientWantsClose || shuttingDown || state_->closeAfterReply) {
    closeAfter_ = true;
    if (!options_.http10) set(kConnection, "close");
  } else if (options_.http10) {
    set(kConnection, "keep-alive");
  }

  const std::string_view reason = StatusText(status_);
  std::string head = reason.empty() ? fmt::format("HTTP/1.1 {} status code {}\r\n", status_, status_)
                                    : fmt::format("HTTP/1.1 {} {}\r\n", status_, reason);
  for (const auto& [name, value] : h.entries()) {
    FieldOverride* field = nullptr;
    for (FieldOverride& f : fields) {
      if (base::EqualFold(name, f.name)) field = &f;
    }
    if (field == nullptr || field->action == Action::Keep) {
      appendField(head, name, value);
    } else if (field->action == Action::Set && !field->written) {
      appendField(head, name, field->value);
      field->written = true;
    }
  }
  for (const FieldOverride& field : fields) {
    if (field.action == Action::Set && !field.written) appendField(head, field.name, field.value);
  }
  head += "\r\n";
  return head;
}

// The header goes out together with the first piece of the body (and, when
// the handler is done, the end of a chunked body): one write, one packet.
void ServerResponseWriter::sendHeaders(std::string_view firstBody, bool handlerDone) {
  if (headersSent_) return;
  // What the handler left of the request body (unless it is still reading
  // it) is dropped now, as far as it has come, before the reply starts. The
  // reply never waits for the rest: a refusal that read no body goes out at
  // once, and the connection closes after it.
  if (!fullDuplex_ && !state_->parser->is_done() && !state_->closeAfterReply) {
    const net::Header& h = committed_ ? *committed_ : header_;
    if (hasToken(h.Get("Connection"), "close") || !DropArrivedBody(*state_)) state_->closeAfterReply = true;
  }
  const std::string head = replyHead(firstBody, handlerDone);
  headersSent_ = true;
  state_->responseStarted = true;
  writeBody(firstBody, handlerDone, head);
}

void ServerResponseWriter::writeBody(std::string_view data, bool last, std::string_view head) {
  if (!bodyOnWire_) data = {};
  if (!chunked_) {
    if (!head.empty() || !data.empty()) writeWire({head, data});
    return;
  }
  char sizeLine[24];
  const auto end = fmt::format_to_n(sizeLine, sizeof sizeLine, "{:x}\r\n", data.size()).out;
  const std::string_view size = data.empty() ? std::string_view() : std::string_view(sizeLine, end - sizeLine);
  const std::string_view crlf = data.empty() ? std::string_view() : std::string_view("\r\n");
  const std::string_view terminator = last ? std::string_view("0\r\n\r\n") : std::string_view();
  if (head.empty() && data.empty() && terminator.empty()) return;
  writeWire({head, size, data, crlf, terminator});
}

void ServerResponseWriter::writeWire(std::initializer_list<std::string_view> pieces) {
  if (state_->peerGone) return;
  std::array<boost::asio::const_buffer, 5> buffers;
  size_t count = 0;
  for (std::string_view piece : pieces) {
    if (!piece.empty() && count < buffers.size()) buffers[count++] = boost::asio::buffer(piece.data(), piece.size());
  }
  boost::system::error_code ec;
  boost::asio::write(state_->socket, std::span(buffers.data(), count), ec);
  if (ec) {
    state_->peerGone = true;
    closeAfter_ = true;
  }
}

base::Result<std::unique_ptr<Conn>> ServerResponseWriter::Hijack() {
  if (hijacked_) return base::Fail("http: connection has been hijacked");
  if (aborted_) return base::Fail("http: connection has been closed");
  if (headersSent_) return base::Fail("http: reply already sent, connection cannot be taken over");
  if (state_->onHijack && !state_->onHijack()) return base::Fail(kTooManyTakenOver);
  if (wroteHeader_) flushPending();
  hijacked_ = true;
  state_->hijacked = true;
  state_->probeFd = -1;
  state_->socket.ResetReceiveTimeout();  // the new owner's reads wait as long as they like
  const auto data = state_->buffer.data();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  state_->buffer.consume(state_->buffer.size());
  return std::make_unique<TcpConn>(std::move(state_->socket), std::move(buffered));
}

}  // namespace net
