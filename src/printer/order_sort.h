#pragma once

// The order of the orders in one auto-print batch, chosen by the settings'
// sort name. Orders are the JSON objects the order-management service sends;
// every key is read leniently (an absent key or a value of another kind is
// 0 or empty). Texts compare bytewise; the sort is stable.
//
//   sort name                 first key                after an equal first key
//   (none)                    the service's order
//   SKU_ASC                   ItemsCount ascending     ItemsSku ascending, then the service's order
//   WEIGHT_ASC / _DESC        Weight                   the common tie-break
//   DUE_DATE_ASC / _DESC      ShipByDate               the common tie-break
//   CREATED_AT_ASC / _DESC    CreateTime               the common tie-break
//   ITEMS_COUNT_ASC / _DESC   ItemsCount               the common tie-break
//   ITEMS_TOTAL_ASC / _DESC   ItemsTotal               the common tie-break
//   ITEMS_MODEL_ASC           ItemsName ascending      ItemsModel, ItemsSku, ItemsCount ascending,
//                                                      then the service's order
//   ITEMS_DELIVERY_UNIT_ASC   ShippingCarrier          the common tie-break
//   anything else, ""         -                        the common tie-break
//   common tie-break: ItemsName, ItemsSku, ShipByDate, CreateTime ascending, then the service's order
//
// The keys of one order:
//   ID, CreateTime, ShipByDate   "id", "createTime", "shipByDate" as whole numbers
//   ItemsCount                   the number of elements of "itemList" (of any kind)
//   ItemsName, ItemsModel        the non-empty "itemName" / "modelName" texts of the item objects,
//                                sorted, joined with ","
//   ItemsSku                     per item object "modelSku", else "itemSku" (non-empty texts), sorted,
//                                joined with ","
//   ItemsTotal                   the sum of "modelQuantityPurchased"
//   ShippingCarrier              the first package (an object): "shippingCarrierName" when a non-empty
//                                text, else "shippingCarrierId" as a decimal number; "" without one
//   Weight                       the first package's "weight"; when that is 0, "totalWeight"
//   ShopType                     "shopType" when it is a text

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/fields.h"

namespace printer {

struct OrderSortData {
  int64_t ID = 0;
  int64_t ItemsCount = 0;
  int64_t CreateTime = 0;
  std::string ItemsName;
  std::string ItemsSku;
  std::string ItemsModel;
  int64_t ItemsTotal = 0;
  std::string ShippingCarrier;
  double Weight = 0;
  std::string ShopType;
  int64_t ShipByDate = 0;
};

OrderSortData orderSortData(const api::Json& order);

// The orders' identifiers in the batch's order.
std::vector<int64_t> sortOrders(const std::vector<api::Json>& orders, const std::optional<std::string>& sortName);

}  // namespace printer
