#include "orchestrator/item_checking.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "api/json.h"
#include "orchestrator/module_log.h"
#include "orchestrator/station_notices.h"
#include "store/store.h"

namespace orchestrator {

namespace {

// The checklists by station. Taken before the store's read lock where both
// are needed, never after it (see item_checking.h).
std::shared_mutex itemCheckingMu;
std::map<std::string, ItemCheckingStatus> itemCheckingStates;

// What a change of a checklist tells the station and the clients. It is
// gathered under the checklists' lock and delivered after it is released,
// so that no player start and no task start runs under the lock.
struct Notice {
  std::string sound;  // none when empty
  std::string device;
  std::string type;  // no message when empty
  api::Json value;
};

void deliver(Notice notice) {
  if (!notice.sound.empty()) playSound(notice.sound, notice.device);
  if (!notice.type.empty()) broadcastInTask(std::move(notice.type), std::move(notice.value));
}

std::string orDefault(const std::string& sound, const char* fallback) { return sound.empty() ? fallback : sound; }

// The store readers below take its read lock briefly; callers may hold the
// checklists' lock.
std::string audioDeviceOf(const std::string& locationID) {
  return store::Read([&](const store::Config& config) -> std::string {
    for (const models::Location& station : config.Locations) {
      if (station.id == locationID) return station.audioDevice;
    }
    return "";
  });
}

std::string errorSound() {
  return store::Read(
      [](const store::Config& config) { return orDefault(config.Settings.itemCheckErrorSound, "system_error"); });
}

std::string successSound() {
  return store::Read(
      [](const store::Config& config) { return orDefault(config.Settings.itemCheckSuccessSound, "system_success"); });
}

// "item-check/update" with the checklist as it now is, and the sound that
// goes with the change (none when empty).
Notice updateNotice(const ItemCheckingStatus& state, std::string sound = "", std::string device = "") {
  return {std::move(sound), std::move(device), "item-check/update",
          api::Json{{"locationId", state.locationId},
                    {"order", api::ToJSON(*state.order)},
                    {"isComplete", state.isComplete}}};
}

// The station's checklist when it holds an order; callers hold the lock.
ItemCheckingStatus* checklistWithOrder(const std::string& locationID) {
  auto it = itemCheckingStates.find(locationID);
  if (it == itemCheckingStates.end() || !it->second.order) return nullptr;
  return &it->second;
}

// The first item, in order, that any of the match fields (in their order)
// names with exactly the code. Names other than "sku", "barcode" and
// "serial" are passed over.
models::OrderItem* matchingItem(models::Order& order, const std::vector<std::string>& matchFields,
                                const std::string& code) {
  for (models::OrderItem& item : order.itemList) {
    for (const std::string& name : matchFields) {
      const std::string* value = name == "sku"       ? &item.sku
                                 : name == "barcode" ? &item.barcode
                                 : name == "serial"  ? &item.serial
                                                     : nullptr;
      if (value != nullptr && *value == code) return &item;
    }
  }
  return nullptr;
}

struct ScanRules {
  bool enabled = false;
  std::vector<std::string> matchFields;
  std::string errorSound;
};

ScanRules scanRules() {
  return store::Read([](const store::Config& config) {
    const models::AppSettings& settings = config.Settings;
    return ScanRules{settings.enableItemChecking, settings.itemMatchFields,
                     orDefault(settings.itemCheckErrorSound, "system_error")};
  });
}

// A piece of the item counted; the whole order may be complete with it.
Notice countPiece(ItemCheckingStatus& state, models::OrderItem& item) {
  item.scannedQty += 1;
  log().Info().Str("locID", state.locationId).Str("item", item.name).Float("newQty", item.scannedQty).Msg(
      "[item-check] Item scanned successfully");
  if (!state.order->complete()) return updateNotice(state);
  state.isComplete = true;
  log().Info().Str("locID", state.locationId).Int("orderID", state.order->id).Msg("[item-check] Order check completed");
  return updateNotice(state, successSound(), audioDeviceOf(state.locationId));
}

}  // namespace

void startItemChecking(const std::string& locationID, models::Order order) {
  const int64_t orderID = order.id;
  {
    std::unique_lock lock(itemCheckingMu);
    const bool nothingToScan = order.complete();
    itemCheckingStates[locationID] = ItemCheckingStatus{locationID, std::move(order), base::Now(), nothingToScan};
  }
  log().Info().Str("locID", locationID).Int("orderID", orderID).Msg("[item-check] Initialized checking state");
}

bool HandleItemScan(const std::string& locationID, const std::string& code) {
  const ScanRules rules = scanRules();
  if (!rules.enabled) return false;
  Notice notice;
  {
    std::unique_lock lock(itemCheckingMu);
    ItemCheckingStatus* state = checklistWithOrder(locationID);
    if (state == nullptr || state->isComplete) return false;
    models::OrderItem* item = matchingItem(*state->order, rules.matchFields, code);
    if (item == nullptr) {
      log().Debug().Str("locID", locationID).Str("code", code).Msg("[item-check] No matching item found for code");
      return false;
    }
    if (item->satisfied()) {
      log().Warn().Str("locID", locationID).Str("item", item->name).Msg(
          "[item-check] Item already satisfied, but scanned again");
      notice = Notice{rules.errorSound, audioDeviceOf(locationID), "item-check/error",
                      api::Json{{"locationId", locationID}, {"error", "ITEM_ALREADY_SATISFIED"},
                                {"item", api::ToJSON(*item)}}};
    } else {
      notice = countPiece(*state, *item);
    }
  }
  deliver(std::move(notice));
  return true;
}

void ResetItemChecking(const std::string& locationID) {
  Notice notice;
  {
    std::unique_lock lock(itemCheckingMu);
    ItemCheckingStatus* state = checklistWithOrder(locationID);
    if (state == nullptr) return;
    for (models::OrderItem& item : state->order->itemList) item.scannedQty = 0;
    // An order with nothing to scan stays complete, as it started.
    state->isComplete = state->order->complete();
    log().Info().Str("locID", locationID).Int("orderID", state->order->id).Msg(
        "[item-check] Reset items scan progress");
    notice = updateNotice(*state);
  }
  deliver(std::move(notice));
}

void SkipItemChecking(const std::string& locationID) {
  {
    std::unique_lock lock(itemCheckingMu);
    auto it = itemCheckingStates.find(locationID);
    if (it == itemCheckingStates.end()) return;
    it->second.isComplete = true;
  }
  log().Info().Str("locID", locationID).Msg("[item-check] Skipped item checking for this order");
  broadcastInTask("item-check/skip", api::Json{{"locationId", locationID}});
}

base::Status ManualUpdateItemQty(const std::string& locationID, int64_t itemID, double quantity) {
  const std::string refusalSound = errorSound();
  Notice notice;
  base::Status result = base::Ok();
  {
    std::unique_lock lock(itemCheckingMu);
    ItemCheckingStatus* state = checklistWithOrder(locationID);
    if (state == nullptr) return base::Fail("no active order for this location");
    auto& items = state->order->itemList;
    auto item = std::find_if(items.begin(), items.end(), [&](const models::OrderItem& i) { return i.id == itemID; });
    if (item == items.end()) return base::Fail("item not found in order");
    if (quantity < 0) return base::Fail("quantity must not be negative");
    if (quantity > item->quantity) {
      notice = Notice{refusalSound, audioDeviceOf(locationID), "", nullptr};
      result = base::Fail(fmt::format("quantity exceeds order requirement (Max: {:.2f})", item->quantity));
    } else {
      item->scannedQty = quantity;
      // Lowering a count reopens a completed checklist.
      state->isComplete = state->order->complete();
      if (state->isComplete) {
        log().Info().Str("locID", locationID).Int("orderID", state->order->id).Msg(
            "[item-check] Order check completed via manual update");
        notice = updateNotice(*state, successSound(), audioDeviceOf(locationID));
      } else {
        notice = updateNotice(*state);
      }
    }
  }
  deliver(std::move(notice));
  return result;
}

std::optional<int64_t> incompleteOrderOf(const std::string& locationID) {
  std::shared_lock lock(itemCheckingMu);
  auto it = itemCheckingStates.find(locationID);
  if (it == itemCheckingStates.end() || !it->second.order || it->second.isComplete) return std::nullopt;
  return it->second.order->id;
}

std::optional<ItemCheckingStatus> itemCheckingStatusOf(const std::string& locationID) {
  std::shared_lock lock(itemCheckingMu);
  auto it = itemCheckingStates.find(locationID);
  if (it == itemCheckingStates.end()) return std::nullopt;
  return it->second;
}

}  // namespace orchestrator
