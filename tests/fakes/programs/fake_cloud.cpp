// The Kivandor cloud stand-in as a program of its own, for tests that run the
// real binary against it:
//
//   kivandor_fake_cloud --tls-dir DIR [--port N] [--control-port N]
//
// The test CA and the server certificate are made in DIR unless already
// there. Once serving, it writes five lines to standard output and then
// serves until SIGINT or SIGTERM:
//   cloud https://127.0.0.1:<port>
//   api http://127.0.0.1:<port>        (the cloud API and, under /inventory, the order service)
//   store https://127.0.0.1:<port>     (object storage)
//   control http://127.0.0.1:<control port>
//   ca <DIR>/ca.pem

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "fakes/cloud.h"
#include "platform/signals.h"
#include "support/test_ca.h"

int main(int argc, char** argv) {
  platform::BlockStopSignals();
  std::string tlsDir;
  fakes::FakeCloud::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--tls-dir") {
      tlsDir = argv[i + 1];
    } else if (flag == "--port") {
      options.port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    } else if (flag == "--control-port") {
      options.controlPort = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    }
  }
  if (tlsDir.empty()) {
    std::fprintf(stderr, "usage: %s --tls-dir DIR [--port N] [--control-port N]\n", argv[0]);
    return 2;
  }
  try {
    const testsupport::TestCA ca = testsupport::MakeTestCA(tlsDir);
    options.certFile = ca.certFile.string();
    options.keyFile = ca.keyFile.string();
    fakes::FakeCloud cloud(options);
    std::printf("cloud %s\napi %s\nstore %s\ncontrol %s\nca %s\n", cloud.url().c_str(), cloud.apiURL().c_str(),
                cloud.storeURL().c_str(), cloud.controlURL().c_str(), ca.caFile.c_str());
    std::fflush(stdout);
    platform::WaitForStopSignal();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake cloud: %s\n", e.what());
    return 1;
  }
  return 0;
}
