#include "qr/qr.h"

#include <mutex>

#include "capture/hooks.h"
#include "qr/hooks.h"
#include "qr/scan_loop.h"
#include "qr/subscriptions.h"
#include "ws/ws.h"

namespace qr {

namespace {

std::mutex hooksMu;
CodeHandler codeHandler;
ThumbnailHandler thumbnailHandler;
std::function<base::Time()> clock;

}  // namespace

void Init() {
  ws::HandleFunc("camera/qr/sub", handlerQRSub);
  ws::HandleFunc("camera/qr/unsub", handlerQRUnsub);
  capture::QRFrameHook = ScanFrame;
}

void SetCodeHandler(CodeHandler handler) {
  std::lock_guard lock(hooksMu);
  codeHandler = std::move(handler);
}

void SetThumbnailHandler(ThumbnailHandler handler) {
  std::lock_guard lock(hooksMu);
  thumbnailHandler = std::move(handler);
}

void SetClock(std::function<base::Time()> replacement) {
  std::lock_guard lock(hooksMu);
  clock = std::move(replacement);
}

CodeHandler currentCodeHandler() {
  std::lock_guard lock(hooksMu);
  return codeHandler;
}

ThumbnailHandler currentThumbnailHandler() {
  std::lock_guard lock(hooksMu);
  return thumbnailHandler;
}

base::Time now() {
  std::function<base::Time()> current;
  {
    std::lock_guard lock(hooksMu);
    current = clock;
  }
  return current ? current() : base::Now();
}

}  // namespace qr
