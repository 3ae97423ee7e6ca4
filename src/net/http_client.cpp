#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/env.h"
#include "base/strings.h"
#include "net/url.h"

namespace net {

namespace {

constexpr long kMaxRedirects = 10;
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kDeadlineExceeded = "context deadline exceeded";
constexpr const char* kCanceled = "context canceled";

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// "Get", "Post": the operation as it starts an error message.
std::string operationName(std::string_view method) {
  std::string op = base::ToLower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

std::string readWholeFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// CURL and CURLM are the same type to the compiler: one deleter each.
struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct UrlParts {
  std::string scheme, host, port;
};

// libcurl sends "[" and "]" after the host as they are (camera configuration
// interfaces name their settings "Encode[0]..."); the URL parser only takes
// them escaped, so it checks an escaped copy.
std::string bracketsEscapedAfterHost(std::string url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t rest = url.find_first_of("/?#", scheme + 3);
  if (rest == std::string::npos) return url;
  std::string out = url.substr(0, rest);
  for (size_t i = rest; i < url.size(); ++i) {
    if (url[i] == '[') {
      out += "%5B";
    } else if (url[i] == ']') {
      out += "%5D";
    } else {
      out += url[i];
    }
  }
  return out;
}

base::Result<UrlParts> parseUrl(const std::string& url) {
  const std::string checked = bracketsEscapedAfterHost(url);
  auto parsed = boost::urls::parse_uri(checked);
  if (!parsed) return base::Failf("parse {}: invalid URL", base::Quote(url));
  UrlParts parts;
  parts.scheme = base::ToLower(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  parts.host = std::string(parsed->encoded_host());
  if (!parsed->port().empty()) {
    parts.port = std::string(parsed->port());
  } else {
    parts.port = parts.scheme == "https" ? "443" : "80";
  }
  if (parts.scheme != "http" && parts.scheme != "https") {
    return base::Failf("unsupported protocol scheme {}", base::Quote(parts.scheme));
  }
  if (parts.host.empty()) return base::Fail("http: no Host in request URL");
  return parts;
}

// Everything the callbacks of one transfer share.
struct Transfer {
  const ClientRequest* request = nullptr;
  CURL* easy = nullptr;
  bool responseReported = false;
  ClientResponse response;
  bool headersDone = false;
  std::optional<base::Error> callbackError;  // from the sink or the body source
  bool canceled = false;

  // Redirects of a request with a destination rule are followed by Do, one
  // exchange per hop; a reply that is such a redirect is not the caller's.
  bool followsHere = false;
  bool redirectHop = false;
  bool hopExempt = false;  // the hop lies on a configured peer's origin
  bool connectionAdmitted = false;
  std::optional<DestinationRefused> refused;  // the first address the rule refused

  size_t bodyPos = 0;  // for a body given as a string
  int64_t downloaded = 0, uploaded = 0, downTotal = -1;
  int64_t lastDown = -1, lastDownTotal = -2, lastUp = -1, lastUpTotal = -2;
};

// The replies a followed request goes on from, to their Location.
bool isFollowedRedirect(int status, const Header& headers) {
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect && headers.Has("Location");
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // Each reply (a redirect, an interim 100) starts over.
    t->response.headers.Clear();
    t->headersDone = false;
    t->redirectHop = false;
    return n;
  }
  const std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) {
    t->headersDone = true;
    if (t->followsHere) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->redirectHop = isFollowedRedirect(static_cast<int>(status), t->response.headers);
    }
    return n;
  }
  const size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.Add(trimmed.substr(0, colon), std::string(base::TrimSpace(trimmed.substr(colon + 1))));
  }
  return n;
}

// Hands the final reply's status and headers to onResponse, once.
base::Status reportResponse(Transfer& t) {
  if (t.responseReported || t.redirectHop || !t.request->onResponse) return base::Ok();
  t.responseReported = true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  return t.request->onResponse(static_cast<int>(status), t.response.headers);
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->request->stop.stop_requested()) {
    t->canceled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->redirectHop) return n;
  if (auto st = reportResponse(*t); !st) {
    t->callbackError = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  t->downloaded += static_cast<int64_t>(n);
  if (t->request->sink) {
    if (auto st = t->request->sink(std::string_view(data, n)); !st) {
      t->callbackError = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  const size_t limit = t->request->maxBodyBytes;
  if (limit > 0 && t->response.body.size() + n > limit) {
    t->response.body.append(data, limit - t->response.body.size());
    t->response.bodyCut = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response.body.append(data, n);
  return n;
}

size_t onBodyRead(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t room = size * count;
  if (t->request->bodySource) {
    auto n = t->request->bodySource(buf, room);
    if (!n) {
      t->callbackError = n.error();
      return CURL_READFUNC_ABORT;
    }
    t->uploaded += static_cast<int64_t>(*n);
    return *n;
  }
  const std::string& body = t->request->body;
  const size_t n = std::min(room, body.size() - t->bodyPos);
  std::memcpy(buf, body.data() + t->bodyPos, n);
  t->bodyPos += n;
  t->uploaded = static_cast<int64_t>(t->bodyPos);
  return n;
}

// A body given as a string can be sent again (a 307 redirect, an auth retry).
int onBodySeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->bodySource || origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > t->request->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->bodyPos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Progress counts body bytes (curl's own upload count includes the chunk
// framing), reported only when something changed.
void reportProgress(Transfer& t, int64_t downTotal) {
  const ClientRequest& r = *t.request;
  if (r.onDownloadProgress && (t.downloaded != t.lastDown || downTotal != t.lastDownTotal)) {
    t.lastDown = t.downloaded;
    t.lastDownTotal = downTotal;
    r.onDownloadProgress(t.downloaded, downTotal);
  }
  const int64_t upTotal = r.bodySource ? r.bodySize : static_cast<int64_t>(r.body.size());
  if (r.onUploadProgress && (t.uploaded != t.lastUp || upTotal != t.lastUpTotal)) {
    t.lastUp = t.uploaded;
    t.lastUpTotal = upTotal;
    r.onUploadProgress(t.uploaded, upTotal);
  }
}

int onProgress(void* user, curl_off_t dlTotal, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->stop.stop_requested()) {
    t->canceled = true;
    return 1;
  }
  if (t->redirectHop) return 0;
  t->downTotal = dlTotal > 0 ? dlTotal : -1;
  reportProgress(*t, t->downTotal);
  return 0;
}

// Trust the extra bundle in addition to the system's: CURLOPT_CAINFO alone
// would replace the system store.
base::Status applyCaBundle(CURL* easy) {
  const std::string extra = base::Getenv("KIVANDOR_CA_FILE");
  if (extra.empty()) return base::Ok();
  bool ok = false;
  std::string pem = readWholeFile(kSystemBundle, ok);
  if (!pem.empty() && pem.back() != '\n') pem += '\n';
  pem += readWholeFile(extra, ok);
  if (!ok) return base::Failf("read CA file {}: cannot be read", extra);
  curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
  if (curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
    return base::Fail("CA bundle: not supported by this libcurl");
  }
  return base::Ok();
}

CURLcode skipCertificateDates(CURL*, void* sslContext, void*) {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(sslContext));
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
  return CURLE_OK;
}

base::Status applyCertificateDates(CURL* easy, const ClientRequest& r) {
  if (!r.ignoreCertificateDates) return base::Ok();
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, skipCertificateDates) != CURLE_OK) {
    return base::Fail("certificate dates: not supported by this libcurl");
  }
  return base::Ok();
}

long curlAuth(ClientRequest::Auth auth) {
  switch (auth) {
    case ClientRequest::Auth::Basic: return CURLAUTH_BASIC;
    case ClientRequest::Auth::Digest: return CURLAUTH_DIGEST;
    case ClientRequest::Auth::Any: return CURLAUTH_ANY;
    case ClientRequest::Auth::None: break;
  }
  return CURLAUTH_NONE;
}

bool hasBody(const ClientRequest& r) {
  return r.bodySource || !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
}

curl_slist* headerList(const ClientRequest& r) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : r.headers.entries()) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // The body goes at once; waiting for "100 Continue" only adds a second of
  // delay with servers that never send it.
  list = curl_slist_append(list, "Expect:");
  if (r.bodySource && r.bodySize < 0 && !r.headers.Has("Transfer-Encoding")) {
    list = curl_slist_append(list, "Transfer-Encoding: chunked");
  }
  return list;
}

void configureMethod(CURL* easy, const ClientRequest& r) {
  if (r.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  if (!hasBody(r)) {
    if (r.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    return;
  }
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  const curl_off_t size = r.bodySource ? static_cast<curl_off_t>(r.bodySize) : static_cast<curl_off_t>(r.body.size());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
  if (r.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
}

// Every connection of a request with a rule is opened here, after the
// name was resolved: the address refused is never connected to, and curl
// goes on to the name's next address, if any.
curl_socket_t openCheckedSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const AddressScope scope = ClassifyAddress(address->addr);
  if (!t->hopExempt && !Admits(t->request->destinations, scope)) {
    if (!t->refused) t->refused = DestinationRefused{AddressText(address->addr), scope, ""};
    return CURL_SOCKET_BAD;
  }
  t->connectionAdmitted = true;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void configureDestinations(CURL* easy, Transfer& t) {
  if (t.request->destinations == Destinations::Any) return;
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openCheckedSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
}

void configure(CURL* easy, const ClientRequest& r, Transfer& t, curl_slist* headers, char* errorBuffer) {
  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, r.followRedirects && !t.followsHere ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectTimeout.count()));
  if (r.timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  if (r.lowSpeedBytes > 0 && r.lowSpeedTime.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(r.lowSpeedBytes));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.lowSpeedTime.count()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, onBodyRead);
  curl_easy_setopt(easy, CURLOPT_READDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onBodySeek);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (r.auth != ClientRequest::Auth::None) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, curlAuth(r.auth));
    curl_easy_setopt(easy, CURLOPT_USERNAME, r.username.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, r.password.c_str());
  }
  configureMethod(easy, r);
  configureDestinations(easy, t);
}

// Runs the transfer on a multi handle so that a stop request wakes it at
// once instead of at the next progress tick. The multi handle keeps the
// connection when the reply leaves it open.
CURLcode perform(CURLM* multi, CURL* easy, const ClientRequest& r, Transfer& t) {
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  {
    std::stop_callback wakeOnStop(r.stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (r.stop.stop_requested()) {
        t.canceled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy && !t.canceled) result = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

// The network's part in a failed transfer; none when the network did not
// fail it.
std::optional<TransferFault::Kind> faultKind(CURLcode code, long osErrno) {
  using Kind = TransferFault::Kind;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Kind::NameNotResolved;
    case CURLE_COULDNT_CONNECT: return osErrno == 0 || osErrno == ECONNREFUSED ? Kind::Refused : Kind::Unreachable;
    case CURLE_OPERATION_TIMEDOUT: return Kind::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED: return Kind::Tls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return Kind::BrokenOff;
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_OUT_OF_MEMORY: return std::nullopt;
    default: return Kind::Other;
  }
}

// The host the transfer was talking to at its end: a redirect may have led
// elsewhere than the request's own address.
std::string hostAtEnd(CURL* easy, const UrlParts& url) {
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) {
    if (auto parts = ParseAddress(effective); parts && !parts->host.empty()) return parts->host;
  }
  return url.host;
}

base::Error deadlineError(bool headersDone) {
  const char* when = headersDone ? "Client.Timeout or context cancellation while reading body"
                                 : "Client.Timeout exceeded while awaiting headers";
  return base::Error(fmt::format("{} ({})", kDeadlineExceeded, when), base::Error(kDeadlineExceeded));
}

// The error's text, by what curl reported.
base::Error transferMessage(CURLcode code, long osErrno, const Transfer& t, const UrlParts& url,
                            const char* errorBuffer) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: {
      const ClientRequest& r = *t.request;
      // curl reports the low-speed limit as a time-out; only its text tells.
      if (r.lowSpeedBytes > 0 && std::string_view(errorBuffer).starts_with("Operation too slow")) {
        return base::Error(fmt::format("transfer too slow: less than {} bytes/s for {} s", r.lowSpeedBytes,
                                       r.lowSpeedTime.count()));
      }
      return deadlineError(t.headersDone);
    }
    case CURLE_COULDNT_CONNECT: {
      std::string text = osErrno != 0 ? std::strerror(static_cast<int>(osErrno)) : "connection refused";
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return base::Error(fmt::format("dial tcp {}:{}: connect: {}", url.host, url.port, text));
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return base::Error(fmt::format("dial tcp: lookup {}: no such host", url.host));
    case CURLE_TOO_MANY_REDIRECTS:
      return base::Error(fmt::format("stopped after {} redirects", kMaxRedirects));
    case CURLE_UNSUPPORTED_PROTOCOL:
      return base::Error("unsupported protocol scheme in redirect");
    default:
      break;
  }
  const std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  return base::Error(detail);
}

// The error carries the fault on its innermost error, where a sentinel such
// as the deadline's is recognised too.
base::Error withFault(const base::Error& error, TransferFault fault) {
  if (error.cause() == nullptr) return base::Error::WithDetail(error.message(), std::move(fault));
  return base::Error(error.message(), withFault(*error.cause(), std::move(fault)));
}

// "download refused: 127.0.0.1 is this computer (loopback)".
base::Error refusalError(DestinationRefused refused, std::string_view method) {
  const char* what = method == "GET" || method == "HEAD" ? "download" : "request";
  refused.reason = fmt::format("{} refused: {} {}", what, refused.address, DescribeScope(refused.scope));
  std::string message = refused.reason;
  return base::Error::WithDetail(std::move(message), std::move(refused));
}

base::Error transferError(CURLcode code, CURL* easy, const Transfer& t, const UrlParts& url,
                          const char* errorBuffer) {
  if (t.canceled) return base::Error(kCanceled);
  if (t.callbackError) return *t.callbackError;
  if (t.refused && !t.connectionAdmitted) return refusalError(*t.refused, t.request->method);
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  const base::Error error = transferMessage(code, osErrno, t, url, errorBuffer);
  const auto kind = faultKind(code, osErrno);
  if (!kind) return error;
  return withFault(error, TransferFault{*kind, hostAtEnd(easy, url)});
}

}  // namespace

// One set of connections: a multi handle holds them between requests, its
// easy handle is made ready anew for each request.
struct PooledHandles {
  std::unique_ptr<CURLM, MultiFree> multi;
  std::unique_ptr<CURL, EasyFree> easy;
  std::string origin;  // "scheme://host:port" of the last request
};

// A new set; null when curl cannot make one.
std::unique_ptr<PooledHandles> newHandles(const std::string& origin) {
  auto handles = std::make_unique<PooledHandles>();
  handles->multi.reset(curl_multi_init());
  handles->easy.reset(curl_easy_init());
  if (!handles->multi || !handles->easy) return nullptr;
  handles->origin = origin;
  return handles;
}

struct ConnectionPool::Impl {
  // Sets of connections kept between requests; more at the end of a request
  // are closed.
  static constexpr size_t kIdleSets = 4;

  Impl() : share(curl_share_init()) {
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShared);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShared);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The most recently used set that last went to the origin (its
  // connection there is the likeliest to be alive), else the most recently
  // used one, else a new one; null when curl cannot make one.
  std::unique_ptr<PooledHandles> take(const std::string& origin) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& h) { return h->origin == origin; });
        auto chosen = it != idle.rend() ? std::prev(it.base()) : std::prev(idle.end());
        auto handles = std::move(*chosen);
        idle.erase(chosen);
        curl_easy_reset(handles->easy.get());
        handles->origin = origin;
        return handles;
      }
    }
    return newHandles(origin);
  }

  void give(std::unique_ptr<PooledHandles> handles) {
    std::lock_guard lock(mu);
    if (idle.size() < kIdleSets) idle.push_back(std::move(handles));
  }

  // The share's locks: one per kind of shared data, as curl asks.
  static void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->sharedLock(data).lock();
  }
  static void unlockShared(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->sharedLock(data).unlock(); }
  std::mutex& sharedLock(curl_lock_data data) {
    return data == CURL_LOCK_DATA_DNS ? dnsMu : data == CURL_LOCK_DATA_SSL_SESSION ? sessionMu : otherMu;
  }

  CURLSH* share = nullptr;
  std::mutex dnsMu, sessionMu, otherMu;
  std::mutex mu;
  std::vector<std::unique_ptr<PooledHandles>> idle;
};

ConnectionPool::ConnectionPool() : impl_(std::make_unique<Impl>()) { initCurlOnce(); }
ConnectionPool::~ConnectionPool() = default;

ConnectionPool& PeerConnections() {
  // Never destroyed: requests of tasks that outlive the statics at the end of
  // the process may still use it.
  static ConnectionPool* pool = new ConnectionPool;
  return *pool;
}

namespace {

// One exchange with the request's address. followsHere: a redirect is
// returned to Do to follow, with its body dropped; otherwise curl follows
// redirects itself as the request asks.
base::Result<ClientResponse> exchange(const ClientRequest& request, const std::string& context, bool followsHere) {
  auto url = parseUrl(request.url);
  if (!url) return base::FailWrap(context, url.error());
  initCurlOnce();
  const std::string origin = url->scheme + "://" + url->host + ":" + url->port;
  std::unique_ptr<PooledHandles> handles =
      request.pool != nullptr ? request.pool->impl().take(origin) : newHandles(origin);
  if (!handles) return base::FailWrap(context, base::Error("curl: cannot create a handle"));
  CURL* easy = handles->easy.get();
  std::unique_ptr<curl_slist, SlistFree> headers(headerList(request));
  Transfer t;
  t.request = &request;
  t.easy = easy;
  t.followsHere = followsHere;
  t.hopExempt = request.destinations != Destinations::Any && IsConfiguredPeerOrigin(request.url);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  configure(easy, request, t, headers.get(), errorBuffer);
  if (request.pool != nullptr && request.pool->impl().share != nullptr) {
    curl_easy_setopt(easy, CURLOPT_SHARE, request.pool->impl().share);
  }
  if (auto st = applyCaBundle(easy); !st) return base::FailWrap(context, st.error());
  if (auto st = applyCertificateDates(easy, request); !st) return base::FailWrap(context, st.error());

  const CURLcode code = perform(handles->multi.get(), easy, request, t);
  // Kept only once nothing of this request's can reach the handles again.
  struct GiveBack {
    ConnectionPool* pool;
    std::unique_ptr<PooledHandles>& handles;
    ~GiveBack() {
      if (pool != nullptr && handles) pool->impl().give(std::move(handles));
    }
  } giveBack{request.pool, handles};
  const bool cutOnPurpose = code == CURLE_WRITE_ERROR && t.response.bodyCut;
  if ((code != CURLE_OK && !cutOnPurpose) || t.canceled) {
    return base::FailWrap(context, transferError(code, easy, t, *url, errorBuffer));
  }
  if (auto st = reportResponse(t); !st) return base::FailWrap(context, st.error());  // a reply without a body
  if (!t.redirectHop) reportProgress(t, t.downTotal);  // the last piece may have come after the last tick
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  t.response.url = effective != nullptr ? effective : request.url;
  return std::move(t.response);
}

// The request for the redirect's address, the way browsers go on: a 303,
// or a 301 or 302 after a POST, becomes a GET without body; credentials are
// not taken to another origin.
base::Result<ClientRequest> nextHop(const ClientRequest& hop, const ClientResponse& reply,
                                    const std::string& firstOrigin) {
  const std::string location = reply.headers.Get("Location");
  const std::string base = bracketsEscapedAfterHost(hop.url);
  auto from = boost::urls::parse_uri(base);
  auto to = boost::urls::parse_uri_reference(location);
  boost::urls::url target;
  if (!from || !to || boost::urls::resolve(*from, *to, target).has_error()) {
    return base::Failf("invalid redirect location {}", base::Quote(location));
  }
  target.remove_fragment();
  ClientRequest next = hop;
  next.url = std::string(target.buffer());
  const std::string scheme = base::ToLower(std::string_view(target.scheme().data(), target.scheme().size()));
  if (scheme != "http" && scheme != "https") return base::Fail("unsupported protocol scheme in redirect");
  const bool becomesGet = (reply.status == 303 && hop.method != "HEAD") ||
                          ((reply.status == 301 || reply.status == 302) && hop.method == "POST");
  if (becomesGet) {
    next.method = "GET";
    next.body.clear();
    next.bodySource = nullptr;
    next.bodySize = -1;
    next.headers.Del("Content-Type");
  } else if (hop.bodySource) {
    return base::Fail("a streamed body cannot be sent again to the redirect's address");
  }
  if (OriginOf(next.url) != firstOrigin) {
    next.headers.Del("Authorization");
    next.headers.Del("Cookie");
    next.auth = ClientRequest::Auth::None;
    next.username.clear();
    next.password.clear();
  }
  return next;
}

// A request with a destination rule: each hop is an exchange of its own, so
// that the rule and the configured-peer exception apply to the hop's own
// address. The request's time-out covers all hops.
base::Result<ClientResponse> followHops(const ClientRequest& request, const std::string& context) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + request.timeout;
  const std::string firstOrigin = OriginOf(request.url);
  ClientRequest hop = request;
  hop.pool = nullptr;
  for (long redirects = 0;; ++redirects) {
    if (request.timeout.count() > 0) {
      hop.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (hop.timeout.count() <= 0) {
        auto parts = ParseAddress(hop.url);
        const std::string host = parts ? parts->host : "";
        const TransferFault fault{TransferFault::Kind::TimedOut, host};
        return base::FailWrap(context, withFault(deadlineError(false), fault));
      }
    }
    auto reply = exchange(hop, context, request.followRedirects);
    if (!reply || !request.followRedirects || !isFollowedRedirect(reply->status, reply->headers)) return reply;
    if (redirects == kMaxRedirects) {
      return base::FailWrap(context, base::Error(fmt::format("stopped after {} redirects", kMaxRedirects)));
    }
    auto next = nextHop(hop, *reply, firstOrigin);
    if (!next) return base::FailWrap(context, next.error());
    hop = std::move(*next);
  }
}

}  // namespace

base::Result<ClientResponse> Do(const ClientRequest& request) {
  const std::string context = fmt::format("{} {}", operationName(request.method), base::Quote(request.url));
  if (request.destinations == Destinations::Any) return exchange(request, context, false);
  return followHops(request, context);
}

base::Result<ClientResponse> Get(std::string url, std::chrono::milliseconds timeout) {
  ClientRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  return Do(request);
}

base::Status SetBodyFromFile(ClientRequest& request, const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return base::Failf("open {}: {}", file.string(), ec.message());
  std::shared_ptr<std::FILE> handle(std::fopen(file.c_str(), "rb"), [](std::FILE* f) {
    if (f != nullptr) std::fclose(f);
  });
  if (!handle) return base::Failf("open {}: {}", file.string(), std::strerror(errno));
  request.bodySize = static_cast<int64_t>(size);
  request.bodySource = [handle, name = file.string()](char* buf, size_t room) -> base::Result<size_t> {
    const size_t n = std::fread(buf, 1, room, handle.get());
    if (n == 0 && std::ferror(handle.get())) return base::Failf("read {}: i/o error", name);
    return n;
  };
  return base::Ok();
}

}  // namespace net
