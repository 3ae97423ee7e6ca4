#include "update/update.h"

#include <cstdio>
#include <cstdlib>

#include "api/route_table.h"
#include "app/log.h"
#include "base/guarded.h"
#include "update/routes.h"

namespace update {

namespace {

base::Guarded<Seams> seams{DefaultSeams()};

}  // namespace

Seams DefaultSeams() {
  Seams defaults;
  defaults.exitProcess = [](int code) {
    app::CloseLogFile();
    std::fflush(nullptr);
    std::_Exit(code);
  };
  return defaults;
}

void SetSeams(Seams replacement) { seams.Set(std::move(replacement)); }

Seams currentSeams() { return seams.Get(); }

void Init() {
  api::HandleRoutes({
      {"/api/version", api::anyMethod(), versionHandler},
      // POST only: it downloads and installs a program, never on a simple
      // cross-site request.
      {"/api/app/update", api::onlyNamingAllowed({"POST"}, "ERROR", "method not allowed"), appUpdateHandler},
      {"/api/system/status", api::anyMethod(), systemStatusHandler},
      // POST only: a page elsewhere must not restart the computer with a link.
      {"/api/app/restart", api::onlyNamingAllowed({"POST"}, "ERROR", "method not allowed"), appRebootHandler},
  });
}

}  // namespace update
