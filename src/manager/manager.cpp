#include "manager/manager.h"

#include <filesystem>

#include "manager/hooks.h"
#include "manager/supervisor.h"
#include "tools/hooks.h"

namespace manager {

namespace {

// Never destroyed: the monitor runs until the process ends.
Supervisor& supervisor() {
  static Supervisor& s = *new Supervisor(".", SupervisorTimings{}, [] {
    if (WorkerStartedHook) WorkerStartedHook();
  });
  return s;
}

}  // namespace

void Init() {
  // A tool update that replaces the streaming server's program pauses it.
  tools::StreamingServerUpdatingHook = SetUpdating;
  supervisor().Init();
}

void Stop() { supervisor().Stop(); }

void SetUpdating(bool updating) { supervisor().SetUpdating(updating); }

}  // namespace manager
