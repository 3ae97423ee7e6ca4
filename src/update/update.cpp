#include "update/update.h"

#include <cstdio>
#include <cstdlib>

#include "api/api.h"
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
  api::HandleFunc("api/version", versionHandler);
  api::HandleFunc("api/app/update", appUpdateHandler);
  api::HandleFunc("api/system/status", systemStatusHandler);
  api::HandleFunc("api/app/restart", appRebootHandler);
}

}  // namespace update
