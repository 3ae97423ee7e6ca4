#include "app/stopping.h"

namespace app {

namespace {

// Never destroyed: requests still running while the process ends read it.
std::stop_source& stopping() {
  static std::stop_source* source = new std::stop_source;
  return *source;
}

}  // namespace

void BeginStopping() { stopping().request_stop(); }

bool Stopping() { return stopping().stop_requested(); }

std::stop_token StoppingToken() { return stopping().get_token(); }

}  // namespace app
