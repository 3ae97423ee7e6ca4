/*
 * Builds the discovery request, turns discovery replies into device records, merges the UDP and
 * TCP finds into one table keyed by address, orders that table, lists the candidate addresses of a
 * scan and tests found devices against the configured cameras. Every function is pure: callers
 * pass in datagrams, ARP rows, interface addresses and cameras. parseIPv4 is the shared gate, so a
 * reply, an ARP row or an interface address that does not parse is either dropped or falls back to
 * text comparison.
 */
#include "dahua/protocol.h"

#include <algorithm>
#include <charconv>

#include "api/json.h"
#include "base/strings.h"

namespace dahua {

namespace {

// The 32-byte header in front of the JSON body, in the request and in every reply.
constexpr size_t kHeaderSize = 32;
constexpr std::string_view kMagic = "DHIP";
constexpr std::string_view kSearchBody = R"({"method":"DHDiscover.search","params":{"mac":"","uni":1}})";
constexpr std::string_view kBodyPadding = std::string_view("\0\r\n \t", 5);
constexpr std::string_view kMACPrefixes[] = {"d4-43-0e", "bc-32-ac", "e4-15-f6", "14-a7-8b", "38-af-29", "a0-bd-1d"};

// Writes value as four bytes, lowest first, over out[at] to out[at+3], so out must already be that
// long; 32 becomes 0x20, 0, 0, 0.
void putLittleEndian32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// A body made only of padding gives an empty view, which is still handed to the JSON parser.
std::string_view trimBody(std::string_view body) {
  const size_t begin = body.find_first_not_of(kBodyPadding);
  if (begin == std::string_view::npos) return {};
  const size_t end = body.find_last_not_of(kBodyPadding);
  return body.substr(begin, end - begin + 1);
}

// The member of an object under the key, matched without regard to case (an
// exact match first); null when absent.
const api::Json* member(const api::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // When two keys differ only in case, the exact match wins; otherwise the first one in iteration
  // order wins.
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// A text member read the way a typed record reads it: absent or null gives
// "", a value of another type fails.
std::optional<std::string> textMember(const api::Json* object, std::string_view key) {
  // A null object stands for an absent parent, so a missing "params" yields "" here rather than a
  // failure.
  if (object == nullptr) return std::string();
  const api::Json* value = member(*object, key);
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An object member on the way to a nested key: absent or null reads as
// nothing, another type fails.
std::optional<const api::Json*> objectMember(const api::Json* object, std::string_view key) {
  // There are three outcomes: nullopt for a wrong type, a null pointer for absent, and otherwise
  // the member. A null pointer passed on makes every deeper lookup absent as well.
  if (object == nullptr) return static_cast<const api::Json*>(nullptr);
  const api::Json* value = member(*object, key);
  if (value == nullptr || value->is_null()) return static_cast<const api::Json*>(nullptr);
  if (!value->is_object()) return std::nullopt;
  return value;
}

uint8_t lastNumber(uint32_t address) { return static_cast<uint8_t>(address & 0xff); }

std::string dotted(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

bool addressLess(const std::string& a, const std::string& b) {
  const auto x = parseIPv4(a);
  const auto y = parseIPv4(b);
  if (x && y) return *x < *y;
  return a < b;
}

}  // namespace

std::string discoveryRequest() {
  // Bytes 8 to 15 and 20 to 23 stay zero, and the two length fields at 16 and 24 both hold the
  // body size.
  std::string request(kHeaderSize, '\0');
  putLittleEndian32(request, 0, kHeaderSize);
  request.replace(4, kMagic.size(), kMagic);
  putLittleEndian32(request, 16, static_cast<uint32_t>(kSearchBody.size()));
  putLittleEndian32(request, 24, static_cast<uint32_t>(kSearchBody.size()));
  request.append(kSearchBody);
  return request;
}

std::optional<DahuaDevice> parseDahuaDiscoveryResponse(std::string_view datagram, std::string_view source) {
  // A reply of exactly 32 bytes has no body and is dropped; only the magic at offset 4 is checked.
  if (datagram.size() <= kHeaderSize || datagram.substr(4, kMagic.size()) != kMagic) return std::nullopt;
  auto body = api::ParseJSON(trimBody(datagram.substr(kHeaderSize)));
  if (!body || !body->is_object()) return std::nullopt;

  // Each lookup fails the reply only on a wrong type. Absent parts become "", so a reply holding
  // only "mac" still yields a device at the sender's address.
  const auto mac = textMember(&*body, "mac");
  const auto params = objectMember(&*body, "params");
  if (!mac || !params) return std::nullopt;
  const auto info = objectMember(*params, "deviceInfo");
  if (!info) return std::nullopt;
  const auto serial = textMember(*info, "SerialNo");
  const auto ipv4 = objectMember(*info, "IPv4Address");
  if (!serial || !ipv4) return std::nullopt;
  const auto claimed = textMember(*ipv4, "IPAddress");
  if (!claimed) return std::nullopt;

  // The sender itself must be IPv4, because its text becomes the device's IP.
  if (!parseIPv4(source)) return std::nullopt;
  // A claimed address that is empty or not IPv4 is ignored; one that parses must equal the
  // sender's text exactly.
  if (parseIPv4(*claimed) && *claimed != source) return std::nullopt;

  DahuaDevice device;
  device.IP = std::string(source);
  device.MAC = normalizeDahuaMAC(*mac);
  device.SerialNumber = std::string(base::TrimSpace(*serial));
  // Marks the record as found by UDP, which mergeDahuaDevice ranks above a TCP find.
  device.Service = std::string(kFoundByUDP);
  return device;
}

std::string normalizeDahuaMAC(std::string_view text) {
  // Both separators are made "-" before splitting, so "A0:BD:1D:05:06:07" and "a0-bd-1d-05-06-07"
  // come out the same.
  std::string mac = base::ToLower(base::ReplaceAll(std::string(base::TrimSpace(text)), ":", "-"));
  std::vector<std::string> groups = base::Split(mac, "-");
  // Text with any other group count, such as "AA:BB", comes back only lowered and re-separated
  // ("aa-bb"); empty input stays empty.
  if (groups.size() != 6) return mac;
  for (std::string& group : groups) {
    // Only one-digit groups are padded; a group of three digits is left as it is.
    if (group.size() == 1) group.insert(0, "0");
  }
  return base::Join(groups, "-");
}

bool hasDahuaMACPrefix(std::string_view normalizedMAC) {
  // Case and separator matter here, so the argument must already be normalised: "D4:43:0E:..."
  // matches no prefix.
  return std::any_of(std::begin(kMACPrefixes), std::end(kMACPrefixes),
                     [&](std::string_view prefix) { return normalizedMAC.starts_with(prefix); });
}

std::optional<uint32_t> parseIPv4(std::string_view text) {
  const std::vector<std::string> parts = base::Split(text, ".");
  if (parts.size() != 4) return std::nullopt;
  uint32_t address = 0;
  for (const std::string& part : parts) {
    // Leading zeros are refused, as an octal reading would differ.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned value = 0;
    // from_chars takes no sign for an unsigned value, and the end check rejects trailing text such
    // as "1a".
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size() || value > 255) return std::nullopt;
    address = (address << 8) | value;
  }
  return address;
}

void mergeDahuaDevice(std::map<std::string, DahuaDevice>& table, const DahuaDevice& device) {
  auto it = table.find(device.IP);
  if (it == table.end()) {
    table.emplace(device.IP, device);
    return;
  }
  DahuaDevice& stored = it->second;
  // The first UDP find for an address wins: any later find for it, UDP or TCP, is ignored, MAC
  // included.
  if (stored.Service == kFoundByUDP) return;
  if (device.Service == kFoundByUDP) {
    // A UDP find replaces a TCP find, but its MAC may be empty, so the TCP side's MAC is carried
    // over.
    const std::string knownMAC = stored.MAC;
    stored = device;
    if (stored.MAC.empty()) stored.MAC = knownMAC;
    return;
  }
  // When both finds came from TCP, the first one stays and only fills in a missing MAC.
  if (stored.MAC.empty()) stored.MAC = device.MAC;
}

std::vector<DahuaDevice> orderedDevices(const std::map<std::string, DahuaDevice>& table) {
  std::vector<DahuaDevice> devices;
  devices.reserve(table.size());
  // The map yields entries in address text order, which the stable sort keeps among equal last
  // numbers.
  for (const auto& [ip, device] : table) devices.push_back(device);
  std::stable_sort(devices.begin(), devices.end(), [](const DahuaDevice& a, const DahuaDevice& b) {
    const auto x = parseIPv4(a.IP);
    const auto y = parseIPv4(b.IP);
    if (x && y && lastNumber(*x) != lastNumber(*y)) return lastNumber(*x) < lastNumber(*y);
    return a.IP < b.IP;
  });
  return devices;
}

std::vector<dahuaScanTarget> buildScanTargets(const std::vector<ArpNeighbour>& arp,
                                              const std::vector<std::string>& interfaceAddresses) {
  std::map<std::string, std::string> macByIP;
  for (const ArpNeighbour& neighbour : arp) {
    if (!parseIPv4(neighbour.ip)) continue;
    // A later ARP row for the same address overwrites an earlier one.
    macByIP[neighbour.ip] = normalizeDahuaMAC(neighbour.mac);
  }
  for (const std::string& address : interfaceAddresses) {
    const auto own = parseIPv4(address);
    // Loopback addresses (first number 127) and non-IPv4 interface addresses add no candidates.
    if (!own || (*own >> 24) == 127) continue;
    const uint32_t network = *own & 0xffffff00u;
    for (uint32_t host = 1; host <= 254; ++host) {
      if (host == lastNumber(*own)) continue;
      // try_emplace keeps the ARP row's MAC for an address that both sources list.
      macByIP.try_emplace(dotted(network | host), "");
    }
  }
  std::vector<dahuaScanTarget> targets;
  targets.reserve(macByIP.size());
  for (const auto& [ip, mac] : macByIP) targets.push_back({ip, mac});
  std::stable_sort(targets.begin(), targets.end(),
                   [](const dahuaScanTarget& a, const dahuaScanTarget& b) { return addressLess(a.IP, b.IP); });
  return targets;
}

ConfiguredIdentities configuredIdentities(const std::vector<models::Camera>& cameras) {
  ConfiguredIdentities configured;
  for (const models::Camera& camera : cameras) {
    // Serials are compared trimmed and upper-cased, so "ab12 " and "AB12" count as one.
    const std::string serial = base::ToUpper(base::TrimSpace(camera.serialNumber));
    if (!serial.empty()) configured.serials.insert(serial);
    // A camera with a blank MAC adds only its serial.
    if (base::TrimSpace(camera.mac).empty()) continue;
    const std::string mac = normalizeDahuaMAC(camera.mac);
    configured.macs.insert(mac);
    if (serial.empty()) configured.macsWithoutSerial.insert(mac);
  }
  return configured;
}

bool dahuaDeviceExists(const ConfiguredIdentities& configured, const DahuaDevice& device) {
  const std::string serial = base::ToUpper(base::TrimSpace(device.SerialNumber));
  const std::string mac = normalizeDahuaMAC(device.MAC);
  // A device that has a serial matches by MAC only against cameras without a serial, so a
  // configured camera with a different serial and the same MAC does not count.
  if (!serial.empty()) return configured.serials.contains(serial) || configured.macsWithoutSerial.contains(mac);
  // Neither set ever holds an empty MAC; this guard also keeps a device with no serial and no MAC
  // from matching.
  return !mac.empty() && configured.macs.contains(mac);
}

}  // namespace dahua
