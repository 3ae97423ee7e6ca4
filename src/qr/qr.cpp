#include "qr/qr.h"

#include "base/guarded.h"
#include "capture/hooks.h"
#include "qr/hooks.h"
#include "qr/scan_loop.h"
#include "qr/subscriptions.h"
#include "ws/ws.h"

namespace qr {

namespace {

base::Guarded<CodeHandler> codeHandler;
base::Guarded<ThumbnailHandler> thumbnailHandler;
base::Guarded<std::function<base::Time()>> clock;

}  // namespace

void Init() {
  ws::HandleFunc("camera/qr/sub", handlerQRSub);
  ws::HandleFunc("camera/qr/unsub", handlerQRUnsub);
  capture::QRFrameHook = ScanFrame;
}

void SetCodeHandler(CodeHandler handler) { codeHandler.Set(std::move(handler)); }

void SetThumbnailHandler(ThumbnailHandler handler) { thumbnailHandler.Set(std::move(handler)); }

void SetClock(std::function<base::Time()> replacement) { clock.Set(std::move(replacement)); }

CodeHandler currentCodeHandler() { return codeHandler.Get(); }

ThumbnailHandler currentThumbnailHandler() { return thumbnailHandler.Get(); }

base::Time now() {
  const std::function<base::Time()> current = clock.Get();
  return current ? current() : base::Now();
}

}  // namespace qr
