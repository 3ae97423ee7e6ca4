// The Dahua camera stand-in as a program of its own, for checks that run the
// real binary against cameras on loopback addresses:
//
//   kivandor_fake_dahua_camera [--address 127.0.0.2] [--discovery-port N] [--service-port N]
//                              [--serial S] [--mac M] [--user U] [--password P] [--silent] [--closed]
//
// --silent: no discovery replies; --closed: no service port. Once serving it
// writes one line to standard output, then serves until SIGINT or SIGTERM:
//   camera <address> discovery <port> service <port> http <address>:<port>
// Run two on 127.0.0.2 and 127.0.0.3 with the same ports and point the
// service at them with KIVANDOR_DAHUA_SCAN_TARGETS, KIVANDOR_DAHUA_DISCOVERY_PORT
// and KIVANDOR_DAHUA_PROBE_PORT.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "fakes/dahua_camera.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  platform::BlockStopSignals();
  fakes::FakeDahuaCamera::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (flag == "--silent") {
      options.answerDiscovery = false;
    } else if (flag == "--closed") {
      options.openServicePort = false;
    } else if (flag == "--address") {
      options.address = value, ++i;
    } else if (flag == "--discovery-port") {
      options.discoveryPort = static_cast<uint16_t>(std::atoi(value)), ++i;
    } else if (flag == "--service-port") {
      options.servicePort = static_cast<uint16_t>(std::atoi(value)), ++i;
    } else if (flag == "--serial") {
      options.serial = value, ++i;
    } else if (flag == "--mac") {
      options.mac = value, ++i;
    } else if (flag == "--user") {
      options.user = value, ++i;
    } else if (flag == "--password") {
      options.password = value, ++i;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  try {
    fakes::FakeDahuaCamera camera(options);
    std::printf("camera %s discovery %u service %u http %s\n", camera.address().c_str(), camera.discoveryPort(),
                camera.servicePort(), camera.httpHost().c_str());
    std::fflush(stdout);
    platform::WaitForStopSignal();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake Dahua camera: %s\n", e.what());
    return 1;
  }
  return 0;
}
