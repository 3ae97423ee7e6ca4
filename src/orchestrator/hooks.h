#pragma once

// What the scan routing asks of item checking and of the order lookup. Each
// is installed once by the owner's start-up, before the service serves, and
// only read afterwards; an unset one is skipped (it answers "no item", "not
// blocked").

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "models/location.h"

namespace orchestrator {

// HandleItemScan: true when the code was an item of the station's current
// order and has been handled (counted or refused as one too many).
inline std::function<bool(const std::string& locationID, const std::string& code)> HandleItemScanHook;

// ResetItemChecking and SkipItemChecking: the codes "MW.ITEM.RESET" and
// "MW.ITEM.SKIP".
inline std::function<void(const std::string& locationID)> ResetItemCheckingHook;
inline std::function<void(const std::string& locationID)> SkipItemCheckingHook;

// The order gate: the id of the station's current order while its checklist
// holds an order and is not complete; none otherwise. Asked only while item
// checking is on, with no store lock held.
inline std::function<std::optional<int64_t>(const std::string& locationID)> IncompleteOrderHook;

// processOrderLifecycle: the cloud lookup of a recorded order code, started
// in a task of its own with a copy of the station.
inline std::function<void(const models::Location& station, const std::string& code, bool autoMarkOrderPacked)>
    OrderLifecycleHook;

}  // namespace orchestrator
