#include "web/web.h"

#include <fmt/format.h>

#include "web/dist_files.h"

namespace web {

net::Handler Handler() {
  return [files = FileServer(webDistFiles())](net::ResponseWriter& w, net::Request& r) {
    // Only the interface itself and the maker's dashboard may frame it.
    w.Header().Set("Content-Security-Policy", fmt::format("frame-ancestors 'self' {}", kDashboardOrigin));
    files(w, r);
  };
}

}  // namespace web
