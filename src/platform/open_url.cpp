#include "platform/open_url.h"

#include "base/strings.h"
#include "platform/process.h"

namespace platform {

base::Status OpenURL(const std::string& url) {
  const std::string lower = base::ToLower(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return base::Failf("refusing to open {}: only http and https addresses are opened", base::Quote(url));
  }
  return StartDetached({"xdg-open", url});
}

}  // namespace platform
