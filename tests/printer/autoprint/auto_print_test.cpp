// Auto-print against the order-service stand-in: the settings route with
// its limits and partial updates, the stored settings, the ready-orders
// query and replies, printing tasks from creation through polling to the
// local job, the watermark decision, and the loop on an injected clock from
// the fetch to a printed task.

#include "printer/auto_print.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "app/clock.h"
#include "auth/auth.h"
#include "db/settings.h"
#include "fakes/cloud_printing.h"
#include "fakes/cloud_world.h"
#include "net/url.h"
#include "printer/oms_tasks.h"
#include "printer/origins.h"
#include "printer/print_jobs.h"
#include "printer/processed_file.h"
#include "printer_world.h"
#include "support/counting_listener.h"
#include "support/program_world.h"
#include "support/time_zone.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using fakes::CloudReply;
using nlohmann::json;

// The environment is registered while statics initialise, so the fake cloud world exists for every
// test in the program; the stored pointer only forces the call.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new testsupport::ProgramWorld<fakes::CloudWorld>);

// Request paths on the fake order service that the tests count or script replies for.
constexpr const char* kOrdersPath = "/inventory/orders";
constexpr const char* kCreatePath = "/inventory/printing_tasks/create_in_background";
constexpr const char* kConfigPath = "/inventory/organizations/configurations";
constexpr const char* kStoragePath = "/inventory/organizations/storage";

// The settings the route reports when nothing has been stored: both rules disabled, a 5-minute
// interval, 10 to 20 orders, two print options, and no sort or printer.
const char* const kDefaultSettings =
    R"({"normalOrders":{"enabled":false,"interval":5,"minOrders":10,"maxOrders":20},)"
    R"("expressOrders":{"enabled":false,"interval":5,"minOrders":10,"maxOrders":20},)"
    R"("printOptions":{"options":[{"shopType":"shopee","documentType":"THERMAL_AIR_WAYBILL"},)"
    R"({"shopType":"tiktok","documentType":"SHIPPING_LABEL","documentSize":"A6"}]},"sortCriteria":null,"printerName":""})";

// One ready order as the order service lists it; createTime is what the CREATED_AT_ASC sort orders
// by in the loop test.
json order(int64_t id, const std::string& shopType, int64_t createTime) {
  return {
      {"id", id}, {"shopType", shopType}, {"createTime", createTime}, {"itemList", json::array({{{"itemName", "x"}}})}};
}

class AutoPrintTest : public testing::Test {
 protected:
  // Each test starts with an empty request log, fresh printing state in the fake, and a known PDF
  // that the fake serves as every task's document, so printed bytes can be compared with
  // document_.
  AutoPrintTest() {
    cloud().ClearRequests();
    cloud().printing().Reset();
    printertest::WriteLabel(world_.root() / "document.pdf", 2);
    document_ = testsupport::ReadFile(world_.root() / "document.pdf");
    cloud().printing().SetDocument(document_);

    printer::Seams seams;
    // A single idle printer named Label, the name the settings and tasks use.
    seams.listPrinters = []() -> base::Result<std::vector<printer::Printer>> {
      return std::vector<printer::Printer>{{"Label", "Label", true, "Idle", "", ""}};
    };
    // Print jobs run off the test thread, so each printed file is recorded under printedMu_ as the
    // printer's name and the file's bytes.
    seams.printFile = [this](const std::string& printerName, const std::string& path) {
      std::lock_guard lock(printedMu_);
      printed_.push_back({printerName, testsupport::ReadFile(path)});
      return base::Ok();
    };
    printer::SetSeamsForTest(seams);
    // The clock reads the shared counter through its own copy of the shared pointer, so a reading
    // that outlives this test still has a live counter.
    app::SetClock({.now = [seconds = clockSeconds_] { return base::Time::FromUnix(seconds->load()); }});
  }

  // Pollers of the test's tasks end with it.
  ~AutoPrintTest() override {
    stop_.request_stop();
    (void)forgetStoredSettings();
    // Restores the default clock so no later code reads this test's counter.
    app::SetClock({});
  }

  static fakes::FakeCloud& cloud() { return testsupport::ProgramWorld<fakes::CloudWorld>::get().cloud(); }
  // The number of requests for path once none has come for half a second (25
  // poll intervals).
  static size_t quietCount(const std::string& path) {
    // The count is taken only after no new request has come for 500 ms, so a poller that is still
    // running shows up as a count that keeps rising.
    return testsupport::SettledCount([&] { return cloud().Requests(path).size(); }, 500ms);
  }

  api::Json settings() { return world_.Data(world_.Get("/api/printer/auto-config")); }
  testsupport::HttpResponse post(const std::string& body) {
    return world_.Send("POST", "/api/printer/auto-config", body);
  }

  std::vector<std::pair<std::string, std::string>> printed() {
    std::lock_guard lock(printedMu_);
    return printed_;
  }

  // The local jobs auto-print made.
  std::vector<api::Json> autoJobs() {
    std::vector<api::Json> jobs;
    const api::Json queue = world_.Data(world_.Get("/api/printer/queue"));
    for (const api::Json& job : queue["jobs"]) {
      if (job["request"].contains("description")) jobs.push_back(job);
    }
    return jobs;
  }

  // Before the module starts again: no settings of an earlier test.
  static bool forgetStoredSettings() { return static_cast<bool>(db::DeleteSetting("printer_auto_print")); }

  // Members start in the order they are declared, so the stored row is deleted before world_
  // starts the module and its loop reads the settings.
  bool forgotten_ = forgetStoredSettings();
  printertest::PrinterWorld world_;
  std::stop_source stop_;
  // Shared with the clock: the auto-print loop outlives the test, and a
  // reading it began with the test's clock may end after the test has.
  std::shared_ptr<std::atomic<int64_t>> clockSeconds_ =
      std::make_shared<std::atomic<int64_t>>(1711854000);  // 2024-03-31 10:00 at +07
  // Tests move time by writing this reference; the auto-print loop sees each change on its next
  // reading.
  std::atomic<int64_t>& clock_ = *clockSeconds_;
  std::string document_;
  std::mutex printedMu_;
  std::vector<std::pair<std::string, std::string>> printed_;
};

TEST_F(AutoPrintTest, SettingsAreReadAndChangedInPartsWithinTheirLimits) {
  // With no stored row the route reports the defaults, encoded field for field.
  EXPECT_EQ(api::EncodeJSON(settings()), kDefaultSettings);
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, json>> want;  // JSON pointer -> value, after the change
  };
  // The cases run in order on one record, each starting from the last. The normal rule's interval
  // is kept between 5 and 180 (3 and -4 become 5, 999 becomes 180), and its minOrders is held at
  // 200 at most and maxOrders at 1 at least. The express rule takes an interval of 3 but turns 0
  // into 1, minOrders 0 into 1 and maxOrders 500 into 100. A posted list of options replaces the
  // whole list, and sortCriteria null clears the sort while printerName keeps its value.
  const std::vector<Case> cases = {
      {R"({"normalOrders":{"interval":3}})", {{"/normalOrders/interval", 5}, {"/normalOrders/maxOrders", 20}}},
      {R"({"expressOrders":{"interval":3}})", {{"/expressOrders/interval", 3}, {"/normalOrders/interval", 5}}},
      {R"({"expressOrders":{"interval":0,"minOrders":0,"maxOrders":500}})",
       {{"/expressOrders/interval", 1}, {"/expressOrders/minOrders", 1}, {"/expressOrders/maxOrders", 100}}},
      {R"({"normalOrders":{"interval":-4,"minOrders":999,"maxOrders":-1}})",
       {{"/normalOrders/interval", 5}, {"/normalOrders/minOrders", 200}, {"/normalOrders/maxOrders", 1}}},
      {R"({"normalOrders":{"interval":999,"enabled":true}})",
       {{"/normalOrders/interval", 180}, {"/normalOrders/enabled", true}}},
      {R"({"printOptions":{"options":[{"documentSize":"A5"}]}})",
       {{"/printOptions/options",
         json::array({{{"shopType", "shopee"}, {"documentType", "THERMAL_AIR_WAYBILL"}, {"documentSize", "A5"}}})}}},
      {R"({"sortCriteria":"WEIGHT_ASC","printerName":"Label"})",
       {{"/sortCriteria", "WEIGHT_ASC"}, {"/printerName", "Label"}}},
      {R"({"sortCriteria":null})", {{"/sortCriteria", nullptr}, {"/printerName", "Label"}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.body);
    const auto reply = post(test.body);
    const api::Json data = world_.Data(reply);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data["message"], "Auto print settings updated (partial update supported)");
    // The reply, the stored row and a fresh read of the route must all be the same record after
    // every update.
    const json stored = json::parse(*db::GetSettingText("printer_auto_print"));
    const json now = json::parse(api::EncodeJSON(settings()));
    EXPECT_EQ(json::parse(api::EncodeJSON(data["settings"])), now);
    EXPECT_EQ(stored, now);
    for (const auto& [pointer, value] : test.want) EXPECT_EQ(now.at(json::json_pointer(pointer)), value) << pointer;
  }

  const std::string before = api::EncodeJSON(settings());
  struct Refusal {
    std::string method;
    std::string body;
    int status;
    std::string message;
  };
  // Unknown fields at any depth, a value of the wrong type, an empty body and any method but GET
  // or POST are each refused with code ERROR, and none of them may change the record.
  for (const Refusal& test : std::vector<Refusal>{
           {"POST", R"({"bogus":1})", 400, "json: unknown field \"bogus\""},
           {"POST", R"({"normalOrders":{"often":1}})", 400, "json: unknown field \"often\""},
           {"POST", R"({"printerName":5})", 400, "json: cannot unmarshal number into Go struct field"},
           {"POST", "", 400, "EOF"},
           {"PUT", "{}", 405, "Method not allowed"},
       }) {
    SCOPED_TRACE(test.method + " " + test.body);
    const auto reply = world_.Send(test.method, "/api/printer/auto-config", test.body);
    EXPECT_EQ(reply.status, test.status);
    const json body = json::parse(reply.body);
    EXPECT_EQ(body["code"], "ERROR");
    EXPECT_TRUE(body["message"].get<std::string>().starts_with(test.message)) << reply.body;
  }
  // The refused requests left the record exactly as it was before them.
  EXPECT_EQ(api::EncodeJSON(settings()), before);
}

TEST_F(AutoPrintTest, StoredSettingsLoadAsTheyWereStored) {
  // Loading with no stored row leaves the defaults in place.
  printer::loadAutoPrintSettings();
  EXPECT_EQ(api::EncodeJSON(settings()), kDefaultSettings);  // no row: the defaults

  // A row that cannot be read as settings is passed over, and the defaults stay.
  ASSERT_TRUE(db::SetSettingText("printer_auto_print", "not a settings record"));
  printer::loadAutoPrintSettings();
  EXPECT_EQ(api::EncodeJSON(settings()), kDefaultSettings);

  // A stored record is taken as it is, with no limits applied: minOrders 150 stays above maxOrders
  // 100, and the sections it lacks come out as zeros, null options and an empty printer name.
  ASSERT_TRUE(db::SetSettingText("printer_auto_print",
                                 R"({"normalOrders":{"enabled":true,"interval":2,"minOrders":150,"maxOrders":100}})"));
  printer::loadAutoPrintSettings();
  EXPECT_EQ(api::EncodeJSON(settings()),
            R"({"normalOrders":{"enabled":true,"interval":2,"minOrders":150,"maxOrders":100},)"
            R"("expressOrders":{"enabled":false,"interval":0,"minOrders":0,"maxOrders":0},)"
            R"("printOptions":{"options":null},"sortCriteria":null,"printerName":""})");
  // Whatever the route accepts is brought into the limits, the whole record.
  const api::Json data = world_.Data(post(R"({"expressOrders":{"enabled":true}})"));
  EXPECT_EQ(api::EncodeJSON(data["settings"]["expressOrders"]),
            R"({"enabled":true,"interval":1,"minOrders":1,"maxOrders":1})");
  EXPECT_EQ(api::EncodeJSON(data["settings"]["normalOrders"]),
            R"({"enabled":true,"interval":5,"minOrders":150,"maxOrders":100})");
}

TEST_F(AutoPrintTest, TheReadyOrdersQueryAndTheShapesOfItsReply) {
  // The window is measured in the +07 time zone. The clock reads 1711854000, which is 31 March
  // 2024 at 10:00, and createTimeFrom 1709348400 is 2,505,600 s, or 29 days, earlier (2 March),
  // because February 2024 has only 29 days.
  testsupport::ScopedTimeZone zone("<+07>-7");
  testsupport::ScopedEnv webApp(printer::kWebAppOriginVariable, "https://app.example.com");
  // The bare 5 in the list is not an order and is skipped, which leaves 2 orders.
  cloud().printing().SetOrdersData({{"content", json::array({order(1, "shopee", 5), 5, order(2, "tiktok", 6)})}});
  auto normal =
      printer::fetchOrders("EXPRESS,STANDARD", 20, "PROCESSED",
                           "LOGISTICS_REQUEST_CREATED,LOGISTICS_READY,LOGISTICS_PICKUP_DONE,LOGISTICS_PICKUP_RETRY");
  ASSERT_TRUE(normal) << normal.error().message();
  EXPECT_EQ(normal->size(), 2u);
  clock_ = 1680231600;  // 2023-03-31 10:00 at +07: a month earlier is 3 March
  // Here 1680231600 minus 1677812400 is 2,419,200 s, or 28 days, back to 3 March 2023; an empty
  // package-status filter is still sent as an empty parameter.
  ASSERT_TRUE(printer::fetchOrders("INSTANT", 7, "READY_TO_SHIP,PROCESSED", ""));

  const auto sent = cloud().Requests(kOrdersPath);
  ASSERT_EQ(sent.size(), 2u);
  // The parameters are sorted by name and commas are escaped as %2C. The fixed filters always ask
  // for unprinted orders that are not return-refund or advance-fulfilment orders and are not
  // fulfilled by the platform, starting at page 0.
  EXPECT_EQ(
      sent[0].rawQuery,
      "createTimeFrom=1709348400&createTimeTo=1711854000&fulfilledByPlatform=false&isAdvanceFulfilment=false&"
      "isPrinted=false&isReturnRefund=false&modelIds=&packageStatuses=LOGISTICS_REQUEST_CREATED%2CLOGISTICS_READY%"
      "2CLOGISTICS_PICKUP_DONE%2CLOGISTICS_PICKUP_RETRY&page=0&shippingTimeTypes=EXPRESS%2CSTANDARD&shopIds=&"
      "shopTypes=&size=20&statuses=PROCESSED");
  EXPECT_EQ(sent[1].rawQuery,
            "createTimeFrom=1677812400&createTimeTo=1680231600&fulfilledByPlatform=false&isAdvanceFulfilment=false&"
            "isPrinted=false&isReturnRefund=false&modelIds=&packageStatuses=&page=0&shippingTimeTypes=INSTANT&shopIds=&"
            "shopTypes=&size=7&statuses=READY_TO_SHIP%2CPROCESSED");
  // Each request carries the device's bearer token and browser-like headers, with Origin and
  // Referer taken from the web-app origin variable.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + *auth::GetDeviceAccessToken());
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Accept-Language"), "vi");
  EXPECT_EQ(sent[0].header("Origin"), "https://app.example.com");
  EXPECT_EQ(sent[0].header("Referer"), "https://app.example.com/");
  EXPECT_EQ(sent[0].header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/145.0.0.0 "
            "Safari/537.36");
  EXPECT_EQ(sent[0].header("Organization"), "");

  struct Case {
    json data;
    size_t orders;
  };
  // The list is read from items, or from content when items is null or absent. A reply with
  // neither, a content that is not an array, or null data gives no orders. When data is itself an
  // array its objects count and its other entries are skipped. Data that is a bare string gives no
  // orders and no error.
  for (const Case& test : std::vector<Case>{
           {{{"items", json::array({order(1, "a", 1)})}}, 1},
           {{{"items", nullptr}, {"content", json::array({order(1, "a", 1), order(2, "a", 1)})}}, 2},
           {{{"total", 0}}, 0},
           {{{"content", "none"}}, 0},
           {nullptr, 0},
           {json::array({order(1, "a", 1), "x", order(3, "a", 1)}), 2},
           {"text", 0},
       }) {
    SCOPED_TRACE(test.data.dump());
    cloud().printing().SetOrdersData(test.data);
    auto orders = printer::fetchOrders("INSTANT", 5, "", "");
    ASSERT_TRUE(orders) << orders.error().message();
    EXPECT_EQ(orders->size(), test.orders);
  }

  // A non-2xx status fails the fetch, and its message quotes the status and the whole body.
  cloud().Script(kOrdersPath, CloudReply(500, R"({"code":"ERROR","message":"down"})"));
  auto failed = printer::fetchOrders("INSTANT", 5, "", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), R"(API error: status 500, body: {"code":"ERROR","message":"down"})");
  // Whole bodies: null is a reply without data; anything else that is not
  // an object cannot be read.
  for (const auto& [body, readable] :
       std::vector<std::pair<std::string, bool>>{{"<html>", false}, {"[1]", false}, {"null", true}}) {
    SCOPED_TRACE(body);
    cloud().Script(kOrdersPath, CloudReply(200, body));
    auto orders = printer::fetchOrders("INSTANT", 5, "", "");
    ASSERT_EQ(orders.has_value(), readable);
    if (readable) EXPECT_TRUE(orders->empty());
  }
}

TEST_F(AutoPrintTest, APrintingTaskIsCreatedPolledAndQueuedAsOneLocalJob) {
  printer::AutoPrintSettings settings;
  settings.PrinterName = "Label";
  // Order ids keep the caller's order, 3, 1, 2, and preserveOrderSequence asks the service to keep
  // it too. Default-constructed settings still carry the two default print options that go into
  // the request body.
  ASSERT_TRUE(printer::createPrintingTask({3, 1, 2}, {"shopee"}, settings, stop_.get_token()));
  const auto created = cloud().Requests(kCreatePath);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body,
            R"({"description":"","isAuto":true,"orderIds":[3,1,2],"preserveOrderSequence":true,"printOptions":)"
            R"({"options":[{"shopType":"shopee","documentType":"THERMAL_AIR_WAYBILL"},)"
            R"({"shopType":"tiktok","documentType":"SHIPPING_LABEL","documentSize":"A6"}]}})");
  EXPECT_EQ(created[0].header("Content-Type"), "application/json");
  EXPECT_EQ(created[0].header("Accept-Language"), "vi");

  // The fake's first task is 7001. It reports processing once and then ready, and the poller then
  // queues a single local job for the task's PDF.
  ASSERT_TRUE(testsupport::Eventually([&] { return autoJobs().size() == 1; }, 20s));
  const api::Json job = autoJobs()[0];
  const std::string id = job["id"];
  // The job fetches the task's document from the order service with authentication and sends it to
  // the printer chosen in the settings; its path, base64 and content fields stay empty.
  EXPECT_EQ(api::EncodeJSON(job["request"]),
            R"({"description":"Tác vụ in #7001","printer":"Label","path":"","url":")" + cloud().apiURL() +
                R"(/files/printing_tasks/7001.pdf","base64":"","content":"","type":"pdf","copies":1,"useAuth":true})");
  EXPECT_EQ(job["streamUrl"], "api/printer/job/stream?id=" + id);
  // Waiting for success means the local job downloaded the document and passed it to the printFile
  // seam.
  world_.WaitForStatus(id, "success");
  ASSERT_EQ(printed().size(), 1u);
  EXPECT_EQ(printed()[0].first, "Label");
  EXPECT_EQ(printed()[0].second, document_);
  // The status was asked for with the creation's token, twice (processing,
  // then ready).
  const auto polls = cloud().Requests("/inventory/printing_tasks/7001");
  EXPECT_EQ(polls.size(), 2u);

  // An empty batch succeeds without asking the service for anything.
  EXPECT_TRUE(printer::createPrintingTask({}, {}, settings, stop_.get_token()));
  EXPECT_EQ(cloud().Requests(kCreatePath).size(), 1u);  // nothing asked for an empty batch
  // A refused creation fails with the status and the body; no task is polled for it.
  cloud().Script(kCreatePath, CloudReply(400, R"({"code":"BAD_REQUEST","message":"no orders"})"));
  auto refused = printer::createPrintingTask({9}, {}, settings, stop_.get_token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(API error: status 400, body: {"code":"BAD_REQUEST","message":"no orders"})");
}

TEST_F(AutoPrintTest, OnlyAFinishedTaskWithAWebDocumentBecomesAJob) {
  struct Case {
    std::string status;
    bool withDocument;
    size_t jobs;
  };
  int64_t task = 0;
  // Only PARTIAL_SUCCESS with a document queues a job. DONE, ERROR and an empty status end the
  // polling with no job, and so does FULL_SUCCESS without a document address.
  for (const Case& test : std::vector<Case>{{"PARTIAL_SUCCESS", true, 1},
                                            {"DONE", true, 0},
                                            {"ERROR", true, 0},
                                            {"", true, 0},
                                            {"FULL_SUCCESS", false, 0}}) {
    SCOPED_TRACE(test.status);
    // Zero processing replies, so the first poll already reports the case's status.
    cloud().printing().SetTaskOutcome(0, test.status, test.withDocument);
    const size_t before = autoJobs().size();
    ASSERT_TRUE(printer::createPrintingTask({1}, {"shopee"}, {}, stop_.get_token()));
    // The fake numbers tasks from 7001 in the order they are created, so the nth creation is task
    // 7000 + n.
    task = cloud().Requests(kCreatePath).size() + 7000;
    ASSERT_TRUE(cloud().WaitForRequests("/inventory/printing_tasks/" + std::to_string(task), 1, 10s));
    std::this_thread::sleep_for(200ms);  // ten more poll turns, were the poller still there
    // Exactly one status request: every one of these statuses ends the poller at its first reply.
    EXPECT_EQ(cloud().Requests("/inventory/printing_tasks/" + std::to_string(task)).size(), 1u);
    EXPECT_TRUE(testsupport::Eventually([&] { return autoJobs().size() == before + test.jobs; }, 10s));
  }

  // A document address that is no web address is not printed.
  cloud().printing().SetTaskOutcome(5, "FULL_SUCCESS");
  ASSERT_TRUE(printer::createPrintingTask({1}, {}, {}, stop_.get_token()));
  // This creation is the next task, so ++task names it before its status is scripted.
  const std::string path = "/inventory/printing_tasks/" + std::to_string(++task);
  cloud().Script(path, CloudReply(200, R"({"data":{"status":"FULL_SUCCESS","publicUrl":"file:///etc/passwd"}})"));
  ASSERT_TRUE(cloud().WaitForRequests(path, 1, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cloud().Requests(path).size(), 1u);
  // Still only the one job from the PARTIAL_SUCCESS case: the file address ended polling without a
  // job.
  EXPECT_EQ(autoJobs().size(), 1u);
}

// The document's address is the order service's word: it is fetched from
// the internet only (or from the configured order service itself), never
// from this computer or its network, not even through a redirect.
TEST_F(AutoPrintTest, ADocumentAddressOffTheInternetIsNeverFetched) {
  // Listeners on the IPv4 and IPv6 loopback count any connection, which proves that refused
  // downloads never reached them.
  testsupport::CountingListener local;
  testsupport::CountingListener local6{"::1"};
  ASSERT_TRUE(local.listening());
  // The order service's own address answers with a redirect to loopback, so the check has to apply
  // to each hop and not just to the first address.
  cloud().Script("/files/hop.pdf", CloudReply(302, "", {{"Location", local.url("/label.pdf")}}));
  const std::string loopback = "download refused: 127.0.0.1 is this computer (loopback)";
  struct Case {
    std::string name;
    std::string url;
    std::string refusal;
  };
  // Each address is refused with a reason for its kind: loopback (including this program's own
  // route and a redirect target), link-local, and private network.
  std::vector<Case> cases = {
      {"the service's own route", "http://127.0.0.1:" + std::to_string(world_.port()) + "/api/printer/queue",
       loopback},
      {"a program listening on loopback", local.url("/label.pdf"), loopback},
      {"a redirect of the order service to loopback", cloud().apiURL() + "/files/hop.pdf", loopback},
      {"the cloud metadata address", "http://169.254.169.254/latest/meta-data/",
       "download refused: 169.254.169.254 is a link-local address"},
      {"an address on the local network", "http://10.255.255.1/label.pdf",
       "download refused: 10.255.255.1 is on a private network"},
  };
  // IPv6 loopback is tested only where the listener could bind ::1.
  if (local6.listening()) {
    cases.push_back({"IPv6 loopback", local6.url("/label.pdf"), "download refused: ::1 is this computer (loopback)"});
  }
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    cloud().printing().SetTaskOutcome(5, "FULL_SUCCESS");
    ASSERT_TRUE(printer::createPrintingTask({1}, {}, {}, stop_.get_token()));
    // The task just created is the last one counted, and its first status reply carries the
    // address under test.
    const std::string path = "/inventory/printing_tasks/" + std::to_string(cloud().Requests(kCreatePath).size() + 7000);
    cloud().Script(path, CloudReply(200, json{{"data", {{"status", "FULL_SUCCESS"}, {"publicUrl", test.url}}}}.dump()));
    std::string id;
    // A job is still queued for a refused address; the refusal shows up when that job runs, as its
    // error.
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          for (const api::Json& job : autoJobs()) {
            if (job["request"]["url"] == test.url) id = job["id"].get<std::string>();
          }
          return !id.empty();
        },
        10s));
    // The job's error quotes the GET of the address, followed by the refusal reason.
    EXPECT_EQ(world_.WaitForStatus(id, "error")["error"], "Get \"" + test.url + "\": " + test.refusal);
  }
  EXPECT_TRUE(printed().empty());
  EXPECT_EQ(local.accepted(), 0u);
  EXPECT_EQ(local6.accepted(), 0u);
  // The redirecting address on the order service was fetched once; its loopback target never was.
  EXPECT_EQ(cloud().Requests("/files/hop.pdf").size(), 1u);
}

TEST_F(AutoPrintTest, PollersStopWhenAskedOrWhenATaskNeverFinishes) {
  // A million processing replies, so this task never finishes while the test runs.
  cloud().printing().SetTaskOutcome(1'000'000, "FULL_SUCCESS");
  std::stop_source stopped;
  ASSERT_TRUE(printer::createPrintingTask({1}, {}, {}, stopped.get_token()));
  const std::string first = "/inventory/printing_tasks/7001";
  // Three status requests show the poller running before it is stopped through its own token.
  ASSERT_TRUE(cloud().WaitForRequests(first, 3, 10s));
  stopped.request_stop();
  // Once the count has stopped rising, another 300 ms brings no new request, so the stopped poller
  // made no more.
  const size_t afterStop = quietCount(first);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cloud().Requests(first).size(), afterStop);

  // A poller is allowed 300 ms from its start, however many turns it has had by then; the change
  // applies to pollers started after it.
  printer::Timings timings = printer::timings();
  timings.pollMaxDuration = 300ms;
  printer::SetTimingsForTest(timings);
  ASSERT_TRUE(printer::createPrintingTask({1}, {}, {}, stop_.get_token()));
  const std::string second = "/inventory/printing_tasks/7002";
  // However slow the requests, the poller gives up 300 ms after its start.
  ASSERT_TRUE(cloud().WaitForRequests(second, 1, 10s));
  const size_t afterGivingUp = quietCount(second);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cloud().Requests(second).size(), afterGivingUp);
  // Neither task finished, so neither queued a job.
  EXPECT_TRUE(autoJobs().empty());
}

TEST_F(AutoPrintTest, TheWatermarkAppliesWhenTheFirstEnabledConfigurationStoresAMatchingPlatform) {
  const std::string token = *auth::GetDeviceAccessToken();
  // Configuration items with the watermark code and the ENABLED option, with DISABLED, with no
  // option, and with another code.
  const json enabled = {{"configuration", {{"code", "SHIPPING_WATERMARK"}}}, {"option", {{"code", "ENABLED"}}}};
  const json disabled = {{"configuration", {{"code", "SHIPPING_WATERMARK"}}}, {"option", {{"code", "DISABLED"}}}};
  const json noOption = {{"configuration", {{"code", "SHIPPING_WATERMARK"}}}, {"option", nullptr}};
  const json other = {{"configuration", {{"code", "OTHER"}}}, {"option", {{"code", "ENABLED"}}}};
  // Storage values hold JSON text whose type field names a platform.
  auto stored = [](const std::string& type) { return json{{"value", json{{"type", type}}.dump()}}; };
  struct Case {
    std::string rule;
    json configurations;
    json watermarks;
    bool want;
  };
  // The first item that has the watermark code and ENABLED decides, even if it comes after a
  // disabled one. After that, any stored value whose type is one of the asked platforms turns the
  // watermark on. Values that are not JSON and empty types are skipped, and an empty configuration
  // list turns it off.
  const std::vector<Case> cases = {
      {"a disabled item, then an enabled one", json::array({disabled, enabled}), json::array({stored("tiktok")}), true},
      {"no platform matches", json::array({enabled}), json::array({stored("lazada")}), false},
      {"no enabled item", json::array({disabled, noOption, other}), json::array({stored("tiktok")}), false},
      {"values that are no JSON are passed over", json::array({enabled}),
       json::array({{{"value", "nope"}}, {{"value", "{\"type\":\"\"}"}}, stored("shopee")}), true},
      {"nothing configured", json::array(), json::array({stored("tiktok")}), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.rule);
    cloud().printing().SetWatermarkSettings(test.configurations, test.watermarks);
    auto decided = printer::isWatermarkEnabledForPlatforms(token, {"shopee", "tiktok"});
    ASSERT_TRUE(decided) << decided.error().message();
    EXPECT_EQ(*decided, test.want);
  }
  // Watermark values are read from storage with this type and a page size of 24.
  EXPECT_EQ(cloud().Requests(kStoragePath).back().rawQuery, "type=SHIPPING_LABEL_WATERMARK&size=24");

  // A failure of either the configuration read or the storage read is an error rather than a
  // decision of off.
  cloud().Script(kConfigPath, CloudReply(500, "{}"));
  auto configFailed = printer::isWatermarkEnabledForPlatforms(token, {"tiktok"});
  ASSERT_FALSE(configFailed);
  EXPECT_EQ(configFailed.error().message(), "config API returned status 500");
  cloud().printing().SetWatermarkSettings(json::array({enabled}), json::array({stored("tiktok")}));
  cloud().Script(kStoragePath, CloudReply(503, "{}"));
  auto storageFailed = printer::isWatermarkEnabledForPlatforms(token, {"tiktok"});
  ASSERT_FALSE(storageFailed);
  EXPECT_EQ(storageFailed.error().message(), "storage API returned status 503");

  // A matching platform gives the local job the task's watermark page.
  testsupport::ScopedEnv origin(printer::kWatermarkOriginVariable, "https://wm.kivandor.test");
  // Printing is made to fail, so the job stays in the queue where its request can be read.
  printer::Seams seams = printer::seams();
  seams.printFile = [](const std::string&, const std::string&) { return base::Fail("not printed here"); };
  printer::SetSeamsForTest(seams);
  // Task 42's document goes with the tiktok platform, which the configuration enabled above still
  // matches.
  printer::enqueueLocalPrintJob(42, cloud().apiURL() + "/files/printing_tasks/42.pdf", token, {"tiktok"}, {});
  ASSERT_EQ(autoJobs().size(), 1u);
  const std::string id = autoJobs()[0]["id"];
  // The watermark page sits at the origin variable under /raw-watermark/ followed by the task id,
  // with the job's local file address query-escaped as localPdfUrl.
  EXPECT_EQ(autoJobs()[0]["request"]["watermarkUrl"],
            "https://wm.kivandor.test/raw-watermark/42?localPdfUrl=" + net::QueryEscape(printer::localFileURL(id)));
}

TEST_F(AutoPrintTest, TheLoopTurnsReadyOrdersIntoAPrintedTaskAndThenWaitsItsInterval) {
  // Nothing is enabled at first: the loop only sleeps.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(cloud().Requests(kOrdersPath).empty());

  cloud().printing().SetOrdersData(
      {{"items", json::array({order(11, "tiktok", 300), order(12, "shopee", 100), order(13, "shopee", 200)})}});
  // Three ready orders meet minOrders 3. maxOrders 3 becomes the query's size, and the
  // CREATED_AT_ASC sort orders them by createTime (100, 200, 300), giving ids 12, 13, 11.
  world_.Data(post(R"({"normalOrders":{"enabled":true,"interval":5,"minOrders":3,"maxOrders":3},)"
                   R"("sortCriteria":"CREATED_AT_ASC","printerName":"Label"})"));
  ASSERT_TRUE(cloud().WaitForRequests(kCreatePath, 1, 20s));
  const json body = json::parse(cloud().Requests(kCreatePath)[0].body);
  EXPECT_EQ(body["orderIds"], json::array({12, 13, 11}));
  EXPECT_NE(cloud().Requests(kOrdersPath)[0].rawQuery.find("&size=3&"), std::string::npos);
  ASSERT_TRUE(testsupport::Eventually([&] { return printed().size() == 1; }, 30s));
  EXPECT_EQ(printed()[0].second, document_);

  // A successful look waits the rule's interval, measured on the clock.
  const size_t looks = cloud().Requests(kOrdersPath).size();
  // Four minutes is short of the 5-minute interval, so there is no new look. One more minute
  // reaches it, and the next turn looks again.
  clock_ += 4 * 60;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cloud().Requests(kOrdersPath).size(), looks);
  clock_ += 60;
  ASSERT_TRUE(cloud().WaitForRequests(kOrdersPath, looks + 1, 10s));
  // Its task: the look has been recorded by then.
  ASSERT_TRUE(cloud().WaitForRequests(kCreatePath, 2, 10s));

  // A failing look is tried again at every turn, whatever the interval.
  for (int i = 0; i < 4; ++i) cloud().Script(kOrdersPath, CloudReply(500, "{}"));
  clock_ += 5 * 60;
  ASSERT_TRUE(cloud().WaitForRequests(kOrdersPath, looks + 6, 10s));
  EXPECT_TRUE(cloud().WaitForRequests(kCreatePath, 3, 10s));
}

TEST_F(AutoPrintTest, ARuleAskingForFewerOrdersThanItsThresholdNeverFires) {
  std::vector<json> many;
  // There are 120 ready orders, more than the rule's maxOrders of 100 but fewer than its minOrders
  // of 150.
  for (int i = 1; i <= 120; ++i) many.push_back(order(i, "shopee", i));
  cloud().printing().SetOrdersData({{"content", many}});
  // The route's limits keep minOrders 150 above maxOrders 100 here, as the express encoding below
  // shows.
  world_.Data(post(R"({"expressOrders":{"enabled":true,"interval":1,"minOrders":150,"maxOrders":100}})"));
  EXPECT_EQ(api::EncodeJSON(settings()["expressOrders"]),
            R"({"enabled":true,"interval":1,"minOrders":150,"maxOrders":100})");
  // Each look asks for at most 100 orders, which can never reach 150, so no task is created
  // however often it looks.
  ASSERT_TRUE(cloud().WaitForRequests(kOrdersPath, 1, 10s));
  // Another look after the interval (the clock moves on until it comes).
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        // Moving the clock a minute on every check lets the 1-minute interval pass without real
        // waiting.
        clock_ += 60;
        return cloud().Requests(kOrdersPath).size() >= 2;
      },
      10s, 50ms));
  const auto looks = cloud().Requests(kOrdersPath);
  // Express looks ask for INSTANT shipping with the query's size taken from maxOrders.
  EXPECT_NE(looks[0].rawQuery.find("&shippingTimeTypes=INSTANT&shopIds=&shopTypes=&size=100&"), std::string::npos);
  EXPECT_TRUE(cloud().Requests(kCreatePath).empty());
}

}  // namespace
