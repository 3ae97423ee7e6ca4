#include "web/web.h"

#include "web/dist_files.h"

namespace web {

net::Handler Handler() { return FileServer(webDistFiles()); }

}  // namespace web
