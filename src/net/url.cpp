/*
 * Wraps Boost.URL percent-encoding for paths and queries, and builds query-string parsing and
 * encoding on top of it. It also reduces an absolute URL to the scheme, host and userinfo flag
 * that decide whether a download address is accepted. Both unescapers share one helper that
 * differs only in reading '+' as a space.
 */
#include "net/url.h"

#include <cctype>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/strings.h"

namespace net {

namespace {

namespace urls = boost::urls;

// Returns the first '%' not followed by two hex digits, together with up to two characters after
// it ("%zz", or "%4" at the end of the input). When there is no such escape, it returns the whole
// input.
std::string_view firstBadEscape(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2]))) return s.substr(i, 3);
  }
  return s;
}

base::Result<std::string> unescape(std::string_view s, bool spaceAsPlus) {
  auto view = urls::make_pct_string_view(urls::string_view(s.data(), s.size()));
  if (view.has_error()) return base::Failf("invalid URL escape {}", base::Quote(firstBadEscape(s)));
  urls::encoding_opts opts;
  opts.space_as_plus = spaceAsPlus;
  return view->decode(opts);
}

// Characters a query component keeps unescaped (the rest is escaped, space
// becomes '+').
constexpr urls::grammar::lut_chars kQueryKeep = urls::unreserved_chars;
// pchars with '/' added and '%' removed, so slashes survive and a literal '%' becomes "%25"
// instead of passing as an escape.
constexpr urls::grammar::lut_chars kPathKeep = urls::pchars + '/' - '%';
constexpr urls::grammar::lut_chars kSegmentKeep = urls::pchars - '%';

}  // namespace

base::Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

base::Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::string QueryEscape(std::string_view s) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return urls::encode(urls::string_view(s.data(), s.size()), kQueryKeep, opts);
}

std::string PathEscape(std::string_view s) {
  // A '/' comes out as "%2F", so the result stays one segment.
  return urls::encode(urls::string_view(s.data(), s.size()), kSegmentKeep - '/');
}

std::string PathSegmentEscape(std::string_view s) {
  // '.' is a kept character, so PathEscape would leave these unchanged; escaping them by hand
  // keeps them from acting as dot segments.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return PathEscape(s);
}

std::string EscapePathKeepSlashes(std::string_view path) {
  return urls::encode(urls::string_view(path.data(), path.size()), kPathKeep);
}

QueryValues ParseQuery(std::string_view rawQuery) {
  QueryValues values;
  for (const std::string& pair : base::Split(rawQuery, "&")) {
    // A pair containing ';' is dropped whole, not split on it: "a=1;b=2" yields no pair.
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    const size_t eq = pair.find('=');
    const std::string_view rawKey = std::string_view(pair).substr(0, eq);
    // A pair without '=' gives the whole pair as the key and an empty value: "flag" becomes
    // ("flag", "").
    const std::string_view rawValue = eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1);
    auto key = QueryUnescape(rawKey);
    auto value = QueryUnescape(rawValue);
    // Only the pair with a bad escape in either half is dropped; the rest of the query is kept.
    if (!key || !value) continue;
    values.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    // Every pair gets its '=', so an empty value encodes as "key=".
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

base::Result<AddressParts> ParseAddress(std::string_view url) {
  auto parsed = urls::parse_uri(urls::string_view(url.data(), url.size()));
  if (!parsed) return base::Failf("parse {}: {}", base::Quote(url), parsed.error().message());
  // The parser ends a host that begins like an IPv4 address after the
  // address and takes the rest for the path ("http://127.0.0.1.example.com/"
  // gives the host "127.0.0.1"); after a host the path is empty or begins
  // with "/", so such an address is refused rather than read wrongly.
  const auto path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') {
    return base::Failf("parse {}: invalid host", base::Quote(url));
  }
  AddressParts parts;
  parts.scheme = base::ToLower(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  std::string host = base::ToLower(std::string_view(parsed->encoded_host().data(), parsed->encoded_host().size()));
  // The brackets are stripped so that "[::1]" compares equal to "::1" in IsLoopbackHost.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  parts.host = std::move(host);
  parts.hasUserinfo = parsed->has_userinfo();
  return parts;
}

bool IsLoopbackHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool IsTrustedDownloadAddress(std::string_view url) {
  auto parts = ParseAddress(url);
  // A URI with no authority or an empty host is refused whatever its scheme.
  return parts && !parts->host.empty() && !parts->hasUserinfo &&
         (parts->scheme == "https" || (parts->scheme == "http" && IsLoopbackHost(parts->host)));
}

}  // namespace net
