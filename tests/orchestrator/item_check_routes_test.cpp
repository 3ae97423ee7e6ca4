// The item-check routes over real HTTP, against the process-wide router that
// orchestrator's Init filled.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orchestrator/item_checking.h"
#include "orchestrator_world.h"
#include "support/http_client.h"

namespace orchestratortest {
namespace {

// The fixture adds nothing of its own; each test builds the stations it needs.
class ItemCheckRoutes : public OrchestratorTest {};

// The cases share one checklist for order 808, with item 5 at quantity 2 and 1 counted. Refused
// requests leave the count at 1, reset brings it to 0, the over-limit counts leave 0, and the last
// count sets 1.5.
TEST_F(ItemCheckRoutes, EachRouteDecodesStrictlyAndForwardsToItemChecking) {
  models::Location station = makeStation("loc_route", {"cam_route"});
  add({makeCamera("cam_route")}, {station});
  changeSettings([](models::AppSettings& s) { s.enableItemChecking = true; });
  models::Order order;
  order.id = 808;
  order.itemList = {{5, "SKU-5", "", "", "Ly", 2, 1}};
  orchestrator::startItemChecking("loc_route", order);

  // count and complete read the live checklist of loc_route and dereference it, so they assume
  // that station still has a checklist.
  auto count = [] { return orchestrator::itemCheckingStatusOf("loc_route")->order->itemList[0].scannedQty; };
  auto complete = [] { return orchestrator::itemCheckingStatusOf("loc_route")->isComplete; };
  // Replies are compared byte for byte, including the envelope and the trailing newline.
  const std::string ok = "{\"code\":\"SUCCESS\",\"data\":\"OK\",\"message\":null}\n";
  auto error = [](const std::string& message) {
    return "{\"code\":\"ERROR\",\"data\":null,\"message\":\"" + message + "\"}\n";
  };
  struct Case {
    std::string name;
    std::string method;
    std::string route;  // after /api/location/item-check/
    std::string body;
    int status;
    std::string reply;
    std::function<void()> check;
  };
  // A case with an empty reply is only checked for the error envelope and the "json: " prefix at
  // 340, not the decoder's full message.
  const Case cases[] = {
      {"an unknown key", "POST", "reset", R"({"locationId":"loc_route","orderId":1})", 400,
       error(R"(json: unknown field \"orderId\")"), [&] { EXPECT_EQ(count(), 1); }},
      {"an empty body", "POST", "skip", "", 400, error("EOF"), [&] { EXPECT_FALSE(complete()); }},
      {"a count of the wrong type", "POST", "manual-update", R"({"locationId":"loc_route","itemId":5,"quantity":"2"})",
       400, "", [&] { EXPECT_EQ(count(), 1); }},
      {"reset, with any method", "GET", "reset", R"({"locationId":"loc_route"})", 200, ok,
       [&] { EXPECT_EQ(count(), 0); }},
      {"a negative count", "POST", "manual-update", R"({"locationId":"loc_route","itemId":5,"quantity":-1})", 500,
       error("quantity must not be negative"), [&] { EXPECT_EQ(count(), 0); }},
      {"a count above the quantity", "POST", "manual-update",
       R"({"locationId":"loc_route","itemId":5,"quantity":3})", 500,
       error("quantity exceeds order requirement (Max: 2.00)"), [&] { EXPECT_EQ(count(), 0); }},
      {"a station without a checklist", "POST", "manual-update",
       R"({"locationId":"loc_nothing","itemId":5,"quantity":1})", 500, error("no active order for this location"),
       [] {}},
      {"a count", "PUT", "manual-update", R"({"locationId":"loc_route","itemId":5,"quantity":1.5})", 200, ok,
       [&] {
         // Fractional counts are accepted: 1.5 of 2 leaves the order open.
         EXPECT_EQ(count(), 1.5);
         EXPECT_FALSE(complete());
       }},
      {"skip of a station without a checklist", "POST", "skip", R"({"locationId":"loc_nothing"})", 200, ok,
       [&] { EXPECT_FALSE(complete()); }},
      {"skip", "POST", "skip", R"({"locationId":"loc_route"})", 200, ok, [&] { EXPECT_TRUE(complete()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request goes over real HTTP to the hub's port. The method varies between cases to show
    // that reset answers a GET the same way as a POST.
    auto reply = testsupport::Request(w.hubPort(), c.method, "/api/location/item-check/" + c.route,
                                      {"Content-Type: application/json"}, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.reply.empty()) {
      EXPECT_NE(reply.body.find(R"("code":"ERROR","data":null,"message":"json: )"), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.reply);
    }
    // Errors and successes alike are expected to be sent as JSON.
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    c.check();
  }
  // The count and the skip reached the clients.
  EXPECT_EQ(messageWith("item-check/update", "locationId", "loc_route").value["isComplete"], false);
  EXPECT_EQ(messageWith("item-check/skip", "locationId", "loc_route").type, "item-check/skip");
}

}  // namespace
}  // namespace orchestratortest
