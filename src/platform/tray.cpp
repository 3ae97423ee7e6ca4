/*
 * A one-shot quit flag under a mutex and condition variable: RunTray waits for it and QuitTray
 * sets it; the flag is never reset.
 */
#include "platform/tray.h"

#include <condition_variable>
#include <mutex>

namespace platform {

namespace {

std::mutex trayMu;
std::condition_variable trayCv;
bool quitRequested = false;

}  // namespace

void RunTray(const std::function<void()>& onExit) {
  {
    std::unique_lock lock(trayMu);
    trayCv.wait(lock, [] { return quitRequested; });
  }
  if (onExit) onExit();
}

void QuitTray() {
  std::lock_guard lock(trayMu);
  if (quitRequested) return;
  quitRequested = true;
  trayCv.notify_all();
}

}  // namespace platform
