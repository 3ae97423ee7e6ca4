/*
 * Checks the discovery rules of the dahua namespace on in-memory data. It covers the search
 * request bytes, parsing of replies built by FakeDahuaCamera::DiscoveryReply, and MAC and IPv4
 * text handling. It also covers merging and ordering of found devices, scan target lists, and
 * matching finds against configured cameras. Most tests loop over a table of cases, with
 * SCOPED_TRACE or a streamed name marking the case that failed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dahua/protocol.h"
#include "fakes/dahua_camera.h"

namespace {

using dahua::DahuaDevice;
using fakes::FakeDahuaCamera;

// Shared reply body: its MAC has single-digit groups and its serial has blanks and a tab around
// it, so each accepted parse must show both normalised; it claims the address the cases pass as
// sender.
const std::string kBody =
    R"({"mac":"A0:BD:1D:5:6:7","params":{"deviceInfo":{"SerialNo":" 7K0ABC \t","IPv4Address":{"IPAddress":"127.0.0.2"}}}})";

// The request is a 32-byte header of fixed values followed by the JSON body from offset 32; that
// body has 58 characters, and 32 + 58 gives the required 90.
TEST(DiscoveryRequest, IsTheNinetyByteSearchWithItsHeader) {
  const std::string request = dahua::discoveryRequest();
  ASSERT_EQ(request.size(), 90u);
  EXPECT_EQ(request.substr(0, 4), std::string("\x20\0\0\0", 4));
  EXPECT_EQ(request.substr(4, 4), "DHIP");
  EXPECT_EQ(request.substr(8, 8), std::string(8, '\0'));
  EXPECT_EQ(request.substr(16, 4), std::string("\x3a\0\0\0", 4));
  EXPECT_EQ(request.substr(20, 4), std::string(4, '\0'));
  EXPECT_EQ(request.substr(24, 4), std::string("\x3a\0\0\0", 4));
  EXPECT_EQ(request.substr(28, 4), std::string(4, '\0'));
  EXPECT_EQ(request.substr(32), R"({"method":"DHDiscover.search","params":{"mac":"","uni":1}})");
}

TEST(DiscoveryReply, AcceptedRepliesNameTheSenderWithNormalisedMacAndTrimmedSerial) {
  struct Case {
    const char* name;
    std::string datagram;
    std::string source;
  };
  const std::string nuls(3, '\0');
  const std::vector<Case> cases = {
      {"plain body", FakeDahuaCamera::DiscoveryReply(kBody), "127.0.0.2"},
      {"NUL padding after", FakeDahuaCamera::DiscoveryReply(kBody, "", nuls), "127.0.0.2"},
      {"line breaks and NULs around", FakeDahuaCamera::DiscoveryReply(kBody, "\r\n" + nuls + " ", "\n\t" + nuls),
       "127.0.0.2"},
      {"length fields not trusted",
       [] {
         // Bytes 0 and 16 get values that no longer fit the datagram, so this case passes only if
         // the parser does not depend on them.
         std::string d = FakeDahuaCamera::DiscoveryReply(kBody);
         d[16] = '\x7f';
         d[0] = '\x05';
         return d;
       }(),
       "127.0.0.2"},
      {"keys in another letter case",
       FakeDahuaCamera::DiscoveryReply(
           R"({"MAC":"A0:BD:1D:5:6:7","PARAMS":{"DeviceInfo":{"serialno":" 7K0ABC ","ipv4address":{"ipaddress":"127.0.0.2"}}}})"),
       "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = dahua::parseDahuaDiscoveryResponse(c.datagram, c.source);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->IP, "127.0.0.2");
    EXPECT_EQ(device->MAC, "a0-bd-1d-05-06-07");
    EXPECT_EQ(device->SerialNumber, "7K0ABC");
    EXPECT_EQ(device->Service, "Dahua-U");
  }
}

// A claim equal to the sender, empty, null or not IPv4 text keeps the sender's address; a
// different IPv4 address or a non-string value drops the whole reply.
TEST(DiscoveryReply, AddressComesFromTheSenderUnlessTheReplyClaimsAnother) {
  struct Case {
    std::string claimed;  // the "IPAddress" member's JSON value
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {R"("127.0.0.3")", "127.0.0.3"},  // its own address
      {R"("")", "127.0.0.3"},           // empty: the sender's
      {R"("fe80::1")", "127.0.0.3"},    // not IPv4: the sender's
      {R"("camera.local")", "127.0.0.3"},
      {"null", "127.0.0.3"},
      {R"("127.0.0.9")", std::nullopt},  // another host's address: a false claim
      {"17", std::nullopt},              // a number where a text belongs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claimed);
    // The value is spliced in raw, so null and 17 reach the parser as a JSON null and a number,
    // not as strings.
    const std::string body =
        R"({"mac":"","params":{"deviceInfo":{"SerialNo":"S1","IPv4Address":{"IPAddress":)" + c.claimed + "}}}}";
    auto device = dahua::parseDahuaDiscoveryResponse(FakeDahuaCamera::DiscoveryReply(body), "127.0.0.3");
    ASSERT_EQ(device.has_value(), c.stored.has_value());
    if (device) {
      EXPECT_EQ(device->IP, *c.stored);
    }
  }
}

// Each case breaks one requirement: a body after the 32-byte header, the DHIP magic at offset 4, a
// complete JSON object as body, an object under params, a text serial, and an IPv4 sender.
TEST(DiscoveryReply, MalformedDatagramsAreDropped) {
  const std::string good = FakeDahuaCamera::DiscoveryReply(kBody);
  struct Case {
    const char* name;
    std::string datagram;
    std::string source = "127.0.0.2";
  };
  std::string badMagic = good;
  badMagic.replace(4, 4, "DHIQ");
  const std::vector<Case> cases = {
      {"header only (32 bytes)", good.substr(0, 32)},
      {"shorter than a header", good.substr(0, 20)},
      {"empty", ""},
      {"other magic", badMagic},
      {"body cut short", good.substr(0, good.size() - 5)},
      {"body no object", FakeDahuaCamera::DiscoveryReply(R"(["a"])")},
      {"body blank", FakeDahuaCamera::DiscoveryReply(std::string(5, '\0'))},
      {"params not an object", FakeDahuaCamera::DiscoveryReply(R"({"mac":"x","params":3})")},
      {"serial a number", FakeDahuaCamera::DiscoveryReply(R"({"params":{"deviceInfo":{"SerialNo":5}}})")},
      {"sender not IPv4", good, "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(dahua::parseDahuaDiscoveryResponse(c.datagram, c.source).has_value());
  }
}

// Trace: A0:BD:1D:5:6:7 is lowered, gets hyphens, and has 5, 6 and 7 padded to 05, 06, 07. The
// padding needs six groups, so three groups or no separators are only lowered, and an empty group
// stays empty.
TEST(DahuaMAC, NormalisedToLowerCaseHyphensWithTwoDigitGroups) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A0:BD:1D:5:6:7", "a0-bd-1d-05-06-07"},
      {" a0-bd-1d-05-06-07 ", "a0-bd-1d-05-06-07"},
      {"", ""},
      {"A0:BD:1D", "a0-bd-1d"},  // not six groups: only the first steps
      {"A0BD1D050607", "a0bd1d050607"},
      {"a0:bd::1d:05:06", "a0-bd--1d-05-06"},  // six groups, one of them empty
  };
  for (const auto& [given, normalised] : cases) EXPECT_EQ(dahua::normalizeDahuaMAC(given), normalised) << given;
}

// The accepted MACs differ only in their first three groups, so those groups alone decide; an
// unlisted prefix and the empty text are rejected.
TEST(DahuaMAC, MakerPrefixes) {
  for (const char* mac : {"d4-43-0e-00-00-01", "bc-32-ac-00-00-01", "e4-15-f6-00-00-01", "14-a7-8b-00-00-01",
                          "38-af-29-00-00-01", "a0-bd-1d-00-00-01"}) {
    EXPECT_TRUE(dahua::hasDahuaMACPrefix(mac)) << mac;
  }
  EXPECT_FALSE(dahua::hasDahuaMACPrefix("00-1b-2c-00-00-01"));
  EXPECT_FALSE(dahua::hasDahuaMACPrefix(""));
}

TEST(IPv4Text, OnlyFourDecimalNumbersUpTo255) {
  EXPECT_EQ(dahua::parseIPv4("127.0.0.2"), 0x7f000002u);
  EXPECT_EQ(dahua::parseIPv4("255.255.255.255"), 0xffffffffu);
  for (const char* text :
       {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4", "1..3.4", "a.b.c.d", "1.2.3.4 ", "-1.2.3.4", "::1"}) {
    EXPECT_FALSE(dahua::parseIPv4(text).has_value()) << text;
  }
}

DahuaDevice device(std::string ip, std::string mac, std::string serial, std::string service) {
  DahuaDevice d;
  d.IP = std::move(ip);
  d.MAC = std::move(mac);
  d.SerialNumber = std::move(serial);
  d.Service = std::move(service);
  return d;
}

// Finds for one address collapse into one entry. A Dahua-U find replaces a Dahua-T entry and takes
// the entry's MAC only when it brings none. A later Dahua-T find never changes a Dahua-U entry,
// not even its empty MAC. Of two Dahua-T finds the first stays and takes the second's MAC.
TEST(DeviceMerge, UdpAnswersWinAndMissingMacsAreFilledIn) {
  struct Case {
    const char* name;
    std::vector<DahuaDevice> found;  // in the order they arrive
    DahuaDevice listed;
  };
  const std::vector<Case> cases = {
      {"UDP first, then TCP with the ARP MAC",
       {device("10.0.0.5", "", "S1", "Dahua-U"), device("10.0.0.5", "a0-bd-1d-00-00-01", "", "Dahua-T")},
       device("10.0.0.5", "", "S1", "Dahua-U")},
      {"TCP first with the ARP MAC, then UDP without one",
       {device("10.0.0.5", "a0-bd-1d-00-00-01", "", "Dahua-T"), device("10.0.0.5", "", "S1", "Dahua-U")},
       device("10.0.0.5", "a0-bd-1d-00-00-01", "S1", "Dahua-U")},
      {"TCP first, then UDP with its own MAC",
       {device("10.0.0.5", "a0-bd-1d-00-00-01", "", "Dahua-T"),
        device("10.0.0.5", "38-af-29-00-00-02", "S1", "Dahua-U")},
       device("10.0.0.5", "38-af-29-00-00-02", "S1", "Dahua-U")},
      {"two TCP finds: the first stays and takes a MAC",
       {device("10.0.0.5", "", "", "Dahua-T"), device("10.0.0.5", "a0-bd-1d-00-00-01", "", "Dahua-T")},
       device("10.0.0.5", "a0-bd-1d-00-00-01", "", "Dahua-T")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, DahuaDevice> table;
    for (const DahuaDevice& d : c.found) dahua::mergeDahuaDevice(table, d);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->second, c.listed);
  }
}

TEST(DeviceMerge, ListedByTheLastNumberOfTheAddress) {
  std::map<std::string, DahuaDevice> table;
  for (const char* ip : {"10.0.1.20", "10.0.0.3", "192.168.1.100", "10.0.2.3", "10.0.0.200"}) {
    dahua::mergeDahuaDevice(table, device(ip, "", "", "Dahua-T"));
  }
  std::vector<std::string> order;
  for (const DahuaDevice& d : dahua::orderedDevices(table)) order.push_back(d.IP);
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.3", "10.0.2.3", "10.0.1.20", "192.168.1.100", "10.0.0.200"}));
}

TEST(ScanTargets, ArpNeighboursAndTheSlash24OfEachInterface) {
  const auto targets = dahua::buildScanTargets(
      {{"10.1.2.77", "A0:BD:1D:5:6:7"}, {"192.168.9.4", "00:11:22:33:44:55"}, {"not an address", "00:11:22:33:44:66"}},
      {"10.1.2.3", "127.0.0.1", "fe80::1"});
  // 253 addresses of 10.1.2.0/24 (without .3) and one ARP neighbour elsewhere.
  ASSERT_EQ(targets.size(), 254u);
  EXPECT_EQ(targets.front(), (dahua::dahuaScanTarget{"10.1.2.1", ""}));
  EXPECT_EQ(targets[1].IP, "10.1.2.2");
  EXPECT_EQ(targets[2].IP, "10.1.2.4");  // the host's own address is no target
  // From index 2 on, index k holds .(k + 2), so index 252 holds .254, the last address of the
  // range.
  EXPECT_EQ(targets[252], (dahua::dahuaScanTarget{"10.1.2.254", ""}));
  EXPECT_EQ(targets.back(), (dahua::dahuaScanTarget{"192.168.9.4", "00-11-22-33-44-55"}));
  const auto neighbour =
      std::find_if(targets.begin(), targets.end(), [](const auto& t) { return t.IP == "10.1.2.77"; });
  ASSERT_NE(neighbour, targets.end());
  EXPECT_EQ(neighbour->MAC, "a0-bd-1d-05-06-07");  // an ARP target keeps its MAC
}

TEST(ScanTargets, NoInterfacesAndNoArpGiveNoTargets) {
  EXPECT_TRUE(dahua::buildScanTargets({}, {}).empty());
  EXPECT_TRUE(dahua::buildScanTargets({}, {"127.0.0.1", "127.5.5.5"}).empty());
}

models::Camera configured(const std::string& serial, const std::string& mac) {
  models::Camera camera;
  camera.serialNumber = serial;
  camera.mac = mac;
  return camera;
}

// A find matches when its trimmed serial equals a configured serial, ignoring case. Its MAC counts
// only against cameras with an empty or blank serial, unless the find has no serial; then any
// camera's MAC counts. MACs are compared after normalisation, and a find with neither field
// matches nothing.
TEST(ConfiguredDevice, BySerialOrByMacWhereTheCameraHasNoSerial) {
  const auto identities = dahua::configuredIdentities(
      {configured("ABC123", "a0-bd-1d-00-00-01"), configured("  ", "A0:BD:1D:5:6:7"), configured("", "")});
  struct Case {
    const char* name;
    DahuaDevice found;
    bool exists;
  };
  const std::vector<Case> cases = {
      {"serial in another case with a blank", device("10.0.0.9", "", "abc123 ", "Dahua-U"), true},
      {"other serial, MAC of a camera with a serial", device("10.0.0.9", "a0-bd-1d-00-00-01", "ZZZ", "Dahua-U"), false},
      {"other serial, MAC of a camera without serial", device("10.0.0.9", "a0-bd-1d-05-06-07", "ZZZ", "Dahua-U"), true},
      {"no serial, MAC of any camera", device("10.0.0.9", "a0-bd-1d-00-00-01", "", "Dahua-T"), true},
      {"no serial, MAC written otherwise", device("10.0.0.9", "A0:BD:1D:5:6:7", "", "Dahua-T"), true},
      {"no serial, unknown MAC", device("10.0.0.9", "a0-bd-1d-99-99-99", "", "Dahua-T"), false},
      {"nothing to compare", device("10.0.0.9", "", "", "Dahua-T"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(dahua::dahuaDeviceExists(identities, c.found), c.exists) << c.name;
}

}  // namespace
