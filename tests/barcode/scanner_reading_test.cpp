// Reading scanners: codes split at line ends, the 4096-byte rule, and how
// requesters (stations, hub connections) open and close a port.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "barcode_world.h"
#include "db/db.h"
#include "support/hub_client.h"
#include "support/temp_dir.h"

namespace {

using namespace barcodetest;

// The codes read until the marker code "END" (which the case does not type).
std::vector<std::string> codesUntilEnd(FakeScanner& scanner) {
  scanner.Type("END\n");
  std::vector<std::string> codes;
  while (auto scan = NextScan()) {
    if (scan->code == "END") return codes;
    codes.push_back(scan->code);
  }
  ADD_FAILURE() << "END never came";
  return codes;
}

TEST(ScannerReading, CodesAreTheLinesBetweenCarriageReturnsAndLineFeeds) {
  FakeScanner scanner("split");
  barcode::StartListening("loc:split", scanner.port());
  ASSERT_TRUE(WaitConnected(scanner.port()));
  EXPECT_EQ(scanner.ReaderDescriptors(), 1);
  const std::string x4096(4096, 'X');

  struct Case {
    std::string name;
    std::vector<std::string> typed;  // each piece is taken by the reader before the next is typed
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"CR LF and LF", {"A1\r\nB2\n"}, {"A1", "B2"}},
      {"a code waits for its line end", {"C", "3", "\r"}, {"C3"}},
      {"a line end split from its pair", {"D4\r", "\nE5\n"}, {"D4", "E5"}},
      {"empty lines are no codes", {"\n\r\n\r"}, {}},
      {"4096 bytes without a line end are kept", {x4096, "\n"}, {x4096}},
      {"the byte past 4096 clears them", {x4096, "X", "B2\n"}, {"B2"}},
      {"bytes after the clearing start a new code", {x4096, "XY", "Z\r"}, {"Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& piece : c.typed) scanner.Type(piece);
    EXPECT_EQ(codesUntilEnd(scanner), c.codes);
  }

  // 5000 bytes in a row: whatever the reads are, the accumulator is cleared
  // once it passes 4096 bytes and the next code starts afresh.
  scanner.Type(std::string(5000, 'X'));
  scanner.Type("B2\n");
  auto scan = NextScan();
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->code.ends_with("B2"));
  EXPECT_LT(scan->code.size(), 1024u);
  EXPECT_EQ(scan->port, scanner.port());
  EXPECT_EQ(scan->deviceKey, "::" + scanner.port());

  barcode::StopListening("loc:split", scanner.port());
  EXPECT_TRUE(scanner.WaitReaderDescriptors(0));
}

TEST(ScannerReading, CodesReachHubClientsWithTheAliasAndThePortUsesTheConfiguredLine) {
  FakeScanner scanner("settings");
  ASSERT_EQ(Call("POST", "/api/barcode/alias", R"({"id":"::)" + scanner.port() + R"(","alias":"Bàn <1>"})").status,
            200);
  testsupport::HubClient client(serverPort());
  client.Send(ws::Message{"barcode/sub", scanner.port()});
  ASSERT_TRUE(WaitConnected(scanner.port()));

  const termios line = scanner.LineSettings();
  EXPECT_EQ(cfgetospeed(&line), B19200);  // baud_rate from the configuration file
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB), 0u);

  scanner.Type("SPX123\r\n");
  ws::Message data = client.NextOfType("barcode/data");
  EXPECT_EQ(api::EncodeJSON(data.value),
            R"({"device":")" + scanner.port() + R"(","alias":"Bàn \u003c1\u003e","code":"SPX123"})");
  auto scan = NextScan();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->code, "SPX123");
  client.Close();
  EXPECT_TRUE(scanner.WaitReaderDescriptors(0));
}

TEST(ScannerReading, StationsSharingAPortKeepItOpenUntilTheLastLeaves) {
  FakeScanner scanner("shared");
  barcode::StartListening("loc:a", scanner.port());
  barcode::StartListening("loc:b", scanner.port());
  barcode::StartListening("loc:b", scanner.port());
  ASSERT_TRUE(WaitConnected(scanner.port()));
  EXPECT_EQ(scanner.ReaderDescriptors(), 1);

  barcode::StopListening("loc:a", scanner.port());
  barcode::StopListening("loc:nobody", scanner.port());
  scanner.Type("K1\n");
  auto scan = NextScan();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->code, "K1");
  EXPECT_EQ(StatusOf(scanner.port())["connected"], true);

  barcode::StopListening("loc:b", scanner.port());
  EXPECT_TRUE(scanner.WaitReaderDescriptors(0));
  EXPECT_EQ(api::EncodeJSON(StatusOf(scanner.port())), R"({"connected":false,"error":""})");

  // Coming back opens the port again, with exactly one reader.
  barcode::StartListening("loc:a", scanner.port());
  ASSERT_TRUE(WaitConnected(scanner.port()));
  EXPECT_EQ(scanner.ReaderDescriptors(), 1);
  scanner.Type("K2\n");
  scan = NextScan();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->code, "K2");
  barcode::StopListening("loc:a", scanner.port());
  EXPECT_TRUE(scanner.WaitReaderDescriptors(0));

  // An empty port name is nobody's port.
  barcode::StartListening("loc:a", "");
  barcode::StopListening("loc:a", "");
}

// A code scanned while no station listened (one left inactive by a restart)
// waits in the port; opening the port later must not read it as a new scan.
TEST(ScannerReading, CodesScannedBeforeThePortOpensAreDiscardedAndLaterOnesRead) {
  FakeScanner scanner("buffered");
  for (const char* round : {"first open", "opened again"}) {
    SCOPED_TRACE(round);
    scanner.TypeUnread("SPX-STALE-04\r\n");
    barcode::StartListening("loc:buffered", scanner.port());
    ASSERT_TRUE(WaitConnected(scanner.port()));
    scanner.Type("SPX-FRESH-05\r\n");
    auto scan = NextScan();
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->code, "SPX-FRESH-05");
    barcode::StopListening("loc:buffered", scanner.port());
    ASSERT_TRUE(scanner.WaitReaderDescriptors(0));
  }
}

// The hub runs each message in a task of its own; a message whose effect
// cannot be seen is given this long to have run.
void letHandlersRun() { std::this_thread::sleep_for(200ms); }

TEST(ScannerReading, AHubConnectionHoldsItsPortsUntilItUnsubscribesOrCloses) {
  FakeScanner scanner("hub");
  auto first = std::make_unique<testsupport::HubClient>(serverPort());
  testsupport::HubClient second(serverPort());

  first->Send(ws::Message{"barcode/sub", scanner.port()});
  ASSERT_TRUE(WaitConnected(scanner.port()));
  // Again from the same connection, and values that name no port.
  first->Send(ws::Message{"barcode/sub", scanner.port()});
  first->Send(ws::Message{"barcode/sub", 5});
  first->Send(ws::Message{"barcode/sub", ""});
  second.Send(ws::Message{"barcode/sub", scanner.port()});
  letHandlersRun();

  // The second connection's leaving keeps the port open for the first.
  second.Send(ws::Message{"barcode/unsub", scanner.port()});
  letHandlersRun();
  EXPECT_EQ(scanner.ReaderDescriptors(), 1);
  // One unsubscription ends both of the first connection's subscriptions.
  first->Send(ws::Message{"barcode/unsub", scanner.port()});
  EXPECT_TRUE(scanner.WaitReaderDescriptors(0));
  EXPECT_EQ(api::EncodeJSON(StatusOf(scanner.port())), R"({"connected":false,"error":""})");

  // Closing the connection releases what it holds, whatever close callbacks
  // earlier subscriptions left.
  first->Send(ws::Message{"barcode/sub", scanner.port()});
  ASSERT_TRUE(WaitConnected(scanner.port()));
  first.reset();
  EXPECT_TRUE(scanner.WaitReaderDescriptors(0));
  EXPECT_EQ(api::EncodeJSON(StatusOf(scanner.port())), R"({"connected":false,"error":""})");
}

TEST(ScannerReading, AHubClientMayOnlyAskForPortsOfTheList) {
  testsupport::HubClient client(serverPort());
  const std::string later = portPath("plugged-later").string();
  const std::vector<std::string> unlisted = {later, "/dev/" + std::string(1000, 'x')};
  for (const auto& port : unlisted) client.Send(ws::Message{"barcode/sub", port});
  letHandlersRun();
  // Nothing is kept for a port that is not there: no requester, no status.
  for (const auto& port : unlisted) {
    EXPECT_EQ(api::EncodeJSON(StatusOf(port)), R"({"connected":false,"error":""})") << port.substr(0, 40);
  }

  // Once the list shows it, the port is taken.
  FakeScanner scanner("plugged-later");
  std::this_thread::sleep_for(1100ms);
  client.Send(ws::Message{"barcode/sub", later});
  EXPECT_TRUE(WaitConnected(later));
  client.Send(ws::Message{"barcode/unsub", later});
  EXPECT_TRUE(scanner.WaitReaderDescriptors(0));
}

TEST(ScannerReading, APortThatFailedStaysClosedUntilEveryRequesterHasLeft) {
  struct Case {
    std::string name;
    std::string port;
    std::string error;  // the status while requesters remain ("" : starts with "read ")
  };
  const std::string missing = portPath("missing").string();
  const std::string notATerminal = portPath("notatty").string();
  testsupport::WriteFile(notATerminal, "");
  const Case cases[] = {
      {"not among the ports", missing, "Không tìm thấy cổng serial của máy quét"},
      {"cannot be opened as a serial port", notATerminal, "open " + notATerminal + ": Inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    barcode::StartListening("ws:0x1", c.port);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (StatusOf(c.port)["error"] == "" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(api::EncodeJSON(StatusOf(c.port)), R"({"connected":false,"error":")" + c.error + R"("})");
  }

  // The scanner appears; a second requester does not retry the first's failure.
  FakeScanner scanner("missing");
  barcode::StartListening("ws:0x2", missing);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(scanner.ReaderDescriptors(), 0);
  EXPECT_EQ(StatusOf(missing)["error"], "Không tìm thấy cổng serial của máy quét");
  barcode::StopListening("ws:0x1", missing);
  barcode::StopListening("ws:0x2", missing);
  barcode::StopListening("ws:0x1", notATerminal);
  // Once all have left, the next requester opens it.
  barcode::StartListening("ws:0x3", missing);
  EXPECT_TRUE(WaitConnected(missing));
  barcode::StopListening("ws:0x3", missing);
  EXPECT_TRUE(scanner.WaitReaderDescriptors(0));
}

TEST(ScannerReading, AnUnpluggedScannerEndsItsReaderAndKeepsItsRequesters) {
  auto scanner = std::make_unique<FakeScanner>("hangup");
  const std::string port = scanner->port();
  barcode::StartListening("loc:h", port);
  ASSERT_TRUE(WaitConnected(port));

  scanner->Unplug();
  EXPECT_TRUE(scanner->WaitReaderDescriptors(0));
  const api::Json status = StatusOf(port);
  EXPECT_EQ(status["connected"], false);
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("read " + port + ": ")) << status;
  auto listed = api::ParseJSON(Call("GET", "/api/barcode/list").body);
  ASSERT_TRUE(listed);
  for (const auto& device : (*listed)["data"]) {
    if (device["name"] == port) {
      EXPECT_EQ(device["isConnected"], false);
    }
  }

  barcode::StopListening("loc:h", port);
  EXPECT_EQ(api::EncodeJSON(StatusOf(port)), R"({"connected":false,"error":""})");
}

// Waits until /api/barcode/status shows the port failed with the error.
bool waitForError(const std::string& port, const std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (StatusOf(port)["error"] != error) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ScannerReading, AScannerThatWentAwayIsReopenedWhileARequesterWantsItBack) {
  const std::string port = portPath("replug").string();
  const std::string notFound = "Không tìm thấy cổng serial của máy quét";
  auto scanner = std::make_unique<FakeScanner>("replug");
  SetReopenWanted({"loc:r"});
  barcode::StartListening("loc:r", port);
  barcode::StartListening("ws:0x7", port);
  ASSERT_TRUE(WaitConnected(port));

  // Unplugged: the requesters hear of it once, with the reason, and the port
  // is tried again while it is away.
  scanner.reset();
  auto change = NextConnectionChange(port);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->port, port);
  EXPECT_FALSE(change->connected);
  EXPECT_EQ(change->requesters, (std::vector<std::string>{"loc:r", "ws:0x7"}));
  EXPECT_EQ(change->error, "read " + port + ": device disconnected");
  EXPECT_TRUE(waitForError(port, notFound));
  EXPECT_FALSE(NextConnectionChange(port, 200ms)) << "a failed attempt is no news";

  // Back again: reopened, told, and read as before.
  scanner = std::make_unique<FakeScanner>("replug");
  change = NextConnectionChange(port);
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->connected);
  EXPECT_EQ(change->error, "");
  ASSERT_TRUE(WaitConnected(port));
  EXPECT_EQ(scanner->ReaderDescriptors(), 1);
  scanner->Type("R1\n");
  auto scan = NextScan();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->code, "R1");

  // Gone again while no requester wants it back (a station deactivated by a
  // camera failure keeps its requester): it stays closed.
  SetReopenWanted({});
  scanner.reset();
  change = NextConnectionChange(port);
  ASSERT_TRUE(change);
  EXPECT_FALSE(change->connected);
  scanner = std::make_unique<FakeScanner>("replug");
  std::this_thread::sleep_for(300ms);  // six reopen intervals
  EXPECT_EQ(scanner->ReaderDescriptors(), 0);
  EXPECT_EQ(StatusOf(port)["error"], "read " + port + ": device disconnected");

  // The requesters leaving ends a series of attempts under way.
  barcode::StopListening("loc:r", port);
  barcode::StopListening("ws:0x7", port);
  SetReopenWanted({"loc:r"});
  barcode::StartListening("loc:r", port);
  ASSERT_TRUE(WaitConnected(port));
  scanner.reset();
  ASSERT_TRUE(NextConnectionChange(port));
  barcode::StopListening("loc:r", port);
  scanner = std::make_unique<FakeScanner>("replug");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(scanner->ReaderDescriptors(), 0);
  EXPECT_EQ(api::EncodeJSON(StatusOf(port)), R"({"connected":false,"error":""})");
  EXPECT_FALSE(NextConnectionChange(port, 0ms));
  SetReopenWanted({});
}

TEST(ScannerReading, AutoStartListensOnTheScannersOfActiveStations) {
  FakeScanner on("auto-on");
  FakeScanner off("auto-off");
  testsupport::TempDir dbDir;
  ASSERT_TRUE(db::InitAt(dbDir.path()));
  models::Location active;
  active.id = "loc_1700000001";
  active.name = "Bàn 1";
  active.isActive = true;
  active.barcodeDeviceId = on.port();
  models::Location inactive = active;
  inactive.id = "loc_1700000002";
  inactive.isActive = false;
  inactive.barcodeDeviceId = off.port();
  models::Location noScanner = active;
  noScanner.id = "loc_1700000003";
  noScanner.barcodeDeviceId = "";
  for (const auto& location : {active, inactive, noScanner}) ASSERT_TRUE(db::SaveLocation(location));

  barcode::AutoStartListening();
  db::Close();

  ASSERT_TRUE(WaitConnected(on.port()));
  EXPECT_EQ(off.ReaderDescriptors(), 0);
  barcode::StopListening("loc:loc_1700000001", on.port());
  EXPECT_TRUE(on.WaitReaderDescriptors(0));

  // Without a database there is nothing to start.
  barcode::AutoStartListening();
  EXPECT_EQ(on.ReaderDescriptors(), 0);
}

TEST(ScannerReading, TheDeviceKeyIsTheSerialNumberElseVendorProductAndPort) {
  struct Case {
    barcode::PortDetails port;
    std::string key;
  };
  const Case cases[] = {
      {{"/dev/ttyACM0", true, "0C2E", "0B61", "ABC123"}, "ABC123"},
      {{"/dev/ttyACM0", true, "0C2E", "0B61", ""}, "0C2E:0B61:/dev/ttyACM0"},
      {{"/dev/ttyACM1", true, "0C2E", "0B61", ""}, "0C2E:0B61:/dev/ttyACM1"},  // moved: another key
      {{"/dev/pts/4", false, "", "", ""}, "::/dev/pts/4"},
  };
  for (const auto& c : cases) EXPECT_EQ(barcode::DeviceKey(c.port), c.key);
}

}  // namespace
