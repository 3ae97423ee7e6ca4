#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace worker {

// What the service passes on the command line. The page's token is not
// among it: it comes as the first line of standard input.
struct HostOptions {
  std::string url;      // the worker page without its token
  std::string dataDir;  // the browser profile: device ids stay stable in it
};

// "--url <address> --data-dir <folder>" (also "--url=<address>"); an error
// text for anything else.
std::optional<HostOptions> ParseArgs(const std::vector<std::string>& args, std::string& error);

// A token is 1 to 128 letters, digits or "-" (hexadecimal, or a UUID when
// the service had no random source).
bool ValidToken(std::string_view token);

// The page address with the token as its "token" query key.
std::string PageURL(const std::string& url, const std::string& token);
// "http://127.0.0.1:1984" of "http://127.0.0.1:1984/internal/webcam-worker".
std::string OriginOf(const std::string& url);

// How the browser runs: headless, its profile in the data folder, talking to
// us over the DevTools pipe, without throttling of the page's timers, with
// real local addresses in its ICE candidates, and without background
// traffic. extraFlags (whitespace separated) come last.
std::vector<std::string> BrowserArgs(const std::string& browser, const HostOptions& options, bool runningAsRoot,
                                     std::string_view extraFlags);

}  // namespace worker
