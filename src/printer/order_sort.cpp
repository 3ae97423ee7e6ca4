/*
 * Reduces each order's JSON to a flat OrderSortData of sort keys, then puts a batch's order ids in
 * the order that a sort name picks. orderSortData reads every key through member, so a missing key
 * or a non-object gives a shared null instead of failing. comparisonFor maps a sort name to a
 * three-way comparison, built from firstThenCommon and commonTieBreak. sortOrders extracts the
 * keys once per order, stable-sorts them with that comparison and returns only the ids. Without a
 * sort name the input order is kept as it is.
 */
#include "printer/order_sort.h"

#include <algorithm>
#include <compare>
#include <functional>
#include <map>

#include "base/strings.h"
#include "printer/values.h"

namespace printer {

namespace {

// Returns a reference to one static null for a non-object or an absent key, so callers can chain
// lookups without checks and the reference never dangles.
const api::Json& member(const api::Json& object, const char* key) {
  static const api::Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Any non-string value, including a number or null, gives "", so numeric names or SKUs are never
// converted to text.
std::string nonEmptyText(const api::Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// Sorting before joining makes the key independent of item order: items "b" and "a" both give
// "a,b". An empty list gives "".
std::string sortedJoined(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return base::Join(texts, ",");
}

using Compare = std::function<std::strong_ordering(const OrderSortData&, const OrderSortData&)>;

// Hand-written because <=> on doubles yields only a partial ordering. A NaN is neither less nor
// greater, so it compares equal to every weight and the tie-break decides.
std::strong_ordering byWeight(double a, double b) {
  if (a < b) return std::strong_ordering::less;
  if (a > b) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::strong_ordering commonTieBreak(const OrderSortData& a, const OrderSortData& b) {
  if (auto c = a.ItemsName <=> b.ItemsName; c != 0) return c;
  if (auto c = a.ItemsSku <=> b.ItemsSku; c != 0) return c;
  if (auto c = a.ShipByDate <=> b.ShipByDate; c != 0) return c;
  return a.CreateTime <=> b.CreateTime;
}

// A first key, then the common tie-break.
template <class Key>
Compare firstThenCommon(Key key, bool descending) {
  // Only the first key is reversed for a descending sort; the common tie-break stays ascending in
  // both directions.
  return [key, descending](const OrderSortData& a, const OrderSortData& b) {
    std::strong_ordering first = key(a, b);
    // 0 <=> less is greater and 0 <=> greater is less, so this flips the ordering and leaves equal
    // unchanged.
    if (descending) first = 0 <=> first;
    return first != 0 ? first : commonTieBreak(a, b);
  };
}

Compare comparisonFor(const std::string& name) {
  using D = const OrderSortData&;
  auto weight = [](D a, D b) { return byWeight(a.Weight, b.Weight); };
  auto dueDate = [](D a, D b) { return a.ShipByDate <=> b.ShipByDate; };
  auto created = [](D a, D b) { return a.CreateTime <=> b.CreateTime; };
  auto count = [](D a, D b) { return a.ItemsCount <=> b.ItemsCount; };
  auto total = [](D a, D b) { return a.ItemsTotal <=> b.ItemsTotal; };
  auto carrier = [](D a, D b) { return a.ShippingCarrier <=> b.ShippingCarrier; };
  // Built once, on the first call. The entries capture nothing, so every later call shares them.
  static const std::map<std::string, Compare> table = {
      {"SKU_ASC",
       [](D a, D b) {
         if (auto c = a.ItemsCount <=> b.ItemsCount; c != 0) return c;
         return a.ItemsSku <=> b.ItemsSku;
       }},
      {"WEIGHT_ASC", firstThenCommon(weight, false)},
      {"WEIGHT_DESC", firstThenCommon(weight, true)},
      {"DUE_DATE_ASC", firstThenCommon(dueDate, false)},
      {"DUE_DATE_DESC", firstThenCommon(dueDate, true)},
      {"CREATED_AT_ASC", firstThenCommon(created, false)},
      {"CREATED_AT_DESC", firstThenCommon(created, true)},
      {"ITEMS_COUNT_ASC", firstThenCommon(count, false)},
      {"ITEMS_COUNT_DESC", firstThenCommon(count, true)},
      {"ITEMS_TOTAL_ASC", firstThenCommon(total, false)},
      {"ITEMS_TOTAL_DESC", firstThenCommon(total, true)},
      {"ITEMS_MODEL_ASC",
       [](D a, D b) {
         if (auto c = a.ItemsName <=> b.ItemsName; c != 0) return c;
         if (auto c = a.ItemsModel <=> b.ItemsModel; c != 0) return c;
         if (auto c = a.ItemsSku <=> b.ItemsSku; c != 0) return c;
         return a.ItemsCount <=> b.ItemsCount;
       }},
      {"ITEMS_DELIVERY_UNIT_ASC", firstThenCommon(carrier, false)},
  };
  const auto it = table.find(name);
  // An unknown or empty name still sorts, by the common tie-break alone.
  return it != table.end() ? it->second : Compare(commonTieBreak);
}

}  // namespace

OrderSortData orderSortData(const api::Json& order) {
  OrderSortData data;
  data.ID = getInt64(member(order, "id"));
  data.CreateTime = getInt64(member(order, "createTime"));
  data.ShipByDate = getInt64(member(order, "shipByDate"));
  data.ShopType = nonEmptyText(member(order, "shopType"));

  std::vector<std::string> names, skus, models;
  const api::Json& items = member(order, "itemList");
  if (items.is_array()) {
    // Counts every element, including the non-object ones skipped below, so ItemsCount can exceed
    // the number of names or SKUs.
    data.ItemsCount = static_cast<int64_t>(items.size());
    for (const api::Json& item : items) {
      if (!item.is_object()) continue;
      if (std::string name = nonEmptyText(member(item, "itemName")); !name.empty()) names.push_back(name);
      // The model's SKU wins; the item's SKU is used only when the model's is missing or empty.
      std::string sku = nonEmptyText(member(item, "modelSku"));
      if (sku.empty()) sku = nonEmptyText(member(item, "itemSku"));
      if (!sku.empty()) skus.push_back(sku);
      if (std::string model = nonEmptyText(member(item, "modelName")); !model.empty()) models.push_back(model);
      data.ItemsTotal += getInt(member(item, "modelQuantityPurchased"));
    }
  }
  data.ItemsName = sortedJoined(std::move(names));
  data.ItemsSku = sortedJoined(std::move(skus));
  data.ItemsModel = sortedJoined(std::move(models));

  const api::Json& packages = member(order, "packageList");
  // Only the first package is consulted; any further packages never affect the carrier or the
  // weight.
  if (packages.is_array() && !packages.empty() && packages[0].is_object()) {
    const api::Json& first = packages[0];
    data.ShippingCarrier = nonEmptyText(member(first, "shippingCarrierName"));
    if (data.ShippingCarrier.empty())
      data.ShippingCarrier = std::to_string(getInt64(member(first, "shippingCarrierId")));
    data.Weight = getFloat64(member(first, "weight"));
  }
  // Also covers orders without a usable first package, because Weight is still its default 0 here.
  if (data.Weight == 0) data.Weight = getFloat64(member(order, "totalWeight"));
  return data;
}

std::vector<int64_t> sortOrders(const std::vector<api::Json>& orders, const std::optional<std::string>& sortName) {
  std::vector<int64_t> ids;
  if (orders.empty()) return ids;
  std::vector<OrderSortData> keyed;
  keyed.reserve(orders.size());
  for (const api::Json& order : orders) keyed.push_back(orderSortData(order));
  if (sortName) {
    const Compare compare = comparisonFor(*sortName);
    // compare(a, b) < 0 turns the three-way result into the strict "less" that std::stable_sort
    // needs. Stability makes the input order the final tie-break when every key is equal.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [&](const OrderSortData& a, const OrderSortData& b) { return compare(a, b) < 0; });
  }
  ids.reserve(keyed.size());
  for (const OrderSortData& data : keyed) ids.push_back(data.ID);
  return ids;
}

}  // namespace printer
