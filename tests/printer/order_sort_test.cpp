// The order of an auto-print batch, by sort name, and the keys read from
// the service's order objects.

#include "printer/order_sort.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/json.h"

namespace {

using printer::sortOrders;

// Parses a JSON array of orders; a parse failure is reported as a test failure and gives an empty
// list, so the checks after it fail rather than crash.
std::vector<api::Json> parseOrders(const std::string& text) {
  std::vector<api::Json> orders;
  const auto parsed = api::ParseJSON(text);
  EXPECT_TRUE(parsed) << text;
  if (!parsed) return orders;
  for (const api::Json& order : *parsed) orders.push_back(order);
  return orders;
}

// Four orders whose keys differ so that every sort name gives its own
// order (see the key table of each in the comments).
const char* const kOrders = R"([
  {"id": 1, "createTime": 300, "shipByDate": 20, "totalWeight": 5,
   "itemList": [{"itemName": "B", "modelSku": "S2", "modelName": "M2", "modelQuantityPurchased": 1}],
   "packageList": [{"weight": 0, "shippingCarrierName": "Zeta"}]},
  {"id": 2, "createTime": 100, "shipByDate": 30,
   "itemList": [{"itemName": "A", "modelSku": "", "itemSku": "S3", "modelName": "M1", "modelQuantityPurchased": 2},
                {"itemName": "C", "modelSku": "S1", "modelQuantityPurchased": "3"}],
   "packageList": [{"weight": 2, "shippingCarrierId": 7}]},
  {"id": 3.0, "createTime": 200, "shipByDate": 10,
   "itemList": [{"itemName": "A", "modelSku": "S0", "modelName": "M3", "modelQuantityPurchased": 1}],
   "packageList": [{"weight": 9, "shippingCarrierName": "Alpha"}]},
  {"id": "4", "createTime": 150, "shipByDate": 10, "totalWeight": 1}
])";
// count      1 2 1 0          weight      5 2 9 1     carrier  Zeta 7 Alpha ""
// names      B A,C A ""       ship-by     20 30 10 10
// skus       S2 S1,S3 S0 ""   created     300 100 200 150
// quantity   1 5 1 0

TEST(OrderSort, EachSortNameOrdersTheBatch) {
  struct Case {
    std::optional<std::string> sortName;
    std::vector<int64_t> want;
  };
  // With no sort name the service's order is kept; an empty name applies only the common
  // tie-break. For DUE_DATE_ASC the ship-by dates 10, 10, 20, 30 put orders 3 and 4 first, and
  // their tie falls to names, where order 4's empty name comes before order 3's "A", giving 4, 3,
  // 1, 2.
  const std::vector<Case> cases = {
      {std::nullopt, {1, 2, 3, 4}},
      {"", {4, 3, 2, 1}},  // the common tie-break alone: names, SKUs, ship-by, created
      {"NEWEST_FIRST", {4, 3, 2, 1}},
      {"WEIGHT_ASC", {4, 2, 1, 3}},
      {"WEIGHT_DESC", {3, 1, 2, 4}},
      {"DUE_DATE_ASC", {4, 3, 1, 2}},
      {"DUE_DATE_DESC", {2, 1, 4, 3}},
      {"CREATED_AT_ASC", {2, 4, 3, 1}},
      {"CREATED_AT_DESC", {1, 3, 4, 2}},
      {"ITEMS_COUNT_ASC", {4, 3, 1, 2}},
      {"ITEMS_COUNT_DESC", {2, 3, 1, 4}},
      {"ITEMS_TOTAL_ASC", {4, 3, 1, 2}},
      {"ITEMS_TOTAL_DESC", {2, 3, 1, 4}},
      {"SKU_ASC", {4, 3, 1, 2}},
      {"ITEMS_MODEL_ASC", {4, 3, 2, 1}},
      {"ITEMS_DELIVERY_UNIT_ASC", {4, 2, 3, 1}},
  };
  const std::vector<api::Json> orders = parseOrders(kOrders);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.sortName.value_or("(none)"));
    EXPECT_EQ(sortOrders(orders, test.sortName), test.want);
  }
  // An empty batch gives an empty result for any sort name.
  EXPECT_TRUE(sortOrders({}, "WEIGHT_ASC").empty());
}

TEST(OrderSort, TiesFallToTheirOwnNextKeysAndThenToTheServicesOrder) {
  struct Case {
    std::string rule;
    std::string sortName;
    std::string orders;
    std::vector<int64_t> want;
  };
  // In the first model case, order 10's item list holds an object and the number 5, which counts
  // as a second item, so at equal SKU "S1" order 11 (one item) comes before 10. In the last case
  // orders 12 and 13 are equal on every key, so they keep the reply's order.
  const std::vector<Case> cases = {
      {"SKU_ASC: equal counts order by SKU text",
       "SKU_ASC",
       R"([{"id":10,"itemList":[{"modelSku":"B"}]},{"id":11,"itemList":[{"modelSku":"A"}]}])",
       {11, 10}},
      {"SKU_ASC: equal SKUs keep the reply order, whatever the names",
       "SKU_ASC",
       R"([{"id":10,"itemList":[{"modelSku":"A","itemName":"Z"}]},{"id":11,"itemList":[{"modelSku":"A","itemName":"Y"}]}])",
       {10, 11}},
      {"ITEMS_MODEL_ASC: equal names order by model",
       "ITEMS_MODEL_ASC",
       R"([{"id":10,"itemList":[{"itemName":"X","modelName":"M9"}]},{"id":11,"itemList":[{"itemName":"X","modelName":"M1"}]}])",
       {11, 10}},
      {"ITEMS_MODEL_ASC: then by SKU, then by count",
       "ITEMS_MODEL_ASC",
       R"([{"id":10,"itemList":[{"itemName":"X","modelSku":"S1"},5]},{"id":11,"itemList":[{"itemName":"X","modelSku":"S1"}]},
          {"id":12,"itemList":[{"itemName":"X","modelSku":"S0"}]}])",
       {12, 11, 10}},
      {"WEIGHT_DESC: a first package of weight 0 weighs the order's total",
       "WEIGHT_DESC",
       R"([{"id":10,"packageList":[{"weight":3}]},{"id":11,"totalWeight":4,"packageList":[{"weight":0}]}])",
       {11, 10}},
      {"the common tie-break ends with ship-by and creation",
       "WEIGHT_ASC",
       R"([{"id":10,"shipByDate":2,"createTime":1},{"id":11,"shipByDate":1,"createTime":9},
          {"id":12,"shipByDate":1,"createTime":8},{"id":13,"shipByDate":1,"createTime":8}])",
       {12, 13, 11, 10}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.rule);
    EXPECT_EQ(sortOrders(parseOrders(test.orders), test.sortName), test.want);
  }
}

TEST(OrderSort, KeysAreReadLeniently) {
  const auto orders = parseOrders(kOrders);
  // Order 2 shows the lenient reads: names and SKUs are joined in sorted order, the second line's
  // quantity text "3" is added to 2, and with no carrier name the carrier id 7 becomes the text
  // "7".
  const printer::OrderSortData second = printer::orderSortData(orders[1]);
  EXPECT_EQ(second.ID, 2);
  EXPECT_EQ(second.ItemsCount, 2);
  EXPECT_EQ(second.ItemsName, "A,C");
  EXPECT_EQ(second.ItemsSku, "S1,S3");  // "S3" is the item SKU of a line with an empty model SKU
  EXPECT_EQ(second.ItemsModel, "M1");
  EXPECT_EQ(second.ItemsTotal, 5);  // 2 and the text "3"
  EXPECT_EQ(second.ShippingCarrier, "7");
  EXPECT_EQ(second.Weight, 2);

  // An id of the wrong type reads as 0 and a non-text shop type as empty. Every entry of itemList
  // counts toward ItemsCount, objects or not. Because the first package is not an object, the
  // weight comes from totalWeight, whose text "2.5" is read as a number.
  const printer::OrderSortData odd = printer::orderSortData(*api::ParseJSON(
      R"({"id":true,"shopType":7,"itemList":[1,"x",{"itemSku":"X1","modelSku":""}],"packageList":["p",{"weight":3}],
          "totalWeight":"2.5"})"));
  EXPECT_EQ(odd.ID, 0);
  EXPECT_EQ(odd.ShopType, "");
  EXPECT_EQ(odd.ItemsCount, 3);
  EXPECT_EQ(odd.ItemsSku, "X1");
  EXPECT_EQ(odd.ShippingCarrier, "");  // the first package is not an object
  EXPECT_EQ(odd.Weight, 2.5);

  // An empty carrier name with no carrier id gives the text "0".
  const printer::OrderSortData noName =
      printer::orderSortData(*api::ParseJSON(R"({"packageList":[{"shippingCarrierName":""}],"shopType":"tiktok"})"));
  EXPECT_EQ(noName.ShippingCarrier, "0");
  EXPECT_EQ(noName.ShopType, "tiktok");
}

}  // namespace
