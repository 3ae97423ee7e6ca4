#pragma once

#include <filesystem>

namespace testsupport {

// PEM files of a certificate authority made for one test run and of a
// server certificate for 127.0.0.1 and localhost that it signed. Clients
// trust caFile (KIVANDOR_CA_FILE); HTTPS stand-ins serve certFile/keyFile.
struct TestCA {
  std::filesystem::path caFile;
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

// Writes "ca.pem", "server.pem" and "server-key.pem" into folder (created
// when missing); files already there are kept and reused.
TestCA MakeTestCA(const std::filesystem::path& folder);

}  // namespace testsupport
