#pragma once

// The station's own copy of a looked-up order: what item checking counts
// scans against. (The cloud's order record, which the interface is shown,
// is cloud::Order.)

#include <string>
#include <tuple>
#include <vector>

#include "api/fields.h"

namespace models {

struct OrderPackage {
  api::Int64 id = 0;
  std::string trackingNumber;
  std::string logisticsStatus;

  static constexpr auto jsonFields() {
    using api::field;
    return std::tuple{field("id", &OrderPackage::id), field("trackingNumber", &OrderPackage::trackingNumber),
                      field("logisticsStatus", &OrderPackage::logisticsStatus)};
  }
};

// One article of the order. It is satisfied once scannedQty reaches
// quantity.
struct OrderItem {
  api::Int64 id = 0;
  std::string sku;
  std::string barcode;
  std::string serial;
  std::string name;
  double quantity = 0;
  double scannedQty = 0;

  bool satisfied() const { return scannedQty >= quantity; }

  static constexpr auto jsonFields() {
    using api::field;
    return std::tuple{field("id", &OrderItem::id),
                      field("sku", &OrderItem::sku),
                      field("barcode", &OrderItem::barcode),
                      field("serial", &OrderItem::serial),
                      field("name", &OrderItem::name),
                      field("quantity", &OrderItem::quantity),
                      field("scannedQty", &OrderItem::scannedQty, api::kOmitEmpty)};
  }
};

struct Order {
  api::Int64 id = 0;
  std::string orderStatus;
  // Null when the cloud's order had none (it leaves empty lists out).
  api::NullableList<OrderPackage> packageList;
  api::NullableList<OrderItem> itemList;

  // Every item satisfied; an order without items has nothing left to scan.
  bool complete() const {
    for (const OrderItem& item : itemList) {
      if (!item.satisfied()) return false;
    }
    return true;
  }

  static constexpr auto jsonFields() {
    using api::field;
    return std::tuple{field("id", &Order::id), field("orderStatus", &Order::orderStatus),
                      field("packageList", &Order::packageList), field("itemList", &Order::itemList)};
  }
};

}  // namespace models
