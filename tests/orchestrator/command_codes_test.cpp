// Command codes read at a station: what each changes in the store, which
// sound the station hears and what the clients are told; and the staff
// checks behind the staff cards.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client.h"
#include "db/db.h"
#include "fakes/cloud_oms.h"
#include "orchestrator/item_checking.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/staff.h"
#include "orchestrator_world.h"

namespace orchestratortest {
namespace {

using Play = fakes::FakeSoundPlayer::Play;

// Each test starts with two stations: loc_cmd, which has a QR camera and an audio device, and
// loc_noqr, which has neither. The fake cloud also holds organisation "42"'s member list.
class CommandCodes : public OrchestratorTest {
 protected:
  void SetUp() override {
    OrchestratorTest::SetUp();
    models::Location station = makeStation("loc_cmd", {"cam_c1"});
    // cam_c2 is loc_cmd's QR camera, so scan-mode codes read at loc_cmd are expected to change
    // cam_c2, and the cases check its scanMode.
    station.qrcodeCameraId = "cam_c2";
    // Every sound the cases expect names this device.
    station.audioDevice = "Bàn 1";
    // This starting value matches none of the codes' identifiers, so the refused-organisation test
    // can see that the employee was left alone.
    station.employee = "before";
    add({makeCamera("cam_c1"), makeCamera("cam_c2")}, {station, makeStation("loc_noqr", {"cam_c1"})});
    // Member 7 can be reached by userId "UsEr7" or by id "7". Member 8 has an empty userId, which
    // is what the bare "MW.EMPLOYEE." code is expected to match.
    w.cloud().oms().SetMembers("42", {{{"id", 7}, {"userId", "UsEr7"}, {"userName", "lan"}, {"displayName", "Lan"}},
                                      {{"id", 8}, {"userId", ""}, {"userName", "no-user"}, {"displayName", ""}}});
  }

  // Creates a packing staff record in the fake cloud through a device client and returns its id.
  // It returns "" on failure, so a failed creation shows up as failed expectations instead of a
  // crash.
  std::string createPackingStaff(const std::string& name) {
    auto client = cloud::NewDeviceClient(std::chrono::seconds(10));
    EXPECT_TRUE(client);
    auto created = client->CreatePackingStaff(base::Context::Background(), name);
    EXPECT_TRUE(created);
    return created ? created->data.id : "";
  }

  // No message of these types came for a while.
  void expectNoMessages(const std::vector<std::string>& types) {
    // Gives any late broadcast from the command time to reach the hub before the marker is sent.
    std::this_thread::sleep_for(150ms);
    // Reading up to this marker, or until Next reports "<nothing>", drains every message that
    // arrived before it and checks none of them has a listed type.
    ws::Broadcast(ws::Message{"test/marker", "end"});
    while (true) {
      ws::Message message = hub_->Next();
      if (message.type == "test/marker" || message.type == "<nothing>") return;
      for (const auto& type : types) EXPECT_NE(message.type, type) << message.value.dump();
    }
  }
};

// The cases run in order against one station and share its state. For example, the refused "user7"
// case expects the employee "7" left by the case before it, and the unknown card expects the
// printed card's id.
TEST_F(CommandCodes, EachCommandChangesTheStationPlaysItsSoundAndTellsTheClients) {
  const std::string staffCard = createPackingStaff("Hoa");
  // A checklist with one of two pieces counted.
  models::Order order;
  order.id = 55;
  order.itemList = {{1, "SKU-1", "", "", "Áo", 2, 1}};
  orchestrator::startItemChecking("loc_cmd", order);
  // This is the update expected after MW.ITEM.RESET. The item has no scannedQty key at all, so a
  // reset count is expected to be left out of the JSON.
  const api::Json resetOrder = {{"id", 55},
                                {"orderStatus", ""},
                                {"packageList", nullptr},
                                {"itemList",
                                 {{{"id", 1},
                                   {"sku", "SKU-1"},
                                   {"barcode", ""},
                                   {"serial", ""},
                                   {"name", "Áo"},
                                   {"quantity", 2}}}}};

  struct Case {
    std::string name;
    std::string station;
    std::string code;
    std::string error;  // "" for success
    std::vector<Play> sounds;
    std::string messageType;  // "" for none
    api::Json message;
    std::function<void()> check;
  };
  // A case with an empty messageType expects no camera/updated or location/updated message.
  // Item-check messages are not covered by that check.
  const Case cases[] = {
      {"scan mode in lower case", "loc_cmd", "qr", "", {{"ok", "Bàn 1"}}, "camera/updated",
       api::Json{{"cameraId", "cam_c2"}, {"scanMode", "qr"}},
       [&] { EXPECT_EQ(cameraNow("cam_c2")->scanMode, "qr"); }},
      {"scan mode at a station without a QR camera", "loc_noqr", "NONE", "", {}, "", nullptr,
       [&] { EXPECT_EQ(cameraNow("cam_c2")->scanMode, "qr"); }},
      {"video type", "loc_cmd", "mw.type.unboxing", "", {{"video_type_unboxing", "Bàn 1"}}, "location/updated",
       api::Json{{"locationId", "loc_cmd"}, {"videoType", "unboxing"}},
       [&] { EXPECT_EQ(stationNow("loc_cmd")->videoType, "unboxing"); }},
      {"member by user id, prefix in lower case", "loc_cmd", "mw.employee.UsEr7", "", {{"ok", "Bàn 1"}},
       "location/updated", api::Json{{"locationId", "loc_cmd"}, {"employee", "UsEr7"}},
       [&] { EXPECT_EQ(stationNow("loc_cmd")->employee, "UsEr7"); }},
      {"member by id", "loc_cmd", "MW.EMPLOYEE.7", "", {{"ok", "Bàn 1"}}, "location/updated",
       api::Json{{"locationId", "loc_cmd"}, {"employee", "7"}},
       [&] { EXPECT_EQ(stationNow("loc_cmd")->employee, "7"); }},
      {"user id compares exactly", "loc_cmd", "MW.EMPLOYEE.user7", "invalid staff id: user7",
       {{"system_error", "Bàn 1"}}, "", nullptr, [&] { EXPECT_EQ(stationNow("loc_cmd")->employee, "7"); }},
      {"the bare prefix matches a member without user id", "loc_cmd", "MW.EMPLOYEE.", "", {{"ok", "Bàn 1"}},
       "location/updated", api::Json{{"locationId", "loc_cmd"}, {"employee", ""}},
       [&] { EXPECT_EQ(stationNow("loc_cmd")->employee, ""); }},
      {"printed staff card", "loc_cmd", "MW.RECORD.STAFF." + staffCard, "", {{"ok", "Bàn 1"}}, "location/updated",
       api::Json{{"locationId", "loc_cmd"}, {"employee", staffCard}},
       [&] { EXPECT_EQ(stationNow("loc_cmd")->employee, staffCard); }},
      {"staff card the cloud does not know", "loc_cmd", "MW.RECORD.STAFF.staff_none",
       "invalid staff id: staff_none", {{"system_error", "Bàn 1"}}, "", nullptr,
       [&] { EXPECT_EQ(stationNow("loc_cmd")->employee, staffCard); }},
      {"item check reset", "loc_cmd", "MW.ITEM.RESET", "", {}, "item-check/update",
       api::Json{{"locationId", "loc_cmd"}, {"order", resetOrder}, {"isComplete", false}},
       [&] { EXPECT_EQ(orchestrator::incompleteOrderOf("loc_cmd"), 55); }},
      {"item check skip", "loc_cmd", "MW.ITEM.SKIP", "", {}, "item-check/skip", api::Json{{"locationId", "loc_cmd"}},
       [&] { EXPECT_EQ(orchestrator::incompleteOrderOf("loc_cmd"), std::nullopt); }},
      {"a web address that is no tracking link", "loc_cmd", "https://shop.test/item/1", "", {}, "", nullptr,
       [&] { EXPECT_TRUE(w.cloud().Requests("/api/proof-videos").empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the sounds for each case means Plays only compares what this command played.
    w.sounds().Clear();
    auto result = orchestrator::OrchestrateLocationEvent(c.station, c.code);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      // ASSERT stops the case here if it succeeded when an error was expected, before
      // result.error() is read.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    if (c.sounds.empty()) {
      // With no sound expected there is nothing to wait for, so a fixed pause gives any wrongly
      // played sound time to show up in Plays.
      std::this_thread::sleep_for(100ms);
    } else {
      // Sound players report asynchronously, so the test waits for the expected number of plays
      // before comparing them.
      EXPECT_TRUE(w.sounds().WaitForPlays(c.sounds.size()));
    }
    EXPECT_EQ(w.sounds().Plays(), c.sounds);
    if (c.messageType.empty()) {
      expectNoMessages({"camera/updated", "location/updated"});
    } else {
      // NextOfType passes over messages of other types to reach the expected one.
      ws::Message message = hub_->NextOfType(c.messageType);
      EXPECT_EQ(message.value, c.message);
    }
    c.check();
  }
  // The command codes were saved with the store.
  auto stored = db::GetAllLocations();
  // Reading from the database shows that the last accepted employee, the printed staff card, was
  // saved and not just kept in memory.
  ASSERT_TRUE(stored);
  for (const auto& station : *stored) {
    if (station.id == "loc_cmd") {
      EXPECT_EQ(station.employee, staffCard);
    }
  }
}

TEST_F(CommandCodes, AStaffCodeWithoutOrganisationIsRefusedAndChangesNothing) {
  // An organisation id of 0 is expected to refuse staff codes before any cloud request is made,
  // with an error sound and no change to the employee.
  changeSettings([](models::AppSettings& s) { s.organizationId = 0; });
  auto result = orchestrator::OrchestrateLocationEvent("loc_cmd", "MW.EMPLOYEE.UsEr7");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "global OrganizationID not set in settings");
  ASSERT_TRUE(w.sounds().WaitForPlays(1));
  EXPECT_EQ(w.sounds().Plays(), (std::vector<Play>{{"system_error", "Bàn 1"}}));
  EXPECT_EQ(stationNow("loc_cmd")->employee, "before");
  EXPECT_TRUE(w.cloud().Requests().empty());
}

// Member lists are cached per organisation. A later empty list does not replace a cached non-empty
// one, an empty list is fetched again on every check, and a failed fetch fails the check with an
// empty name.
TEST_F(CommandCodes, MembersAreFetchedOncePerHalfHourAndAnEmptyListIsFetchedAgain) {
  // Organisations of this test alone, so that no earlier test filled the cache.
  const std::string members = "/inventory/organizations/4201/members";
  changeSettings([](models::AppSettings& s) { s.organizationId = 4201; });
  w.cloud().oms().SetMembers("4201", {{{"id", 9}, {"userId", "u9"}, {"userName", "nine"}, {"displayName", ""}}});
  // The pair holds the result and, for member 9, its userName "nine". Lookup by id "9" and by
  // userId "u9" both reach the same member.
  EXPECT_EQ(orchestrator::ValidateStaff("4201", "9"), (std::pair<bool, std::string>{true, "nine"}));
  // The cloud now answers with an empty list. "u9" still validates and only one request is made,
  // so the first list is what answers, and "u10" is refused from it.
  w.cloud().oms().SetMembers("4201", api::Json::array());
  EXPECT_EQ(orchestrator::ValidateStaff("4201", "u9"), (std::pair<bool, std::string>{true, "nine"}));
  EXPECT_FALSE(orchestrator::ValidateStaff("4201", "u10").first);
  EXPECT_EQ(w.cloud().Requests(members).size(), 1u);

  changeSettings([](models::AppSettings& s) { s.organizationId = 4301; });
  w.cloud().oms().SetMembers("4301", api::Json::array());
  // Two checks against an empty list make two requests, so an empty answer is not kept.
  EXPECT_FALSE(orchestrator::ValidateStaff("4301", "u9").first);
  EXPECT_FALSE(orchestrator::ValidateStaff("4301", "u9").first);
  EXPECT_EQ(w.cloud().Requests("/inventory/organizations/4301/members").size(), 2u);

  changeSettings([](models::AppSettings& s) { s.organizationId = 4401; });
  // A 500 reply is expected to refuse the member with an empty name, not to raise an error.
  w.cloud().Script("/inventory/organizations/4401/members", fakes::CloudReply(500, R"({"code":"ERROR"})"));
  EXPECT_EQ(orchestrator::ValidateStaff("4401", "u9"), (std::pair<bool, std::string>{false, ""}));
  // The id "0" is refused by GetStaffMembers itself with its own message.
  auto refused = orchestrator::GetStaffMembers("0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid organization ID");
}

}  // namespace
}  // namespace orchestratortest
