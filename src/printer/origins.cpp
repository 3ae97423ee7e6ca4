#include "printer/origins.h"

#include <boost/url/parse.hpp>

#include "base/env.h"
#include "base/strings.h"
#include "externalapi/externalapi.h"

namespace printer {

namespace urls = boost::urls;

namespace {

std::string setting(const char* variable, const char* fallback) {
  std::string text(base::TrimSpace(base::GetenvOr(variable, fallback)));
  while (text.ends_with('/')) text.pop_back();
  return text;
}

std::string lower(urls::string_view s) { return base::ToLower(std::string_view(s.data(), s.size())); }

std::string originOf(const urls::url_view& url) {
  return lower(url.scheme()) + "://" + lower(url.encoded_host_and_port());
}

bool isLoopbackHost(const urls::url_view& url) {
  std::string host = lower(url.encoded_host());
  // Strips the brackets of an IPv6 literal, so "[::1]" compares as "::1".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

std::string omsAPIBase() {
  std::string base = externalapi::BaseURL();
  while (base.ends_with('/')) base.pop_back();
  // The suffix is removed only after the trailing slashes, so "…/inventory/" also loses it.
  if (base.ends_with("/inventory")) base.resize(base.size() - std::string_view("/inventory").size());
  return base;
}

std::string webAppOrigin() { return setting(kWebAppOriginVariable, kDefaultWebAppOrigin); }

std::string WatermarkOrigin() { return setting(kWatermarkOriginVariable, kDefaultWatermarkOrigin); }

bool isWebURL(const std::string& url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
  const std::string scheme = lower(parsed->scheme());
  return scheme == "http" || scheme == "https";
}

base::Status checkWatermarkURL(const std::string& url) {
  const std::string origin = WatermarkOrigin();
  auto allowed = urls::parse_uri(origin);
  if (!allowed || !isWebURL(origin)) return base::Failf("the watermark origin {} is not a web address", origin);
  // Plain http is accepted only when the configured origin's own host is localhost, ::1 or 127.x.
  const bool plainAllowed = lower(allowed->scheme()) == "http" && isLoopbackHost(*allowed);
  if (lower(allowed->scheme()) != "https" && !plainAllowed) {
    return base::Failf("the watermark origin {} must be https (plain http only on a loopback address)", origin);
  }
  auto parsed = urls::parse_uri(url);
  if (!parsed || !isWebURL(url) || parsed->has_userinfo() || originOf(*parsed) != originOf(*allowed)) {
    return base::Failf("watermark address {} does not lie on the watermark origin {}", base::Quote(url), origin);
  }
  return base::Ok();
}

}  // namespace printer
