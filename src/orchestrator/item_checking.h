#pragma once

// Item checking: the articles a packer scans are ticked off against the
// order being recorded at the station. Each station has at most one
// checklist, made by the order lookup and kept in memory until the station's
// next found order replaces it. While a checklist with an order is
// incomplete, the station takes item scans and refuses new order codes.
//
// Lock order: the checklists' lock may be held while the store's read lock
// is taken (for a sound or the station's audio device); the store lock is
// never held while the checklists' lock is taken. None of these functions
// may therefore be called with the store lock held.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "models/order.h"

namespace orchestrator {

struct ItemCheckingStatus {
  std::string locationId;
  std::optional<models::Order> order;
  base::Time scannedAt;  // when the checklist was made
  bool isComplete = false;
};

// Puts a new checklist for the order in place of the station's old one. An
// order with nothing to scan (no items, or only quantities of 0) is
// complete from the start, so it never holds the station up.
void startItemChecking(const std::string& locationID, models::Order order);

// A scanned code as an article of the station's open checklist: true when
// it was taken (counted, or refused as one piece too many); false when item
// checking is off, the station has no open checklist or no item matches, so
// that the code goes on as a command or an order code.
bool HandleItemScan(const std::string& locationID, const std::string& code);

// Counts of the station's checklist back to 0 ("MW.ITEM.RESET").
void ResetItemChecking(const std::string& locationID);

// The station's checklist counts as complete without further scans
// ("MW.ITEM.SKIP").
void SkipItemChecking(const std::string& locationID);

// Sets the count of one item of the station's checklist by hand: between 0
// and the item's quantity (a count above it plays the error sound).
base::Status ManualUpdateItemQty(const std::string& locationID, int64_t itemID, double quantity);

// The order gate: the id of the station's order while its checklist holds
// an order and is incomplete; none otherwise.
std::optional<int64_t> incompleteOrderOf(const std::string& locationID);

// A copy of the station's checklist, none when it has none.
std::optional<ItemCheckingStatus> itemCheckingStatusOf(const std::string& locationID);

}  // namespace orchestrator
