/*
 * Tests of the printer HTTP routes against a PrinterWorld server, with printer listing and
 * printing swapped out through printer::SetSeamsForTest. PrintGate replaces the printing of each
 * copy: it records the call and blocks until a permit or an open gate lets it through. That lets a
 * test keep the worker busy on one job while others queue, then open the gate so they finish. The
 * fixture installs the seams in its constructor and opens the gate in its destructor. The tests
 * cover refused requests, the limit on large bodies, copy ranges, batches, a full queue, the cap
 * on finished jobs, content kept out of listings, how job files are served, the printer list and
 * the test page.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "api/json.h"
#include "printer/job_files.h"
#include "printer/print_jobs.h"
#include "printer/print_routes.h"
#include "printer/readiness.h"
#include "printer_world.h"
#include "support/open_request.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using printer::Printer;
using printertest::PrinterWorld;

// Stands in for the printing of one copy: records the call, then waits
// until a copy is let through (or the gate is open).
class PrintGate {
 public:
  // The call is recorded and waiters are notified before blocking, so WaitForCalls sees a call
  // even while it is still held at the gate.
  base::Status Call(const std::string& printer, const std::string& path) {
    std::unique_lock lock(mu_);
    calls_.emplace_back(printer, path);
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_ || permits_ > 0; });
    // An open gate lets calls through without using up permits.
    if (!open_) --permits_;
    // The call number is the count of calls recorded when this one is let through. failOn_ 0 never
    // matches, because that count is at least 1.
    const size_t call = calls_.size();
    return call == failOn_ ? base::Status(base::Fail("paper ran out")) : base::Ok();
  }
  // Each permit lets exactly one blocked or future Call through.
  void Release(int count = 1) {
    std::lock_guard lock(mu_);
    permits_ += count;
    cv_.notify_all();
  }
  // From here on, every Call passes at once, including calls already waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The number is 1-based; 0 means no call fails.
  void FailOnCall(size_t call) {
    std::lock_guard lock(mu_);
    failOn_ = call;
  }
  // Gives up after 20 seconds and returns false, which the tests turn into a failed ASSERT.
  bool WaitForCalls(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return calls_.size() >= count; });
  }
  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> calls_;
  int permits_ = 0;
  bool open_ = false;
  size_t failOn_ = 0;
};

class PrintRoutesTest : public testing::Test {
 protected:
  // Every test starts with a single idle default printer named "Label".
  PrintRoutesTest() { usePrinters({Printer{"Label", "Label", true, "Idle", "", ""}}); }
  // Opens the gate before the members are destroyed, so a worker still blocked in Call can return.
  ~PrintRoutesTest() override { gate_->Open(); }

  // printFile captures the gate_ pointer as it is now. A test that replaces gate_ must call
  // usePrinters again, and the shared pointer keeps a gate alive while a worker still uses it.
  void usePrinters(std::vector<Printer> printers) {
    printer::Seams seams;
    seams.listPrinters = [printers]() -> base::Result<std::vector<Printer>> { return printers; };
    seams.printFile = [gate = gate_](const std::string& name, const std::string& path) {
      return gate->Call(name, path);
    };
    printer::SetSeamsForTest(seams);
  }

  // The body of every error reply: code ERROR, data null, the message as a JSON string, then a
  // newline.
  std::string envelope(const std::string& message) {
    return R"({"code":"ERROR","data":null,"message":)" + api::EncodeJSON(api::Json(message)) + "}\n";
  }

  api::Json queue() { return world_.Data(world_.Get("/api/printer/queue")); }

  PrinterWorld world_;
  std::shared_ptr<PrintGate> gate_ = std::make_shared<PrintGate>();
};

// Each case sends one request and checks its status and, where given, the exact reply. In the end
// no job and no job file may remain.
TEST_F(PrintRoutesTest, RefusesRequestsItCannotTakeWithTheirReasons) {
  const fs::path hidden = world_.root() / ".secret" / "label.pdf";
  fs::create_directories(hidden.parent_path());
  printertest::WriteLabel(hidden, 1);
  // innocent.pdf sits in the root but links into the hidden folder, and it is refused as hidden.
  fs::create_symlink(hidden, world_.root() / "innocent.pdf");
  // The name ends in .pdf but the bytes are not a PDF, so only the content check can refuse it.
  testsupport::WriteFile(world_.root() / "fake.pdf", "not a pdf at all");
  const std::string root = world_.root().string();
  // Beyond what waits in memory with a job: decoded into its file at once.
  const std::string largeBase64(printer::kInlineContentKept + 4, 'A');

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string reply;  // "" when only the status is checked
  };
  const Case cases[] = {
      {"GET", "/api/printer/print", "", 405, envelope("Method not allowed")},
      {"POST", "/api/printer/print", "{", 400, ""},
      {"POST", "/api/printer/print", R"({"content":"x","pathx":"y"})", 400, envelope("json: unknown field \"pathx\"")},
      {"POST", "/api/printer/print", R"({"copies":2})", 400, envelope("missing path, url, base64 or content")},
      {"POST", "/api/printer/print", R"({"path":"/etc/passwd"})", 400,
       envelope("invalid path: not a .pdf file: /etc/passwd")},
      {"POST", "/api/printer/print", R"({"path":")" + hidden.string() + R"("})", 400,
       envelope("invalid path: hidden files and folders are not printed: " + hidden.string())},
      {"POST", "/api/printer/print", R"({"path":")" + root + R"(/innocent.pdf"})", 400,
       envelope("invalid path: hidden files and folders are not printed: " + root + "/innocent.pdf")},
      {"POST", "/api/printer/print", R"({"path":")" + root + R"(/fake.pdf"})", 400,
       envelope("invalid path: not a PDF document: " + root + "/fake.pdf")},
      {"POST", "/api/printer/print", R"({"path":")" + root + R"(/missing.pdf"})", 400,
       envelope("invalid path: file not found: " + root + "/missing.pdf")},
      {"POST", "/api/printer/print", R"({"url":"file:///etc/passwd"})", 400,
       envelope("invalid url: only http and https addresses can be printed: file:///etc/passwd")},
      {"POST", "/api/printer/print", R"({"content":"x","type":"../../x"})", 400,
       envelope("invalid type \"../../x\": only letters, digits, dots, dashes and underscores")},
      {"POST", "/api/printer/print", R"({"content":"x","printer":"-oops"})", 400,
       envelope("invalid printer name \"-oops\"")},
      {"POST", "/api/printer/print", R"({"content":"<script>alert(1)</script>","type":"html"})", 400,
       envelope("invalid type \"html\": only pdf files are printed")},
      {"POST", "/api/printer/print", R"({"content":"<svg/>","type":".svg"})", 400,
       envelope("invalid type \".svg\": only pdf files are printed")},
      {"POST", "/api/printer/print", R"({"content":"x","type":"txt"})", 400,
       envelope("invalid type \"txt\": only pdf files are printed")},
      {"POST", "/api/printer/batch", R"({"items":[{"content":"a","type":"PDF"},{"content":"b","type":"htm"}]})", 400,
       envelope("item 1: invalid type \"htm\": only pdf files are printed")},
      {"POST", "/api/printer/print", R"({"content":"x","useAuth":true})", 401,
       R"({"code":"AUTH_REQUIRED","data":null,"message":"authentication required: no active Kivandor device session"})"
       "\n"},
      {"PUT", "/api/printer/batch", "", 405, envelope("Method not allowed")},
      {"POST", "/api/printer/batch", R"({"printer":"Label","items":[]})", 400, envelope("no items to print")},
      {"POST", "/api/printer/batch", R"({"items":[{"content":"a"},{"path":"/etc/passwd"}]})", 400,
       envelope("item 1: invalid path: not a .pdf file: /etc/passwd")},
      {"POST", "/api/printer/print", R"({"base64":"data:application/pdf;base64,%%%"})", 400,
       envelope("invalid base64: illegal base64 data at input byte 0")},
      {"POST", "/api/printer/print", R"({"base64":")" + largeBase64 + R"(!"})", 400,
       envelope("invalid base64: illegal base64 data at input byte " + std::to_string(largeBase64.size()))},
      {"POST", "/api/printer/batch", R"({"items":[{"content":"a"},{"base64":"QUJD="}]})", 400,
       envelope("item 1: invalid base64: illegal base64 data at input byte 4")},
      // The first item's file, made before the second failed, goes too.
      {"POST", "/api/printer/batch", R"({"items":[{"base64":")" + largeBase64 + R"("},{"base64":"%"}]})", 400,
       envelope("item 1: invalid base64: illegal base64 data at input byte 0")},
      {"POST", "/api/printer/batch", R"({"items":[{"content":"a"},{"content":"b","useAuth":true}]})", 401,
       R"({"code":"AUTH_REQUIRED","data":null,"message":"authentication required for items in this batch: no active Kivandor device session"})"
       "\n"},
      {"GET", "/api/printer/batch", "", 400, envelope("missing id param")},
      {"DELETE", "/api/printer/batch?id=", "", 400, envelope("missing id param")},
      {"GET", "/api/printer/clear", "", 405, envelope("Method not allowed")},
      {"GET", "/api/printer/job/stream", "", 400, envelope("missing id")},
      {"GET", "/api/printer/job/stream?id=nope", "", 404, envelope("job not found")},
  };
  for (const Case& c : cases) {
    // The trace is cut to 200 characters because some bodies carry the large base64 text.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 200));
    const auto reply = world_.Send(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply);
    }
  }
  // Every refusal, including the batch whose first item's file was already written, leaves neither
  // a job nor a file behind.
  EXPECT_EQ(queue()["jobs"].size(), 0u) << "no refused request made a job";
  EXPECT_TRUE(fs::is_empty(*printer::jobFilesDir())) << "nor left a file";
}

// A large print body whose client waits for leave to send it (Expect:
// 100-continue): the server asks for the body once the request holds its
// room in memory, or refuses it before any of it is sent.
struct LargeBody {
  // The connection stays open as long as request lives, and with it the room its body holds.
  std::unique_ptr<testsupport::OpenRequest> request;
  int status = 0;  // 100 once asked for the body, else the refusal's
  std::string reply;
};

// Sends only the headers, announcing a body of kMaxRequestBody bytes, and never sends the body
// itself. It polls in 50 ms reads for up to 20 seconds, until either a final reply arrives or the
// interim "100" line shows the server wants the body.
LargeBody openLargeBody(int port, const std::string& route) {
  LargeBody large;
  large.request = std::make_unique<testsupport::OpenRequest>(
      port, "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                std::to_string(printer::kMaxRequestBody) + "\r\n\r\n");
  testsupport::Eventually(
      [&] {
        const auto reply = large.request->ReadReply(50ms);
        large.status = reply.status;
        large.reply = reply.body;
        // No final status yet, but the received bytes begin with a 100 line, so the body was asked
        // for.
        if (large.status == 0 && large.request->received().starts_with("HTTP/1.1 100")) large.status = 100;
        return large.status != 0;
      },
      20s, 0ms);
  return large;
}

// What large bodies hold in memory at once is bounded: one beyond is refused
// before it is read, while small requests still pass; the held bodies give
// their room back however their requests end.
TEST_F(PrintRoutesTest, LargeBodiesBeyondTheirRoomAreRefusedWhileSmallOnesPass) {
  // The room is exactly two full bodies, so the two opened first fill it and a third on either
  // route is refused.
  static_assert(printer::kLargePrintBodies == 2 * printer::kMaxRequestBody);
  LargeBody stalled = openLargeBody(world_.port(), "/api/printer/print");
  LargeBody leaving = openLargeBody(world_.port(), "/api/printer/batch");
  ASSERT_EQ(stalled.status, 100);
  ASSERT_EQ(leaving.status, 100);
  // Both routes draw on the same room, so each is refused while the print and batch bodies above
  // are held.
  for (const std::string route : {"/api/printer/print", "/api/printer/batch"}) {
    SCOPED_TRACE(route);
    const LargeBody refused = openLargeBody(world_.port(), route);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.reply, envelope("too many print uploads at once, try again shortly"));
  }
  // Small requests are not counted against the room and still succeed while it is full.
  world_.Print({{"content", "a small label"}});
  world_.Data(world_.Send("POST", "/api/printer/batch", R"({"items":[{"content":"a"},{"content":"b"}]})"));

  // One client goes away; the other sends nothing more, and the server's
  // minimum body rate ends its request. Then two fit again.
  leaving.request.reset();
  // Each try's requests are closed as the lambda returns, so a try where only one of them fit
  // gives its room back before the next try.
  const bool bothBack = testsupport::Eventually(
      [&] {
        const LargeBody first = openLargeBody(world_.port(), "/api/printer/print");
        const LargeBody second = openLargeBody(world_.port(), "/api/printer/batch");
        return first.status == 100 && second.status == 100;
      },
      30s, 200ms);
  EXPECT_TRUE(bothBack);
}

// The first job is held at the gate, so later jobs stay queued with their requests as made. A
// print brings copies into 1..1000 (5000 becomes 1000; 0 and -3 become 1). A batch item only
// raises values below 1 to 1, so 5000 stays 5000.
TEST_F(PrintRoutesTest, CopiesAreBroughtIntoRangeForPrintsButOnlyRaisedForBatchItems) {
  world_.Print({{"content", "held"}, {"type", "pdf"}});
  ASSERT_TRUE(gate_->WaitForCalls(1));  // the worker holds this one; the rest waits

  struct Case {
    int64_t asked;
    int64_t print;
    int64_t batch;
  };
  const Case cases[] = {{5000, 1000, 5000}, {1000, 1000, 1000}, {7, 7, 7}, {1, 1, 1}, {0, 1, 1}, {-3, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::string id = world_.Print({{"content", "x"}, {"copies", c.asked}});
    EXPECT_EQ(world_.Job(id)["request"]["copies"], c.print);
    const api::Json batch =
        world_.Data(world_.Send("POST", "/api/printer/batch",
                                api::EncodeJSON(api::Json{{"items", {{{"content", "x"}, {"copies", c.asked}}}}})));
    const api::Json state = world_.Data(world_.Get("/api/printer/batch?id=" + batch["batchId"].get<std::string>()));
    ASSERT_EQ(state["jobs"].size(), 1u);
    EXPECT_EQ(state["jobs"][0]["request"]["copies"], c.batch);
  }
}

// The reply carries the new job's id. Once the gate opens, the job succeeds with a relative stream
// address and no batch or error fields.
TEST_F(PrintRoutesTest, PrintRepliesWithTheJobAndListsItWithItsStreamAddress) {
  const auto reply = world_.Send("POST", "/api/printer/print", R"({"content":"hello","type":"pdf","printer":"Label"})");
  const api::Json data = world_.Data(reply);
  ASSERT_TRUE(data.is_object());
  const std::string id = data["jobId"];
  EXPECT_EQ(reply.body, R"({"code":"SUCCESS","data":{"jobId":")" + id +
                            R"(","message":"Job added to printer queue"},"message":null})"
                            "\n");
  gate_->Open();
  const api::Json job = world_.WaitForStatus(id, "success");
  EXPECT_EQ(job["streamUrl"], "api/printer/job/stream?id=" + id);
  EXPECT_FALSE(job.contains("batchId"));
  EXPECT_FALSE(job.contains("error"));
  // The inline content is let go once its file is written.
  EXPECT_EQ(api::EncodeJSON(job["request"]),
            R"({"printer":"Label","path":"","url":"","base64":"","content":"","type":"pdf","copies":1})");
  ASSERT_EQ(gate_->calls().size(), 1u);
  EXPECT_EQ(gate_->calls()[0].first, "Label");
  // The printer receives the job's own file, named after its id.
  EXPECT_TRUE(gate_->calls()[0].second.ends_with("/job_" + id + ".pdf")) << gate_->calls()[0].second;
}

// Each case has its own open gate and failing call. Printing stops at the first failed copy, so
// three copies failing on the second make two calls, and printer checks that fail make none.
TEST_F(PrintRoutesTest, WorkerFailuresEndTheJobWithTheirText) {
  struct Case {
    std::string name;
    std::vector<Printer> printers;
    std::string printerName;
    int64_t copies;
    size_t failOnCall;  // 0: none
    std::string error;
    size_t copiesTried;
  };
  const Case cases[] = {
      {"offline printer",
       {Printer{"Label", "Label", true, "Offline", "", ""}},
       "Label",
       1,
       0,
       "printer 'Label' is not ready (Status: Offline)",
       0},
      {"no default printer",
       {Printer{"Label", "Label", false, "Idle", "", ""}},
       "",
       1,
       0,
       "printer check failed: no default printer found",
       0},
      {"missing printer",
       {Printer{"Label", "Label", true, "Idle", "", ""}},
       "Nope",
       1,
       0,
       "printer check failed: printer 'Nope' not found",
       0},
      {"second copy fails",
       {Printer{"Label", "Label", true, "Idle", "", ""}},
       "Label",
       3,
       2,
       "copy 2/3 failed: paper ran out",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new gate must be passed to the seams by usePrinters below, or printFile would still call
    // the old one.
    gate_ = std::make_shared<PrintGate>();
    gate_->Open();
    gate_->FailOnCall(c.failOnCall);
    usePrinters(c.printers);
    // Reset between cases, as each case brings its own printer list.
    printer::resetPrinterCacheForTest();
    const std::string id =
        world_.Print({{"content", "x"}, {"type", "pdf"}, {"printer", c.printerName}, {"copies", c.copies}});
    const api::Json job = world_.WaitForStatus(id, "error");
    EXPECT_EQ(job["error"], c.error);
    EXPECT_EQ(gate_->calls().size(), c.copiesTried);
  }
}

// Items without a printer of their own take the batch's printer "Other", even though it is not the
// default; the second item names "Label".
TEST_F(PrintRoutesTest, BatchItemsTakeTheBatchPrinterAndCanBeFollowedAndCancelled) {
  usePrinters({Printer{"Label", "Label", true, "Idle", "", ""}, Printer{"Other", "Other", false, "Idle", "", ""}});
  const auto reply = world_.Send(
      "POST", "/api/printer/batch",
      R"({"printer":"Other","items":[{"content":"a","type":"pdf"},{"content":"b","type":"pdf","printer":"Label"},)"
      R"({"content":"c","type":"pdf"}]})");
  const api::Json data = world_.Data(reply);
  const std::string batchID = data["batchId"];
  EXPECT_EQ(data["count"], 3);
  EXPECT_EQ(data["message"], "Batch added to process");

  // The first job is held until a permit lets it succeed. The second then reaches the gate and is
  // held, and the third stays queued, giving stats of success 1, processing 1, queued 1.
  ASSERT_TRUE(gate_->WaitForCalls(1));
  gate_->Release();
  ASSERT_TRUE(gate_->WaitForCalls(2));  // the second job prints, the third waits
  const api::Json state = world_.Data(world_.Get("/api/printer/batch?id=" + batchID));
  EXPECT_EQ(state["batchId"], batchID);
  EXPECT_EQ(state["total"], 3);
  EXPECT_EQ(api::EncodeJSON(state["stats"]),
            R"({"cancelled":0,"error":0,"processing":1,"queued":1,"rejected":0,"success":1})");
  for (const api::Json& job : state["jobs"]) {
    EXPECT_EQ(job["batchId"], batchID);
    EXPECT_EQ(job["streamUrl"], "api/printer/job/stream?id=" + job["id"].get<std::string>());
  }
  EXPECT_EQ(state["jobs"][0]["request"]["printer"], "Other");
  EXPECT_EQ(state["jobs"][1]["request"]["printer"], "Label");
  EXPECT_EQ(state["jobs"][2]["request"]["printer"], "Other");

  // Only the queued job is cancelled; the one being printed goes on.
  const api::Json cancel = world_.Data(world_.Send("DELETE", "/api/printer/batch?id=" + batchID));
  EXPECT_EQ(api::EncodeJSON(cancel),
            R"({"batchId":")" + batchID + R"(","cancelled":1,"message":"Cancelled 1 queued jobs in batch"})");
  gate_->Open();
  world_.WaitForStatus(state["jobs"][1]["id"], "success");
  const api::Json after = world_.Data(world_.Get("/api/printer/batch?id=" + batchID));
  EXPECT_EQ(api::EncodeJSON(after["stats"]),
            R"({"cancelled":1,"error":0,"processing":0,"queued":0,"rejected":0,"success":2})");
  EXPECT_EQ(after["jobs"][2]["status"], "cancelled");
  // The cancelled job's identifier is passed over: nothing more printed.
  EXPECT_TRUE(testsupport::Eventually([&] { return queue()["queueLength"] == 0; }, 10s));
  EXPECT_EQ(gate_->calls().size(), 2u);
  EXPECT_EQ(gate_->calls()[0].first, "Other");
  EXPECT_EQ(gate_->calls()[1].first, "Label");

  // An unknown batch id returns an empty state with zero counts rather than an error.
  const api::Json unknown = world_.Data(world_.Get("/api/printer/batch?id=unknown"));
  EXPECT_EQ(api::EncodeJSON(unknown),
            R"({"batchId":"unknown","total":0,"stats":{"cancelled":0,"error":0,"processing":0,"queued":0,)"
            R"("rejected":0,"success":0},"jobs":[]})");
}

// Clearing an empty queue still succeeds. The held job is being printed and does not count toward
// the queue, so the 1000 batch items fill it to its limit of 1000.
TEST_F(PrintRoutesTest, AFullQueueRefusesAtOnceAndClearingCancelsWhatWaits) {
  const api::Json cleared = world_.Data(world_.Send("POST", "/api/printer/clear"));
  EXPECT_EQ(api::EncodeJSON(cleared), R"({"message":"Queue cleared"})");

  const std::string held = world_.Print({{"content", "held"}, {"type", "pdf"}});
  ASSERT_TRUE(gate_->WaitForCalls(1));
  api::Json items = api::Json::array();
  for (int i = 0; i < 1000; ++i) items.push_back({{"content", "x"}, {"type", "pdf"}});
  world_.Data(world_.Send("POST", "/api/printer/batch", api::EncodeJSON(api::Json{{"items", items}})));
  ASSERT_TRUE(testsupport::Eventually([&] { return queue()["queueLength"] == 1000; }, 20s));

  // A print on a full queue is refused at once with 503, and the test page is refused too, with a
  // shorter message.
  const auto refused = world_.Send("POST", "/api/printer/print", R"({"content":"one too many"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, envelope("Printer queue is full (max 1000)"));
  const auto testPage = world_.Get("/api/printer/test");
  EXPECT_EQ(testPage.status, 503);
  EXPECT_EQ(testPage.body, envelope("Printer queue is full"));
  api::Json state = queue();
  int rejected = 0;
  for (const api::Json& job : state["jobs"]) {
    if (job["status"] != "rejected") continue;
    ++rejected;
    EXPECT_EQ(job["error"], "Queue is full");
  }
  // Both refused requests (the print and the test page) leave a rejected job with "Queue is full"
  // in the listing.
  EXPECT_EQ(rejected, 2);
  EXPECT_EQ(state["isProcessing"], true);

  world_.Data(world_.Send("POST", "/api/printer/clear"));
  state = queue();
  EXPECT_EQ(state["queueLength"], 0);
  EXPECT_EQ(state["isProcessing"], true) << "the job being printed is not touched";
  int cancelled = 0;
  for (const api::Json& job : state["jobs"]) cancelled += job["status"] == "cancelled" ? 1 : 0;
  // Clearing cancels all 1000 waiting jobs, and the gate shows that only the held job ever reached
  // the printer.
  EXPECT_EQ(cancelled, 1000);
  EXPECT_EQ(world_.Job(held)["status"], "processing");
  gate_->Open();
  world_.WaitForStatus(held, "success");
  EXPECT_EQ(gate_->calls().size(), 1u);
}

TEST_F(PrintRoutesTest, FinishedJobsAreKeptUpToTheCapOldestLeavingFirst) {
  world_.Print({{"content", "held"}, {"type", "pdf"}});
  ASSERT_TRUE(gate_->WaitForCalls(1));
  api::Json items = api::Json::array();
  // Each item's description is its index, so the listing below can show which jobs left.
  for (int i = 0; i < 2500; ++i) items.push_back({{"content", "x"}, {"description", std::to_string(i)}});
  const std::string batchID =
      world_.Data(world_.Send("POST", "/api/printer/batch", api::EncodeJSON(api::Json{{"items", items}})))["batchId"];
  // 1000 wait, 1500 are refused; clearing cancels the 1000: 2500 finished.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return world_.Data(world_.Get("/api/printer/batch?id=" + batchID))["stats"]["rejected"] == 1500; }, 20s));
  world_.Data(world_.Send("POST", "/api/printer/clear"));

  const api::Json state = world_.Data(world_.Get("/api/printer/batch?id=" + batchID));
  // Items 0 to 999 are queued and later cancelled; items 1000 to 2499 are rejected as they arrive,
  // so they finish first. With 2500 finished jobs, the oldest 500 rejected (items 1000 to 1499)
  // leave. That leaves 1000 rejected plus 1000 cancelled, which is what these checks expect to
  // equal kMaxFinishedJobs.
  EXPECT_EQ(state["total"], printer::kMaxFinishedJobs);
  EXPECT_EQ(state["stats"]["rejected"], 1000);
  EXPECT_EQ(state["stats"]["cancelled"], 1000);
  // The oldest finished (the first 500 refused) left the table.
  EXPECT_EQ(state["jobs"][999]["request"]["description"], "999");
  EXPECT_EQ(state["jobs"][1000]["request"]["description"], "1500");
  // The held job is still processing, so it is listed in addition to the capped finished jobs.
  EXPECT_EQ(queue()["jobs"].size(), printer::kMaxFinishedJobs + 1);
}

}  // namespace

namespace {

// Each job carries about 4 MiB of content, yet the listings must stay under 64 KiB and show empty
// content and base64 fields, both while jobs wait and after they finish.
TEST_F(PrintRoutesTest, FinishedJobsLetTheirContentGoAndListingsCarryNone) {
  const std::string content(4 * 1024 * 1024, 'c');
  // 4 MiB of base64 characters decode to 3 MiB of bytes, which is the size checked for this job's
  // file below.
  const std::string base64 = "data:application/pdf;base64," + std::string(4 * 1024 * 1024, 'Q');
  // One job prints (and waits at the printer), the others wait their turn.
  const std::string printing = world_.Print({{"content", content}, {"printer", "Label"}});
  ASSERT_TRUE(gate_->WaitForCalls(1));
  // This job waits behind the held one and then fails its printer check, because no printer "Nope"
  // exists.
  const std::string failing = world_.Print({{"base64", base64}, {"printer", "Nope"}});
  const std::string waiting = world_.Print({{"content", content}, {"type", "pdf"}, {"printer", "Label"}});
  // Content this small waits in memory with its job; larger content went
  // into its job's file as the job was made.
  const std::string batchID = world_.Data(
      world_.Send("POST", "/api/printer/batch",
                  api::EncodeJSON(api::Json{{"items", {{{"content", "small"}, {"printer", "Label"}}}}})))["batchId"];
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return world_.Data(world_.Get("/api/printer/batch?id=" + batchID))["stats"]["queued"] == 1; }, 20s));
  ASSERT_EQ(world_.Data(world_.Send("DELETE", "/api/printer/batch?id=" + batchID))["cancelled"], 1);
  const std::string cancelled = world_.Data(world_.Get("/api/printer/batch?id=" + batchID))["jobs"][0]["id"];

  // Four jobs are listed: the printing, failing, waiting and cancelled ones. Each keeps its
  // printer field while its content is emptied.
  const auto expectListedWithoutContent = [&] {
    const auto listed = world_.Get("/api/printer/queue");
    EXPECT_LT(listed.body.size(), 64u * 1024);
    const api::Json jobs = world_.Data(listed)["jobs"];
    ASSERT_EQ(jobs.size(), 4u);
    for (const api::Json& job : jobs) {
      SCOPED_TRACE(job.dump().substr(0, 300));
      EXPECT_EQ(job["request"]["content"], "");
      EXPECT_EQ(job["request"]["base64"], "");
      EXPECT_EQ(job["request"]["printer"], job["id"] == failing ? "Nope" : "Label");
    }
    EXPECT_LT(world_.Get("/api/printer/batch?id=" + batchID).body.size(), 64u * 1024);
  };
  expectListedWithoutContent();
  gate_->Open();
  world_.WaitForStatus(printing, "success");
  EXPECT_EQ(world_.WaitForStatus(failing, "error")["error"], "printer check failed: printer 'Nope' not found");
  world_.WaitForStatus(waiting, "success");
  expectListedWithoutContent();
  // A printed job's file is still served, and so is a failed one's (its
  // content went into its file as the job was made); a cancelled job that
  // never had one cannot make it any more.
  EXPECT_EQ(world_.Get("/api/printer/job/stream?id=" + printing + "&original=true").body, content);
  // The failed job's file holds the 3 MiB decoded from its base64.
  EXPECT_EQ(world_.Get("/api/printer/job/stream?id=" + failing + "&original=true").body.size(), 3u * 1024 * 1024);
  const auto gone = world_.Get("/api/printer/job/stream?id=" + cancelled + "&original=true");
  // The cancelled job's small content was held only in memory and was let go, so there is nothing
  // left to serve.
  EXPECT_EQ(gone.status, 500);
  EXPECT_NE(gone.body.find("no content provided"), std::string::npos) << gone.body;
}

// Jobs are queued directly, bypassing the type checks of the print routes. The stream must still
// never present a job's file as a page.
TEST_F(PrintRoutesTest, AJobsFileIsNeverServedAsAPage) {
  // Jobs made elsewhere than the print routes (the auto-print, say) are not
  // checked by them.
  struct Case {
    std::string type;
    std::string content;
    std::string contentType;  // "": any, sent as an attachment
  };
  // Every type other than pdf is sent as a download. A pdf job is sent inline as application/pdf
  // even when its bytes are not a PDF, and nosniff is set in every case.
  const Case cases[] = {
      {"html", "<script>fetch('/api/config/get')</script>", ""},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>", ""},
      {"", "plain words", ""},
      {"pdf", "<html><script>alert(1)</script></html>", "application/pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto id = printer::newJobID();
    ASSERT_TRUE(id);
    printer::PrintRequest request;
    request.Content = c.content;
    request.Type = c.type;
    request.Printer = "Label";
    // The empty third argument means the job belongs to no batch.
    ASSERT_TRUE(printer::enqueueJob(printer::newJob(*id, request, "", printer::streamURLFor(*id))));
    for (const std::string original : {"&original=true", ""}) {
      const auto reply = world_.Get("/api/printer/job/stream?id=" + *id + original);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, c.content);
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
      // Both the original=true request and the plain one get the same headers and body.
      if (c.contentType.empty()) {
        EXPECT_TRUE(reply.header("Content-Disposition").starts_with("attachment; filename=\"job_" + *id))
            << reply.header("Content-Disposition");
      } else {
        EXPECT_EQ(reply.header("Content-Type"), c.contentType);
        EXPECT_EQ(reply.header("Content-Disposition"), "");
      }
    }
  }
}

TEST_F(PrintRoutesTest, TheListIsEmptyWhenThePrintersCannotBeRead) {
  usePrinters({Printer{"Label", "Label", true, "Idle", "", ""},
               Printer{"Office", "Office", false, "Offline", "HP LaserJet", "ipp://printer.local/ipp"}});
  // Driver and port appear only when they are not empty, so "Label" has neither key.
  EXPECT_EQ(world_.Get("/api/printer/list").body,
            R"({"code":"SUCCESS","data":[{"id":"Label","name":"Label","isDefault":true,"status":"Idle"},)"
            R"({"id":"Office","name":"Office","isDefault":false,"status":"Offline","driver":"HP LaserJet",)"
            R"("port":"ipp://printer.local/ipp"}],"message":null})"
            "\n");
  printer::Seams seams;
  // A printer list that cannot be read still answers SUCCESS with an empty list.
  seams.listPrinters = []() -> base::Result<std::vector<Printer>> {
    return base::Fail("CUPS scheduler not reachable");
  };
  printer::SetSeamsForTest(seams);
  EXPECT_EQ(world_.Get("/api/printer/list").body, R"({"code":"SUCCESS","data":[],"message":null})"
                                                  "\n");
}

// The reply states no test PDF was found, so the test page becomes a text job. Without the
// printFile seam, that job fails on the .txt format and its error names the copy.
TEST_F(PrintRoutesTest, TheTestPageWithoutItsFileIsATextJobThatCannotPrint) {
  printer::Seams seams = printer::seams();
  seams.printFile = nullptr;  // the real backend refuses what is not a PDF
  printer::SetSeamsForTest(seams);
  const auto reply = world_.Get("/api/printer/test?printer=Label");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto parsed = api::ParseJSON(reply.body);
  ASSERT_TRUE(parsed);
  const std::string id = (*parsed)["jobId"];
  // The reply is plain JSON, not the usual envelope, and carries the job id and where the test
  // file was looked for.
  EXPECT_EQ(reply.body, R"({"status":"success","message":"Test print job sent to default printer","jobId":")" + id +
                            R"(","source":{"file":"zir_test.pdf","found":"false"}})"
                            "\n");
  const api::Json job = world_.WaitForStatus(id, "error");
  EXPECT_EQ(job["error"],
            "copy 1/1 failed: printing format .txt not supported natively: fallback strategies (Shell/Notepad) are "
            "disabled");
  EXPECT_EQ(job["request"]["printer"], "Label");
  EXPECT_EQ(job["request"]["type"], "txt");
  // Unlike print-route jobs, the test-page job has no stream address, yet its text can still be
  // fetched by id.
  EXPECT_FALSE(job.contains("streamUrl"));
  const auto text = world_.Get("/api/printer/job/stream?id=" + id + "&original=true");
  EXPECT_TRUE(text.body.starts_with("KIVANDOR PRINTER TEST (NO PDF FOUND)\nTime: ")) << text.body;
  EXPECT_TRUE(text.body.ends_with("\nPlease place 'zir_test.pdf' in project root to test PDF printing."));
}

}  // namespace
