#include "camera/api_handlers.h"

#include <functional>
#include <string>
#include <utility>

#include "api/api.h"
#include "app/app.h"
#include "net/router.h"
#include "web/web.h"

namespace camera {

namespace {

// A file tree under a path prefix, answered from the folder with the prefix
// taken off the path.
void handleFileTree(const std::string& prefix, std::function<std::string()> folder) {
  api::HandleFunc(prefix.substr(1), net::StripPrefix(prefix, web::FolderServer(std::move(folder))));
}

}  // namespace

void registerHandlers() {
  // The static trees come after the routes. "assets" and "html" are named
  // relatively, so they follow the working folder (the installation folder);
  // the custom sound folder is fixed now and only its content is read later.
  handleFileTree("/assets/", [] { return std::string("assets"); });
  handleFileTree("/api/custom-sound/", [folder = app::CustomAssetsDir()] { return folder; });
  handleFileTree("/html/", [] { return std::string("html"); });
}

}  // namespace camera
