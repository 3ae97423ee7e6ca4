#pragma once

// Serial barcode scanners: a port is opened while at least one requester
// wants it (a station "loc:<id>", a hub client "ws:<address>"); each code it
// reads is sent to every hub client as "barcode/data" and handed to ScanHook.

#include <chrono>
#include <functional>
#include <string>
#include <tuple>

#include "api/fields.h"
#include "barcode/serial_port.h"

namespace barcode {

// One listed port, as /api/barcode/list shows it.
struct DeviceInfo {
  std::string name;
  std::string alias;  // "" when none
  std::string serialNumber;
  std::string vid;
  std::string pid;
  bool isUsb = false;
  bool isConnected = false;  // open in this process

  static constexpr auto jsonFields() {
    using api::field;
    using D = DeviceInfo;
    return std::tuple{field("name", &D::name),
                      field("alias", &D::alias),
                      field("serialNumber", &D::serialNumber),
                      field("vid", &D::vid),
                      field("pid", &D::pid),
                      field("isUsb", &D::isUsb),
                      field("isConnected", &D::isConnected)};
  }
};

// A port's state, as /api/barcode/status shows it.
struct ConnectionStatus {
  bool connected = false;
  std::string error;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("connected", &ConnectionStatus::connected),
                      api::field("error", &ConnectionStatus::error)};
  }
};

// How long a port whose scanner went away waits between reopen attempts (while
// ReopenWantedHook says a requester still wants it). Tests shorten it.
struct Timings {
  std::chrono::milliseconds reopenInterval{3000};
};
Timings GetTimings();
void SetTimings(const Timings& timings);

// Module start-up: settings (section "barcode" of the configuration file),
// aliases, routes, hub handlers, and the auto-start of active stations'
// scanners 2 seconds later.
void Init();

// Adds the requester of the port and opens the port when it is the first;
// an empty port name does nothing.
void StartListening(const std::string& requester, const std::string& portName);
// Removes the requester and closes the port when it was the last; an empty
// port name does nothing.
void StopListening(const std::string& requester, const std::string& portName);

// A scanner's identity: its USB serial number, else "<vid>:<pid>:<port name>".
std::string DeviceKey(const PortDetails& port);

// Listens on the scanner of every active station in the database (what Init
// runs 2 seconds after start).
void AutoStartListening();

}  // namespace barcode
