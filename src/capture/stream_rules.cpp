/*
 * Works out a camera's main and sub stream addresses from one RTSP address, and parses and
 * compares stream addresses leniently. DetectRTSPStreams tries fixed substring checks and two
 * regex tables in a set order, and the first one that matches wins. ParseStreamURL is the shared
 * parser behind AreURLsEqual and replaceRTSPHostname; HostWithoutPort and portOf split its host
 * field. IsWebcamDeviceName and cameraMACIdentity are standalone checks and normalizers. The only
 * shared state is the two regex tables, each built once on first use.
 */
#include "capture/stream_rules.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "app/stream_sources.h"
#include "base/password_mask.h"
#include "base/strings.h"
#include "net/url.h"

namespace capture {

namespace {

constexpr std::string_view kWebviewPrefix = "webview2:";

constexpr std::string_view kVideoDevicePrefix = "video=";

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// "name:" at the start, with a name as URL schemes are written.
bool startsWithScheme(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// The first occurrence of from replaced by to.
std::string replaceFirst(const std::string& text, std::string_view from, std::string_view to) {
  std::string out = text;
  const size_t at = out.find(from);
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// A rule decided by a regular expression: the whole first match becomes its
// first group followed by the new ending of the other side.
struct PatternRule {
  std::regex pattern;
  std::string mainValue;   // the second group's text on a main stream
  std::string mainEnding;  // what the main side's match ends in
  std::string subEnding;
};

// For the text "/Streaming/Channels/102", group 1 is "/Streaming/Channels/1" and group 2 is "2",
// which is not mainValue, so the match is rebuilt as group 1 plus "01". The result pair is
// {".../101", ".../102"}.
std::optional<RTSPStreamPair> applyPattern(const std::string& url, const PatternRule& rule) {
  std::smatch match;
  if (!std::regex_search(url, match, rule.pattern)) return std::nullopt;
  // Which side the given address is on is decided only by group 2; the other side is the same URL
  // with just the match replaced.
  const bool isMain = match[2].str() == rule.mainValue;
  std::string other = url;
  other.replace(static_cast<size_t>(match.position(0)), static_cast<size_t>(match.length(0)),
                match[1].str() + (isMain ? rule.subEnding : rule.mainEnding));
  return isMain ? RTSPStreamPair{url, other} : RTSPStreamPair{other, url};
}

// Checked before the /videomain and /videosub substrings; the order of entries is the order they
// are tried.
const std::vector<PatternRule>& rulesBeforeVideoPaths() {
  static const std::vector<PatternRule> rules = {
      {std::regex(R"((/Streaming/Channels/\d+)0(1|2))"), "1", "01", "02"},
      {std::regex(R"((/ch\d+/)(0|1))"), "0", "0", "1"},
  };
  return rules;
}

const std::vector<PatternRule>& rulesAfterVideoPaths() {
  static const std::vector<PatternRule> rules = {
      {std::regex(R"((/ch\d+/)(main|sub)\b)"), "main", "main", "sub"},
      {std::regex(R"((/stream)(1|2)\b)"), "1", "1", "2"},
  };
  return rules;
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// It receives the authority with any user info already cut off. A colon only inside brackets, or
// no colon, means there is no port. An unbracketed text with more than one colon is refused.
// Otherwise the port must be all digits, and an empty port after the colon passes. "[::1]:554" is
// accepted, and "a:b:c" is refused.
bool validPort(std::string_view host) {
  const size_t bracket = host.rfind(']');
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return true;
  if (bracket == std::string_view::npos && host.find(':') != colon) return false;  // a bare IPv6 address
  const std::string_view port = host.substr(colon + 1);
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keys with their values in order, the way a query is compared.
std::map<std::string, std::vector<std::string>> queryValues(std::string_view rawQuery) {
  std::map<std::string, std::vector<std::string>> values;
  // Keeps each key's values in their original order, so "a=1&b=2" equals "b=2&a=1" but "a=1&a=2"
  // does not equal "a=2&a=1".
  for (auto& [key, value] : net::ParseQuery(rawQuery)) values[key].push_back(std::move(value));
  return values;
}

// The port of a "host:port" or "[v6]:port" text; empty without one.
std::string_view portOf(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':') return {};
    return hostPort.substr(close + 2);
  }
  const size_t colon = hostPort.rfind(':');
  // An unbracketed text with more than one colon is taken as a bare IPv6 address with no port.
  if (colon == std::string_view::npos || hostPort.find(':') != colon) return {};
  return hostPort.substr(colon + 1);
}

}  // namespace

base::Result<RTSPStreamPair> DetectRTSPStreams(const std::string& url) {
  // The subtype checks run first and replace only the first occurrence, so "subtype=0" anywhere in
  // the URL decides the pair before any path rule is tried.
  if (base::Contains(url, "subtype=0")) return RTSPStreamPair{url, replaceFirst(url, "subtype=0", "subtype=1")};
  if (base::Contains(url, "subtype=1")) return RTSPStreamPair{replaceFirst(url, "subtype=1", "subtype=0"), url};
  for (const auto& rule : rulesBeforeVideoPaths()) {
    if (auto pair = applyPattern(url, rule)) return *pair;
  }
  if (base::Contains(url, "/videomain")) return RTSPStreamPair{url, replaceFirst(url, "/videomain", "/videosub")};
  if (base::Contains(url, "/videosub")) return RTSPStreamPair{replaceFirst(url, "/videosub", "/videomain"), url};
  for (const auto& rule : rulesAfterVideoPaths()) {
    if (auto pair = applyPattern(url, rule)) return *pair;
  }
  // The last character is swapped: ".../live/0" pairs with ".../live/1".
  if (url.ends_with("/0")) return RTSPStreamPair{url, url.substr(0, url.size() - 1) + "1"};
  if (url.ends_with("/1")) return RTSPStreamPair{url.substr(0, url.size() - 1) + "0", url};
  return base::Fail("định dạng URL không hỗ trợ, vui lòng liên hệ chúng tôi để được hỗ trợ");
}

base::Result<StreamURL> ParseStreamURL(std::string_view text) {
  if (hasControlCharacter(text)) return base::Fail("invalid control character in URL");
  StreamURL url;
  std::string_view rest = text;
  // The fragment is cut first, so a "?" or "//" after "#" belongs to the fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme is taken only if the text before the first colon is a valid scheme name; otherwise
  // the whole text goes on as authority or path.
  if (const size_t colon = rest.find(':'); colon != std::string_view::npos && validScheme(rest.substr(0, colon))) {
    url.scheme = base::ToLower(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user info, so a password containing "@" or ":" still leaves the right
    // host, and the user info itself is dropped from the result.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!validPort(authority)) return base::Failf("invalid port in {}", base::Quote(authority));
    url.host = std::string(authority);
  }
  // A bad percent escape in the path fails the whole parse.
  auto path = net::PathUnescape(rest);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  return url;
}

std::string HostWithoutPort(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const size_t colon = host.rfind(':');
  // "cam:554" gives "cam"; "fe80::1" has several colons and is returned as it is.
  if (colon != std::string_view::npos && host.find(':') == colon) return std::string(host.substr(0, colon));
  return std::string(host);
}

bool AreURLsEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // The prefix test ignores case, so "WebView2:x" is also held only to exact equality.
  auto isWebview = [](std::string_view v) { return base::EqualFold(v.substr(0, kWebviewPrefix.size()), kWebviewPrefix); };
  if (isWebview(a) || isWebview(b)) return false;
  if (base::EqualFold(a, b)) return true;
  auto left = ParseStreamURL(a);
  auto right = ParseStreamURL(b);
  if (!left || !right) return false;
  // The host field still holds the port, so "h:554" and "h" differ. Paths are compared after
  // unescaping, so "%41" equals "A". The user info is not part of the parsed result and is never
  // compared.
  return base::EqualFold(left->scheme, right->scheme) && base::EqualFold(left->host, right->host) &&
         left->path == right->path && left->fragment == right->fragment &&
         queryValues(left->rawQuery) == queryValues(right->rawQuery);
}

bool IsWebcamDeviceName(std::string_view value) {
  if (std::any_of(value.begin(), value.end(), isControl)) return false;
  if (value.starts_with(kWebviewPrefix)) {
    // The prefix is matched case-sensitively here. Something must follow it, and the whole value
    // must pass IsPlainStreamAddress.
    return value.size() > kWebviewPrefix.size() && app::IsPlainStreamAddress(value);
  }
  // The check that follows applies to the name after "video=", so "video=" alone or "video=-x" is
  // refused.
  if (value.starts_with(kVideoDevicePrefix)) value.remove_prefix(kVideoDevicePrefix.size());
  return !value.empty() && !value.starts_with('-') && !startsWithScheme(value);
}

std::string cameraMACIdentity(std::string_view mac) {
  std::string identity;
  for (char c : base::TrimSpace(mac)) {
    if (c == ':' || c == '-' || c == '.') continue;
    identity += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return identity;
}

std::optional<std::string> replaceRTSPHostname(const std::string& url, const std::string& newHost) {
  if (url.empty() || newHost.empty()) return std::nullopt;
  auto parsed = ParseStreamURL(url);
  if (!parsed || parsed->scheme != "rtsp") return std::nullopt;
  const std::string hostName = HostWithoutPort(parsed->host);
  if (hostName.empty() || hostName == newHost) return std::nullopt;
  // The parsed result only decides whether to replace. The splice works on offsets into the
  // original text, so the rest of the URL is kept byte for byte.
  const auto authority = base::FindAuthority(url, "/?#");
  if (!authority) return std::nullopt;

  const std::string_view port = portOf(std::string_view(url).substr(authority->host, authority->end - authority->host));
  std::string host = base::Contains(newHost, ":") ? "[" + newHost + "]" : newHost;
  if (!port.empty()) host += ":" + std::string(port);
  std::string replaced = url;
  replaced.replace(authority->host, authority->end - authority->host, host);
  return replaced;
}

}  // namespace capture
