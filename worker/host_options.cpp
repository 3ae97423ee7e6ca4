#include "host_options.h"

#include <cctype>
#include <sstream>

namespace worker {

std::optional<HostOptions> ParseArgs(const std::vector<std::string>& args, std::string& error) {
  HostOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto take = [&](std::string_view name, std::string& target) {
      if (arg == name) {
        if (i + 1 >= args.size()) return false;
        target = args[++i];
        return true;
      }
      const std::string prefix = std::string(name) + "=";
      if (!arg.starts_with(prefix)) return false;
      target = arg.substr(prefix.size());
      return true;
    };
    if (take("--url", options.url) || take("--data-dir", options.dataDir)) continue;
    error = "unexpected argument " + arg;
    return std::nullopt;
  }
  if (options.url.empty() || options.dataDir.empty()) {
    error = "usage: KivandorWebcamWorker --url <page address> --data-dir <folder> (token on standard input)";
    return std::nullopt;
  }
  if (!options.url.starts_with("http://") && !options.url.starts_with("https://")) {
    error = "the page address must be http or https";
    return std::nullopt;
  }
  return options;
}

bool ValidToken(std::string_view token) {
  if (token.empty() || token.size() > 128) return false;
  for (char c : token) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

std::string PageURL(const std::string& url, const std::string& token) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "token=" + token;
}

std::string OriginOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t path = url.find_first_of("/?#", scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

std::vector<std::string> BrowserArgs(const std::string& browser, const HostOptions& options, bool runningAsRoot,
                                     std::string_view extraFlags) {
  std::vector<std::string> args = {
      browser,
      "--headless",
      "--remote-debugging-pipe",
      "--user-data-dir=" + options.dataDir,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--disable-extensions",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      "--autoplay-policy=no-user-gesture-required",
      // Viewers on this machine connect to the page's real host addresses.
      "--disable-features=WebRtcHideLocalIpsWithMdns,IntensiveWakeUpThrottling",
  };
  if (runningAsRoot) args.push_back("--no-sandbox");
  std::istringstream flags{std::string(extraFlags)};
  for (std::string flag; flags >> flag;) args.push_back(flag);
  args.push_back("about:blank");
  return args;
}

}  // namespace worker
