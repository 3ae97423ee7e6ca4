// The scanner routes over real HTTP: the port list with aliases, a port's
// status, and the alias file.

#include <gtest/gtest.h>

#include <string>

#include "barcode_world.h"
#include "support/temp_dir.h"

namespace {

using namespace barcodetest;

// Returns the list entry whose name equals the port, or a null Json when the port is absent or the
// reply does not parse. Failed expectations inside are recorded against the calling test.
api::Json listedDevice(const std::string& port) {
  auto reply = Call("GET", "/api/barcode/list");
  EXPECT_EQ(reply.status, 200);
  auto json = api::ParseJSON(reply.body);
  EXPECT_TRUE(json) << reply.body;
  if (!json) return nullptr;
  EXPECT_EQ((*json)["code"], "SUCCESS");
  for (const auto& device : (*json)["data"]) {
    if (device["name"] == port) return device;
  }
  return nullptr;
}

TEST(BarcodeRoutes, TheListShowsPortsWithTheirAliasesButNotSystemPorts) {
  FakeScanner listed("listed");
  FakeScanner loaded("pre");  // its alias came from the alias file at start
  FakeScanner bluetooth("Bluetooth-Incoming-Port");
  FakeScanner console("debug-console");
  FakeScanner wlan("ttyWLAN-Debug0");

  // An unopened pty port is listed with every field empty or false, in this exact key order.
  EXPECT_EQ(api::EncodeJSON(listedDevice(listed.port())),
            R"({"name":")" + listed.port() +
                R"(","alias":"","serialNumber":"","vid":"","pid":"","isUsb":false,"isConnected":false})");
  EXPECT_EQ(listedDevice(loaded.port())["alias"], "Máy quét cũ");
  // These ports exist as real terminals and are in the configured port list, yet the list hides
  // them by name.
  for (const auto* hidden : {&bluetooth, &console, &wlan}) {
    EXPECT_TRUE(listedDevice(hidden->port()).is_null()) << hidden->port();
  }
  // A listed name that does not exist is no port.
  EXPECT_TRUE(listedDevice(portPath("alias").string()).is_null());

  barcode::StartListening("loc:l", listed.port());
  ASSERT_TRUE(WaitConnected(listed.port()));
  EXPECT_EQ(listedDevice(listed.port())["isConnected"], true);
  // Listing reports the port disconnected only after the reader has closed all its descriptors on
  // the terminal.
  barcode::StopListening("loc:l", listed.port());
  EXPECT_TRUE(listed.WaitReaderDescriptors(0));
  EXPECT_EQ(listedDevice(listed.port())["isConnected"], false);
}

TEST(BarcodeRoutes, AliasesAreStoredAndRemovedInTheAliasFile) {
  FakeScanner scanner("alias");
  // Alias ids are the port path prefixed with "::", matching the keys in the alias file.
  const std::string key = "::" + scanner.port();
  const std::string preKey = "::" + portPath("pre").string();

  auto stored = Call("POST", "/api/barcode/alias", R"({"id":")" + key + R"(","alias":"Bàn <2>"})");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, "{\"code\":\"SUCCESS\",\"data\":\"OK\",\"message\":null}\n");
  EXPECT_EQ(listedDevice(scanner.port())["alias"], "Bàn <2>");
  EXPECT_EQ(testsupport::ReadFile(rootDir() / "aliases.json"),
            "{\n  \"" + key + "\": \"Bàn \\u003c2\\u003e\",\n  \"" + preKey + "\": \"Máy quét cũ\"\n}");

  EXPECT_EQ(Call("DELETE", "/api/barcode/alias?id=" + key).status, 200);
  EXPECT_EQ(listedDevice(scanner.port())["alias"], "");
  EXPECT_EQ(testsupport::ReadFile(rootDir() / "aliases.json"), "{\n  \"" + preKey + "\": \"Máy quét cũ\"\n}");
}

// Every refusal and status answer uses the JSON envelope with a JSON content type and a trailing
// newline.
TEST(BarcodeRoutes, RefusalsAndStatusesAnswerInTheEnvelope) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string reply;
  };
  // A port no requester has asked for gets a success reply with connected false and an empty
  // error, not a refusal.
  const std::string unrequested = portPath("never-requested").string();
  const Case cases[] = {
      {"POST", "/api/barcode/alias", R"({"id":"k","alias":"a","extra":1})", 400,
       R"({"code":"ERROR","data":null,"message":"json: unknown field \"extra\""})"},
      {"POST", "/api/barcode/alias", "", 400, R"({"code":"ERROR","data":null,"message":"EOF"})"},
      {"POST", "/api/barcode/alias", R"({"id":5})", 400,
       R"({"code":"ERROR","data":null,"message":"json: cannot unmarshal number into Go struct field AliasRequest.id of type string"})"},
      {"DELETE", "/api/barcode/alias", "", 400, R"({"code":"ERROR","data":null,"message":"missing id"})"},
      {"PUT", "/api/barcode/alias", "", 405, R"({"code":"ERROR","data":null,"message":"method not allowed"})"},
      {"GET", "/api/barcode/status", "", 400, R"({"code":"ERROR","data":null,"message":"missing device"})"},
      {"GET", "/api/barcode/status?device=" + unrequested, "", 200,
       R"({"code":"SUCCESS","data":{"connected":false,"error":""},"message":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto reply = Call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, c.reply + "\n");
  }
}

}  // namespace
