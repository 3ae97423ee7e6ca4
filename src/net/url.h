#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace net {

// Percent-decoding of a URL path ("%20" -> " ", "+" kept). An invalid escape
// fails with `invalid URL escape "%zz"`.
base::Result<std::string> PathUnescape(std::string_view s);
// Percent-decoding of a query component ("+" -> " ").
base::Result<std::string> QueryUnescape(std::string_view s);

// Escapes a text for use as one query key or value (" " -> "+").
std::string QueryEscape(std::string_view s);
// Escapes a text for use as one path segment ("/" is escaped too).
std::string PathEscape(std::string_view s);
// PathEscape, and the dot segments "." and ".." escaped too ("%2E"), so
// that an outside value put into a path stays one segment of it.
std::string PathSegmentEscape(std::string_view s);
// Escapes a whole path, keeping its slashes ("/a b/c" -> "/a%20b/c").
std::string EscapePathKeepSlashes(std::string_view path);

using QueryValues = std::vector<std::pair<std::string, std::string>>;
// The pairs of a raw query ("a=1&b=x+y"), decoded, in order; pairs with an
// invalid escape or a ';' are skipped.
QueryValues ParseQuery(std::string_view rawQuery);
// "a=1&b=x+y", in the given order.
std::string EncodeQuery(const QueryValues& values);

// What decides whether an absolute address may be trusted with a download.
struct AddressParts {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased, without port and IPv6 brackets
  bool hasUserinfo = false;
};
// The parts of an absolute URI ("https://host:1/path"); fails for anything
// else.
base::Result<AddressParts> ParseAddress(std::string_view url);
// "localhost", "127.0.0.1" or "::1".
bool IsLoopbackHost(std::string_view host);
// Whether a download may be fetched from the address: https, or plain http
// only to a loopback host (where the stand-ins of tests answer), and never
// with user information in it.
bool IsTrustedDownloadAddress(std::string_view url);

}  // namespace net
