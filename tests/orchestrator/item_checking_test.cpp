// Item checking: how scanned articles are matched and counted against a
// station's checklist, what the station hears and the clients are told, the
// manual counts, reset and skip, and the order of the checklists' lock and
// the store lock.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "orchestrator/item_checking.h"
#include "orchestrator_world.h"
#include "store/store.h"

namespace orchestratortest {
namespace {

using Play = fakes::FakeSoundPlayer::Play;

// Builds an item with empty barcode and serial and the name "Item <id>". It leaves scannedQty at
// its default, which the cases read as 0.
models::OrderItem item(int64_t id, std::string sku, double quantity) {
  models::OrderItem made;
  made.id = id;
  made.sku = std::move(sku);
  made.name = "Item " + std::to_string(id);
  made.quantity = quantity;
  return made;
}

models::Order orderOf(int64_t id, std::vector<models::OrderItem> items) {
  models::Order order;
  order.id = id;
  order.itemList = std::move(items);
  return order;
}

// Every test uses station kStation, whose sounds play on "Loa I". The fixture starts with matching
// on sku, barcode and serial and with named error and success sounds.
class ItemChecking : public OrchestratorTest {
 protected:
  void SetUp() override {
    OrchestratorTest::SetUp();
    models::Location station = makeStation(kStation, {"cam_item"});
    station.audioDevice = "Loa I";
    add({makeCamera("cam_item")}, {station});
    useSettings({"sku", "barcode", "serial"}, "item_error", "item_done");
  }

  // All four item-checking settings are written together, so each case starts from settings it
  // fully chose.
  void useSettings(std::vector<std::string> matchFields, std::string errorSound, std::string successSound,
                   bool checking = true) {
    changeSettings([&](models::AppSettings& s) {
      s.enableItemChecking = checking;
      s.itemMatchFields = matchFields;
      s.itemCheckErrorSound = errorSound;
      s.itemCheckSuccessSound = successSound;
    });
  }

  // Returns a copy of kStation's checklist. If there is none, it fails an expectation and returns
  // an empty Order so the caller can go on.
  models::Order checklist() {
    auto status = orchestrator::itemCheckingStatusOf(kStation);
    EXPECT_TRUE(status && status->order);
    return status && status->order ? *status->order : models::Order{};
  }

  // The next item message of the station, which must be of the type.
  ws::Message itemMessage(const std::string& type) {
    // messageWith filters by type and locationId. When nothing came, the type check fails on
    // "<nothing>".
    ws::Message message = messageWith(type, "locationId", kStation);
    EXPECT_EQ(message.type, type);
    return message;
  }

  // No further item message came, and the station heard exactly these sounds.
  void expectQuietAfter(const std::vector<Play>& sounds) {
    // The test waits for the expected plays first, then sleeps so that a surplus sound would be
    // recorded before the equality check. After that sleep, 1ms is enough to look for stray
    // messages.
    if (!sounds.empty()) {
      EXPECT_TRUE(w.sounds().WaitForPlays(sounds.size()));
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(w.sounds().Plays(), sounds);
    for (const char* type : {"item-check/update", "item-check/error", "item-check/skip"}) {
      ws::Message stray = messageWith(type, "locationId", kStation, 1ms);
      EXPECT_EQ(stray.type, "<nothing>") << stray.value.dump();
    }
  }

  static constexpr const char* kStation = "loc_item";
};

// Each case starts order 700 afresh under its own settings and scans in order. In the first case,
// SKU-A counts 1 and then 2. A third SKU-A is still taken but refused, with an error message and
// the error sound. SKU-B completes the order with the success sound. After that, SKU-A is not
// taken.
TEST_F(ItemChecking, ScansMatchTheFirstItemByTheMatchFieldsAndCountOnePieceEach) {
  struct Scan {
    std::string code;
    bool taken;
    std::string message;  // the item message it sends: "update", "error" or none
    std::string sound = "";  // the sound it plays at the station, if any
  };
  struct Case {
    std::string name;
    std::vector<std::string> matchFields;
    std::vector<models::OrderItem> items;
    std::vector<Scan> scans;
    std::vector<double> counts;  // of each item at the end
    bool complete;
    bool checking = true;
    std::string errorSound = "item_error";
    std::string successSound = "item_done";
  };
  auto withBarcode = [](models::OrderItem made, std::string barcode) {
    made.barcode = std::move(barcode);
    return made;
  };
  auto withSerial = [](models::OrderItem made, std::string serial) {
    made.serial = std::move(serial);
    return made;
  };
  // The second case shows that the first item matching by any field wins, even if a later item
  // matches a field named earlier. Once item 1 is full, "111" is refused on item 1 instead of
  // counting on item 2, so the counts are {1, 0}.
  const Case cases[] = {
      {"pieces count up to the quantity; one too many is refused while the order is open",
       {"sku", "barcode", "serial"},
       {item(1, "SKU-A", 2), item(2, "SKU-B", 1)},
       {{"SKU-A", true, "update"},
        {"SKU-A", true, "update"},
        {"SKU-A", true, "error", "item_error"},
        {"SKU-B", true, "update", "item_done"},
        {"SKU-A", false, ""}},
       {2, 1},
       true},
      {"items are tried in order, each by every match field",
       {"barcode", "sku"},
       {item(1, "111", 1), withBarcode(item(2, "", 1), "111")},
       {{"111", true, "update"}, {"111", true, "error", "item_error"}},
       {1, 0},
       false},
      {"a code equal to the sku matches with the barcode named first",
       {"barcode", "sku"},
       {item(1, "SKU-C", 1)},
       {{"SKU-C", true, "update", "item_done"}},
       {1},
       true},
      {"the serial number", {"serial"}, {withSerial(item(1, "SKU-S", 1), "SN-1")},
       {{"SKU-S", false, ""}, {"SN-1", true, "update", "item_done"}}, {1}, true},
      {"match fields that name no known field match nothing", {"weight", "SKU"}, {item(1, "SKU-D", 1)},
       {{"SKU-D", false, ""}}, {0}, false},
      {"an empty match list matches nothing", {}, {item(1, "SKU-D", 1)}, {{"SKU-D", false, ""}}, {0}, false},
      {"codes match exactly", {"sku"}, {item(1, "SKU-E", 1)},
       {{"sku-e", false, ""}, {"SKU-E ", false, ""}, {"SKU-", false, ""}}, {0}, false},
      {"with checking off an open checklist takes no scans", {"sku"}, {item(1, "SKU-F", 1)},
       {{"SKU-F", false, ""}}, {0}, false, false},
      {"an order with only quantities of 0 is complete from the start and takes no scans", {"sku"},
       {item(1, "SKU-Z", 0)}, {{"SKU-Z", false, ""}}, {0}, true},
      {"an order without items is complete from the start", {"sku"}, {}, {{"SKU-Z", false, ""}}, {}, true},
      {"the sounds default when the settings name none",
       {"sku"},
       {item(1, "SKU-G", 1), item(2, "SKU-H", 1)},
       {{"SKU-G", true, "update"},
        {"SKU-G", true, "error", "system_error"},
        {"SKU-H", true, "update", "system_success"}},
       {1, 1},
       true,
       true,
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useSettings(c.matchFields, c.errorSound, c.successSound, c.checking);
    w.sounds().Clear();
    orchestrator::startItemChecking(kStation, orderOf(700, c.items));
    std::vector<Play> sounds;
    for (const Scan& scan : c.scans) {
      SCOPED_TRACE(scan.code);
      // taken is true whenever the scan matched an item on an open checklist, even when the piece
      // is refused as too many.
      EXPECT_EQ(orchestrator::HandleItemScan(kStation, scan.code), scan.taken);
      // Each player is a process of its own that tells of its start when it
      // runs: the next scan's sound may be told first unless this one is
      // waited for.
      if (!scan.sound.empty()) {
        sounds.push_back({scan.sound, "Loa I"});
        EXPECT_TRUE(w.sounds().WaitForPlays(sounds.size()));
      }
      if (scan.message == "update") {
        ws::Message update = itemMessage("item-check/update");
        // The expected update carries the whole checklist as api::ToJSON renders it, plus
        // isComplete, both read after the scan.
        auto now = orchestrator::itemCheckingStatusOf(kStation);
        EXPECT_EQ(update.value, (api::Json{{"locationId", kStation},
                                           {"order", api::ToJSON(*now->order)},
                                           {"isComplete", now->isComplete}}));
      } else if (scan.message == "error") {
        ws::Message error = itemMessage("item-check/error");
        // The error carries the full item that was already satisfied. Its count equals its
        // quantity, and its sku is the scanned code in these cases.
        EXPECT_EQ(error.value["error"], "ITEM_ALREADY_SATISFIED");
        EXPECT_EQ(error.value["item"]["sku"], scan.code) << error.value.dump();
        EXPECT_EQ(error.value["item"]["scannedQty"], error.value["item"]["quantity"]) << error.value.dump();
      }
    }
    std::vector<double> counts;
    for (const auto& counted : checklist().itemList) counts.push_back(counted.scannedQty);
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(orchestrator::itemCheckingStatusOf(kStation)->isComplete, c.complete);
    // incompleteOrderOf reports the order id only while the order is open.
    EXPECT_EQ(orchestrator::incompleteOrderOf(kStation), c.complete ? std::nullopt : std::optional<int64_t>(700));
    expectQuietAfter(sounds);
  }
}

// The steps run in order on order 701, where item 8 starts full. Refused steps leave item 7 at 0,
// and only the over-limit step also plays the error sound. Reaching 2 completes the order and
// plays the success sound, setting 2 again plays it again, and 0 reopens the order.
TEST_F(ItemChecking, ManualCountsStayBetweenZeroAndTheQuantityAndDecideCompleteness) {
  models::OrderItem done = item(8, "SKU-Q", 1);
  done.scannedQty = 1;
  orchestrator::startItemChecking(kStation, orderOf(701, {item(7, "SKU-P", 2), done}));
  struct Step {
    std::string station;
    int64_t itemID;
    double quantity;
    std::string error;     // "" when accepted
    double count;          // of item 7 afterwards
    bool complete;         // afterwards
    std::vector<Play> sounds;
  };
  const Step steps[] = {
      {"loc_none", 7, 1, "no active order for this location", 0, false, {}},
      {kStation, 99, 1, "item not found in order", 0, false, {}},
      {kStation, 7, -1, "quantity must not be negative", 0, false, {}},
      {kStation, 7, 2.5, "quantity exceeds order requirement (Max: 2.00)", 0, false, {{"item_error", "Loa I"}}},
      {kStation, 7, 1.5, "", 1.5, false, {}},
      {kStation, 7, 2, "", 2, true, {{"item_done", "Loa I"}}},
      // Every update that leaves the order complete plays the sound.
      {kStation, 7, 2, "", 2, true, {{"item_done", "Loa I"}}},
      // Lowering a count reopens the order.
      {kStation, 7, 0, "", 0, false, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.station + " " + std::to_string(step.itemID) + " " + std::to_string(step.quantity));
    w.sounds().Clear();
    auto updated = orchestrator::ManualUpdateItemQty(step.station, step.itemID, step.quantity);
    if (step.error.empty()) {
      ASSERT_TRUE(updated) << updated.error().message();
      ws::Message update = itemMessage("item-check/update");
      EXPECT_EQ(update.value["isComplete"], step.complete);
      // itemList[0] is item 7. The default of 0.0 covers a count that is left out of the JSON, as
      // it is after a reset.
      EXPECT_EQ(update.value["order"]["itemList"][0].value("scannedQty", 0.0), step.count);
    } else {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().message(), step.error);
    }
    EXPECT_EQ(checklist().itemList[0].scannedQty, step.count);
    EXPECT_EQ(orchestrator::incompleteOrderOf(kStation), step.complete ? std::nullopt : std::optional<int64_t>(701));
    expectQuietAfter(step.sounds);
  }
}

TEST_F(ItemChecking, ResetCountsAgainFromZeroAndSkipCompletesWithoutScans) {
  // Nothing to reset or skip: nothing is sent.
  orchestrator::ResetItemChecking("loc_never");
  orchestrator::SkipItemChecking("loc_never");
  EXPECT_EQ(messageWith("item-check/update", "locationId", "loc_never", 150ms).type, "<nothing>");
  EXPECT_EQ(messageWith("item-check/skip", "locationId", "loc_never", 1ms).type, "<nothing>");
  EXPECT_FALSE(orchestrator::itemCheckingStatusOf("loc_never"));

  // Two scans complete order 702. Their two updates are read here so the next itemMessage returns
  // the reset's update.
  orchestrator::startItemChecking(kStation, orderOf(702, {item(1, "SKU-R", 1), item(2, "SKU-T", 1)}));
  ASSERT_TRUE(orchestrator::HandleItemScan(kStation, "SKU-R"));
  ASSERT_TRUE(orchestrator::HandleItemScan(kStation, "SKU-T"));
  EXPECT_EQ(orchestrator::incompleteOrderOf(kStation), std::nullopt);
  itemMessage("item-check/update");
  itemMessage("item-check/update");

  // Reset brings every count back to 0 (scannedQty is absent from the JSON) and reopens the order,
  // after which scans are accepted again.
  orchestrator::ResetItemChecking(kStation);
  ws::Message reset = itemMessage("item-check/update");
  EXPECT_EQ(reset.value["isComplete"], false);
  for (const auto& counted : reset.value["order"]["itemList"]) EXPECT_FALSE(counted.contains("scannedQty"));
  EXPECT_EQ(orchestrator::incompleteOrderOf(kStation), 702);
  EXPECT_TRUE(orchestrator::HandleItemScan(kStation, "SKU-R"));
  itemMessage("item-check/update");

  // Skip completes the order without counting. Its message carries only the locationId, later
  // scans are not taken, and item 2's count stays 0.
  orchestrator::SkipItemChecking(kStation);
  EXPECT_EQ(itemMessage("item-check/skip").value, (api::Json{{"locationId", kStation}}));
  EXPECT_EQ(orchestrator::incompleteOrderOf(kStation), std::nullopt);
  EXPECT_FALSE(orchestrator::HandleItemScan(kStation, "SKU-T"));
  EXPECT_EQ(checklist().itemList[1].scannedQty, 0);

  // An order with nothing to scan stays complete through a reset.
  orchestrator::startItemChecking(kStation, orderOf(703, {}));
  orchestrator::ResetItemChecking(kStation);
  EXPECT_EQ(itemMessage("item-check/update").value["isComplete"], true);
  EXPECT_EQ(orchestrator::incompleteOrderOf(kStation), std::nullopt);
  expectQuietAfter({{"item_done", "Loa I"}});
}

// A long writer of the store, such as a station save waiting on the cloud:
// holds the store from another thread until let go (at the latest when it
// goes out of scope).
class LongStoreWriter {
 public:
  // The constructor returns only once the thread is inside store::Update's callback, so the store
  // is already held when construction ends.
  LongStoreWriter() {
    std::promise<void> holding;
    writer_ = std::thread([this, &holding] {
      store::Update([&](store::Config&) {
        holding.set_value();
        letGo_.get_future().wait();
      });
    });
    holding.get_future().wait();
  }
  ~LongStoreWriter() { letGo(); }
  LongStoreWriter(const LongStoreWriter&) = delete;
  LongStoreWriter& operator=(const LongStoreWriter&) = delete;

  // After the join the thread is no longer joinable, so a second call, such as the destructor's
  // after an explicit letGo, returns before setting the promise again, which std::promise would
  // reject with an exception.
  void letGo() {
    if (!writer_.joinable()) return;
    letGo_.set_value();
    writer_.join();
  }

 private:
  std::promise<void> letGo_;
  std::thread writer_;
};

// While a writer holds the store, starting, skipping and resetting checklists and asking for the
// open order all finish. A scan blocks until the writer lets go.
TEST_F(ItemChecking, ChecklistsWaitForTheStoreOnlyToReadSettingsAndTheStation) {
  orchestrator::startItemChecking(kStation, orderOf(704, {item(1, "SKU-L", 5)}));
  // Declared before the lock, so that a failed check releases the store
  // before it waits for the tasks.
  std::future<std::optional<int64_t>> independent;
  std::future<bool> scan;
  LongStoreWriter writer;

  // What needs nothing of the store goes on meanwhile.
  independent = std::async(std::launch::async, [] {
    orchestrator::startItemChecking("loc_item_other", orderOf(705, {item(1, "SKU-O", 1)}));
    orchestrator::SkipItemChecking("loc_item_other");
    orchestrator::ResetItemChecking(kStation);
    return orchestrator::incompleteOrderOf(kStation);
  });
  ASSERT_EQ(independent.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(independent.get(), 704);

  // A scan first reads the settings: it waits for the writer, then counts.
  scan = std::async(std::launch::async, [] { return orchestrator::HandleItemScan(kStation, "SKU-L"); });
  // A 100ms timeout shows that the scan is waiting for the store writer.
  EXPECT_EQ(scan.wait_for(100ms), std::future_status::timeout);
  writer.letGo();
  ASSERT_EQ(scan.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(scan.get());
  EXPECT_EQ(checklist().itemList[0].scannedQty, 1);
  itemMessage("item-check/update");
}

}  // namespace
}  // namespace orchestratortest
