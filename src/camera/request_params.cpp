/*
 * Works out the language of a route's messages from the request and the stored settings, and
 * rebuilds an RTSP address whose own query a client left unescaped, so that it arrived split
 * across several route parameters.
 */
#include "camera/request_params.h"

#include <algorithm>
#include <set>

#include "app/stream_sources.h"
#include "base/strings.h"
#include "camera/camera_rules.h"
#include "i18n/i18n.h"
#include "net/url.h"
#include "store/store.h"

namespace camera {

namespace {

// The first two steps shared by both language lookups; an empty settings language falls through to
// the caller's last step.
std::string queryOrSettingsLanguage(const net::Request& r) {
  std::string language = r.query("lang");
  if (!language.empty()) return language;
  return store::Read([](const store::Config& config) { return config.Settings.language; });
}

}  // namespace

std::string messageLanguage(const net::Request& r) {
  std::string language = queryOrSettingsLanguage(r);
  if (!language.empty()) return language;
  return i18n::GetBestLanguage(r.header("Accept-Language"));
}

std::string messageLanguageOrDefault(const net::Request& r) {
  std::string language = queryOrSettingsLanguage(r);
  if (!language.empty()) return language;
  return i18n::GetDefaultLanguage();
}

std::string reassembleRTSPAddress(std::string url, const net::Request& r,
                                  std::initializer_list<std::string_view> ownKeys) {
  if (!app::HasRTSPScheme(url)) return url;
  std::set<std::string> seen;
  for (const auto& [key, value] : net::ParseQuery(r.rawQuery)) {
    if (!seen.insert(key).second) continue;  // only the first value of a key
    if (std::find(ownKeys.begin(), ownKeys.end(), key) != ownKeys.end()) continue;
    if (base::Contains(url, key + "=")) continue;
    // The first key added takes "?" when the address has no query yet; each later one takes "&".
    url += base::Contains(url, "?") ? "&" : "?";
    url += key + "=" + value;
  }
  return url;
}

}  // namespace camera
