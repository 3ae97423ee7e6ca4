#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/http.h"

namespace net {

inline constexpr const char* kBodyTooLarge = "http: request body too large";
// A body that came slower than the server's minimum rate.
inline constexpr const char* kBodyTooSlow = "http: request body too slow";
// A live body that fell silent for longer than the server allows.
inline constexpr const char* kBodySilent = "http: request body stopped";

// Wraps a reader so that it fails with "http: request body too large" once
// more than limit bytes would be read; onExceeded runs when that happens.
std::unique_ptr<BodyReader> LimitBody(std::unique_ptr<BodyReader> inner, size_t limit,
                                      std::function<void()> onExceeded = {});

// A reader over bytes held in memory.
std::unique_ptr<BodyReader> StringBody(std::string data);

}  // namespace net
