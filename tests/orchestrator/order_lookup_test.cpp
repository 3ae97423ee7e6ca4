// The cloud lookup of a recorded order code, against the cloud stand-in:
// what the clients are told, what the station hears, when the order is
// marked packed and when its items become the station's checklist; and the
// road from an order scan through its checklist to the next order.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/cloud_api.h"
#include "jobs/recording_events.h"
#include "orchestrator/item_checking.h"
#include "orchestrator/order_lookup.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator_world.h"
#include "support/temp_dir.h"

namespace orchestratortest {
namespace {

using Play = fakes::FakeSoundPlayer::Play;

const std::string kLookup = "/api/orders/lookup";
const std::string kPackState = "/api/orders/pack-state";

// A cloud order as the stand-in keeps it and the interface is shown it
// (keys in the record's order, none empty).
api::Json cloudOrder(int64_t id, const std::string& orderSn, api::Json items) {
  // The package gets id times ten and tracking "TRK-" plus the order code: cloudOrder(1002,
  // "LK-1002", …) yields package 10020 with tracking "TRK-LK-1002", which is why looking up
  // "TRK-LK-1002" finds order2.
  return {{"id", id},
          {"orderSn", orderSn},
          {"orderStatus", "READY_TO_SHIP"},
          {"packageList", {{{"id", id * 10}, {"trackingNumber", "TRK-" + orderSn}}}},
          {"itemList", std::move(items)}};
}

// Every item built here carries a sku, which is the first match field, so skuItem(2, "SKU-R2", 2)
// needs two scans of "SKU-R2" before it counts as done.
api::Json skuItem(int64_t id, const std::string& sku, double quantity) {
  return {{"id", id}, {"itemName", "Áo thun"}, {"modelSku", "M-" + sku}, {"sku", sku}, {"name", "Áo"},
          {"quantity", quantity}};
}

// The body expected on "location/order/sub" when a lookup fails; the reason is "not_found",
// "api_error" or the status the cloud answered with.
api::Json failure(const std::string& station, const std::string& code, const std::string& reason) {
  return {{"locationId", station}, {"code", code}, {"reason", reason}, {"success", false}};
}

// The body expected when a lookup succeeds: the seeded order comes back unchanged as originalData,
// next to the cloud's already-packed flag.
api::Json found(const std::string& station, const std::string& code, const api::Json& order, bool packed) {
  return {{"locationId", station}, {"code", code}, {"originalData", order}, {"isAlreadyPacked", packed},
          {"success", true}};
}

// Both stations share camera "cam_look" and differ only in audio device and video type, so each
// case can choose packing or unboxing by station id alone.
class OrderLookup : public OrchestratorTest {
 protected:
  void SetUp() override {
    OrchestratorTest::SetUp();
    models::Location packing = makeStation("loc_look", {"cam_look"});
    packing.audioDevice = "Loa L";
    models::Location unboxing = makeStation("loc_unbox", {"cam_look"});
    unboxing.audioDevice = "Loa U";
    // The unboxing video type is what keeps the "loc_unbox" case from marking the order packed,
    // even though that case passes autoMark as true.
    unboxing.videoType = "unboxing";
    add({makeCamera("cam_look")}, {packing, unboxing});
    // Item checking must be on for a found order to replace the station's checklist; the named
    // sounds let the cases compare plays as exact sound and device pairs.
    changeSettings([](models::AppSettings& s) {
      s.enableItemChecking = true;
      s.itemMatchFields = std::vector<std::string>{"sku", "barcode", "serial"};
      s.alreadyPackagedSound = "noti_order_packed";
      s.itemCheckSuccessSound = "item_done";
    });
  }

  // A station missing from the store records a failure but returns an empty Location, so the rest
  // of the test still runs.
  models::Location station(const std::string& id) {
    auto found = stationNow(id);
    EXPECT_TRUE(found);
    return found ? *found : models::Location{};
  }
};

TEST_F(OrderLookup, EachAnswerOfTheCloudReachesTheClientsWithItsSoundMarkAndChecklist) {
  auto& cloud = w.cloud();
  const api::Json order1 = cloudOrder(1001, "LK-1001", {skuItem(11, "SKU-1", 2)});
  const api::Json order2 = cloudOrder(1002, "LK-1002", {skuItem(21, "SKU-2", 1)});
  const api::Json order3 = cloudOrder(1003, "LK-1003", {skuItem(31, "SKU-3", 1)});
  // Its only item has the text id "A-41", which checklistOrderOf refuses.
  const api::Json order4 = cloudOrder(1004, "LK-1004", {{{"id", "A-41"}, {"sku", "SKU-4"}, {"quantity", 1}}});
  // Its order id is the text "1005", and it has no status or package list.
  const api::Json order5 = {{"id", "1005"}, {"orderSn", "LK-1005"}, {"itemList", {skuItem(51, "SKU-5", 1)}}};
  const api::Json order6 = cloudOrder(1006, "LK-1006", {skuItem(61, "SKU-6", 1)});
  // An item with no sku: only the barcode, the second match field, can name it.
  const api::Json barcodeOnly =
      cloudOrder(1007, "LK-1007", {{{"id", 71}, {"name", "Sạc"}, {"quantity", 1}, {"barcode", "8930000000011"}}});
  // A valid success reply, used by the slow case where only its delay past kOrderCallDeadline
  // makes the lookup fail.
  const std::string lookupReply =
      R"({"code":"SUCCESS","data":{"status":"found","order":{"id":1},"isAlreadyPacked":false}})";

  struct Case {
    std::string name;
    std::string code;
    std::function<void()> arrange;  // what the cloud is told to answer
    api::Json message;              // "location/order/sub"
    std::vector<Play> sounds;
    bool marked = false;  // asked to mark the order packed
    std::optional<int64_t> checklist;  // the station's new checklist; none: none made
    std::string station = "loc_look";
    // Passed to processOrderLifecycle; the tracking-number case sets it to false, so that order is
    // found but never marked.
    bool autoMark = true;
    std::function<void()> then = [] {};
  };
  // Fields are filled by position: name, code, arrange, message, sounds, marked, checklist, then
  // the optional station, autoMark and then.
  const Case cases[] = {
      {"a found order is marked packed and its items become the checklist", "LK-1001",
       [&] { cloud.api().SeedOrder(order1); }, found("loc_look", "LK-1001", order1, false), {}, true, 1001},
      {"a found order by its tracking number", "TRK-LK-1002", [&] { cloud.api().SeedOrder(order2); },
       found("loc_look", "TRK-LK-1002", order2, false), {}, false, 1002, "loc_look", false},
      {"an order packed before plays the already-packed sound and is marked again", "LK-1003",
       [&] { cloud.api().SeedOrder(order3, true); }, found("loc_look", "LK-1003", order3, true),
       {{"noti_order_packed", "Loa L"}}, true, 1003},
      {"an unboxing recording never marks the order packed", "LK-1006", [&] { cloud.api().SeedOrder(order6); },
       found("loc_unbox", "LK-1006", order6, false), {}, false, 1006, "loc_unbox"},
      {"item ids that are texts make no checklist", "LK-1004", [&] { cloud.api().SeedOrder(order4); },
       found("loc_look", "LK-1004", order4, false), {}, true, std::nullopt},
      {"an order id that is a text makes no checklist", "LK-1005", [&] { cloud.api().SeedOrder(order5); },
       found("loc_look", "LK-1005", order5, false), {}, true, std::nullopt},
      {"items known only by their barcode can be completed", "LK-1007",
       [&] { cloud.api().SeedOrder(barcodeOnly); }, found("loc_look", "LK-1007", barcodeOnly, false), {}, true,
       1007, "loc_look", true,
       [&] {
         // The single barcode scan fills the one-piece item, so the checklist completes and the
         // success sound plays once; clearing the sounds afterwards keeps this case's expected
         // list empty.
         EXPECT_TRUE(orchestrator::HandleItemScan("loc_look", "8930000000011"));
         EXPECT_EQ(orchestrator::incompleteOrderOf("loc_look"), std::nullopt);
         EXPECT_TRUE(w.sounds().WaitForPlays(1));
         w.sounds().Clear();
       }},
      {"an unknown order plays the error sound", "LK-NONE", [] {}, failure("loc_look", "LK-NONE", "not_found"),
       {{"system_error", "Loa L"}}, false, std::nullopt},
      {"found without an order", "LK-EMPTY", [&] { cloud.api().ScriptLookup("LK-EMPTY", "found"); },
       failure("loc_look", "LK-EMPTY", "found"), {}, false, std::nullopt},
      {"any other status is the reason, without a sound", "LK-CANCEL",
       [&] { cloud.api().ScriptLookup("LK-CANCEL", "cancelled", cloudOrder(9, "LK-CANCEL", api::Json::array())); },
       failure("loc_look", "LK-CANCEL", "cancelled"), {}, false, std::nullopt},
      {"a cloud error", "LK-ERR",
       [&] { cloud.Script(kLookup, fakes::CloudReply(500, R"({"code":"INTERNAL","error":{"message":"boom"}})")); },
       failure("loc_look", "LK-ERR", "api_error"), {{"system_error", "Loa L"}}, false, std::nullopt},
      {"a reply that is no success", "LK-ODD",
       [&] { cloud.Script(kLookup, fakes::CloudReply(200, R"({"code":"PENDING","data":{"status":"found"}})")); },
       failure("loc_look", "LK-ODD", "api_error"), {{"system_error", "Loa L"}}, false, std::nullopt},
      {"a reply without a status", "LK-NOSTATUS",
       [&] { cloud.Script(kLookup, fakes::CloudReply(200, R"({"code":"SUCCESS","data":{"status":""}})")); },
       failure("loc_look", "LK-NOSTATUS", "api_error"), {{"system_error", "Loa L"}}, false, std::nullopt},
      {"a reply slower than the deadline", "LK-SLOW",
       [&] { cloud.Script(kLookup, fakes::CloudReply(200, lookupReply, {}, kOrderCallDeadline + 1s)); },
       failure("loc_look", "LK-SLOW", "api_error"), {{"system_error", "Loa L"}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The station's earlier checklist, complete so that it let this order in.
    models::Order earlier;
    // An order with id 1 and no items counts as complete, so it lets the looked-up order in; a
    // case that makes no checklist leaves it in place, which is why the checks fall back to id 1
    // and expect it complete.
    earlier.id = 1;
    orchestrator::startItemChecking(c.station, earlier);
    // Requests and sounds from the previous case are cleared before this case scripts the cloud.
    cloud.ClearRequests();
    w.sounds().Clear();
    c.arrange();

    orchestrator::processOrderLifecycle(station(c.station), c.code, c.autoMark);
    EXPECT_EQ(messageWith("location/order/sub", "code", c.code).value, c.message);
    // A single lookup per code, whose body is just {"identity": code}.
    ASSERT_EQ(cloud.Requests(kLookup).size(), 1u);
    EXPECT_EQ(cloud.Requests(kLookup)[0].json(), (api::Json{{"identity", c.code}}));
    auto checklist = orchestrator::itemCheckingStatusOf(c.station);
    ASSERT_TRUE(checklist && checklist->order);
    // For example, "LK-1004" has no checklist value, so the station must still hold order 1,
    // complete; for "LK-1001" it must hold 1001, incomplete.
    EXPECT_EQ(checklist->order->id, c.checklist.value_or(1));
    EXPECT_EQ(checklist->isComplete, !c.checklist.has_value());
    // Runs after the checklist checks and before the sound checks, so sounds it consumes and
    // clears do not count against the case.
    c.then();

    if (c.marked) {
      // The mark may reach the cloud after processOrderLifecycle returns, so it is waited for.
      ASSERT_TRUE(cloud.WaitForRequests(kPackState, 1, 5s));
      EXPECT_EQ(cloud.Requests(kPackState)[0].json(), (api::Json{{"identity", c.code}, {"packState", 1}}));
    }
    if (!c.sounds.empty()) {
      EXPECT_TRUE(w.sounds().WaitForPlays(c.sounds.size()));
    }
    // The pause lets late sounds or late pack marks arrive, so the exact comparisons below also
    // catch extras, not only missing ones.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(w.sounds().Plays(), c.sounds);
    EXPECT_EQ(cloud.Requests(kPackState).size(), c.marked ? 1u : 0u);
  }
  // The mark stuck: the order now answers as packed.
  orchestrator::processOrderLifecycle(station("loc_look"), "LK-1001", false);
  EXPECT_EQ(messageWith("location/order/sub", "code", "LK-1001").value["isAlreadyPacked"], true);
}

TEST_F(OrderLookup, ChecklistsCopyTheItemsTheMatchFieldsCanName) {
  cloud::Order order;
  // A whole number held as a double must come out as the integer 4242.
  order.id = 4242.0;
  order.orderSn = "SN";
  order.packageList = {{api::Json(7.0), "TRK-7", "shipped"}};
  cloud::OrderItem shirt;
  shirt.id = 1.0;
  shirt.modelSku = "M-1";
  shirt.sku = "SKU-1";
  shirt.barcode = "893";
  shirt.serial = "SN-1";
  shirt.name = "Áo";
  shirt.quantity = 2;
  order.itemList = {shirt};
  auto checklist = orchestrator::checklistOrderOf(order);
  ASSERT_TRUE(checklist) << checklist.error().message();
  // The expected checklist has no orderSn or modelSku, gives integer ids and an empty orderStatus,
  // and keeps only the fields the match fields can name, plus name and quantity.
  EXPECT_EQ(api::ToJSON(*checklist),
            (api::Json{{"id", 4242},
                       {"orderStatus", ""},
                       {"packageList", {{{"id", 7}, {"trackingNumber", "TRK-7"}, {"logisticsStatus", "shipped"}}}},
                       {"itemList",
                        {{{"id", 1},
                          {"sku", "SKU-1"},
                          {"barcode", "893"},
                          {"serial", "SN-1"},
                          {"name", "Áo"},
                          {"quantity", 2}}}}}));

  // The cloud leaves an empty list out; the checklist then holds none (null).
  cloud::Order unpacked = order;
  // The package list is emptied so the output can be checked for a null packageList rather than an
  // empty array.
  unpacked.packageList.clear();
  auto withoutPackages = orchestrator::checklistOrderOf(unpacked);
  ASSERT_TRUE(withoutPackages) << withoutPackages.error().message();
  EXPECT_TRUE(api::ToJSON(*withoutPackages)["packageList"].is_null());

  struct Refusal {
    std::string name;
    std::function<void(cloud::Order&)> change;
  };
  // Each refusal changes one field of a copy of the valid order; a text id or a fractional id must
  // make checklistOrderOf fail.
  const Refusal refusals[] = {
      {"order id as a text", [](cloud::Order& o) { o.id = "4242"; }},
      {"package id with a fraction", [](cloud::Order& o) { o.packageList[0].id = 7.5; }},
      {"item id as a text", [](cloud::Order& o) { o.itemList[0].id = "1"; }},
  };
  for (const Refusal& refusal : refusals) {
    cloud::Order changed = order;
    refusal.change(changed);
    EXPECT_FALSE(orchestrator::checklistOrderOf(changed)) << refusal.name;
  }
}

TEST_F(OrderLookup, WithoutACloudClientTheClientsHearOfAnApiErrorAndNoSoundPlays) {
  // With this base address the test expects no cloud client at all: the lookup reports api_error,
  // no request is recorded and no error sound plays.
  testsupport::ScopedEnv noCloud("KIVANDOR_CLOUD_BASE_URL", "ftp://127.0.0.1/");
  orchestrator::processOrderLifecycle(station("loc_look"), "LK-NOCLIENT", true);
  EXPECT_EQ(messageWith("location/order/sub", "code", "LK-NOCLIENT").value,
            failure("loc_look", "LK-NOCLIENT", "api_error"));
  // Marking packed without a client must also send nothing, checked after the same pause.
  orchestrator::markOrderPacked("loc_look", "LK-NOCLIENT");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(w.sounds().Plays().empty());
  EXPECT_TRUE(w.cloud().Requests().empty());
}

TEST_F(OrderLookup, AnOrderScanBecomesTheChecklistThatHoldsTheNextOrderUntilItsItemsAreScanned) {
  changeSettings([](models::AppSettings& s) {
    s.getOrderInfo = true;
    s.autoMarkOrderPacked = true;
    s.enableItemChecking = true;
    s.itemMatchFields = std::vector<std::string>{"sku", "barcode", "serial"};
    s.itemCheckErrorSound = "item_error";
    s.itemCheckSuccessSound = "item_done";
  });
  models::Location road = makeStation("loc_road", {"cam_road"});
  road.audioDevice = "Loa R";
  add({makeCamera("cam_road")}, {road});
  // Two items, one with quantity 2, so this checklist completes after exactly three scans.
  const api::Json order = cloudOrder(2001, "LK-ROAD-1", {skuItem(1, "SKU-R1", 1), skuItem(2, "SKU-R2", 2)});
  w.cloud().api().SeedOrder(order);

  // The scan starts recording, looks the order up, marks it packed and makes order 2001 the
  // station's incomplete checklist.
  ASSERT_TRUE(orchestrator::OrchestrateLocationEvent("loc_road", "LK-ROAD-1"));
  EXPECT_EQ(messageWith("location/order/sub", "code", "LK-ROAD-1").value, found("loc_road", "LK-ROAD-1", order, false));
  ASSERT_TRUE(w.cloud().WaitForRequests(kPackState, 1, 5s));
  EXPECT_EQ(orchestrator::incompleteOrderOf("loc_road"), 2001);

  // While order 2001 still has items unscanned, the next code is refused and the first recording
  // keeps running.
  auto refused = orchestrator::OrchestrateLocationEvent("loc_road", "LK-ROAD-2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "current order incomplete");
  EXPECT_TRUE(jobs::IsCodeRecording("loc_road", "LK-ROAD-1"));

  // One scan of SKU-R1 and two of SKU-R2 meet both quantities.
  for (const char* piece : {"SKU-R1", "SKU-R2", "SKU-R2"}) EXPECT_TRUE(orchestrator::HandleItemScan("loc_road", piece));
  EXPECT_EQ(orchestrator::incompleteOrderOf("loc_road"), std::nullopt);
  ASSERT_TRUE(orchestrator::OrchestrateLocationEvent("loc_road", "LK-ROAD-2"));
  EXPECT_TRUE(jobs::IsCodeRecording("loc_road", "LK-ROAD-2"));
  // The second order is not on the cloud: its lookup fails and leaves the
  // complete checklist, which holds nothing up.
  EXPECT_EQ(messageWith("location/order/sub", "code", "LK-ROAD-2").value,
            failure("loc_road", "LK-ROAD-2", "not_found"));
  // The failed lookup leaves the completed checklist of 2001 in place, so nothing holds up a
  // further code.
  EXPECT_EQ(orchestrator::incompleteOrderOf("loc_road"), std::nullopt);
  // A buffer of 0 ends the recording at once, so no job is left running after the test.
  ASSERT_TRUE(jobs::StopLocationEventWithBuffer("loc_road", 0));
}

}  // namespace
}  // namespace orchestratortest
