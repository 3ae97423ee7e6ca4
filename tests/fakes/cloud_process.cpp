/*
 * Starts the fake cloud as a child program and drives it from a test. The constructor reads the
 * addresses the program prints on stdout; the accessors and Environment hand them to the binary
 * under test, and Control sends HTTP requests to the program's control origin. Start-up lines must
 * arrive in the fixed order cloud, api, store, control, ca, and any other line or an early end of
 * stdout throws. PairDevice prepares a data folder as pairing would, using a refresh token that
 * the running program seeded.
 */
#include "fakes/cloud_process.h"

#include <csignal>
#include <stdexcept>
#include <thread>

#include "db/db.h"
#include "db/settings.h"
#include "fakes/cloud.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/credentials.h"

namespace fakes {

namespace {

// The program's start-up lines, "<name> <value>".
std::string readLine(platform::Process& process) {
  // Reads one byte at a time so that nothing past the newline is taken from the pipe; the newline
  // itself is dropped. A failed or zero-length read means the program closed stdout before
  // printing, so it throws.
  std::string line;
  char c = 0;
  while (true) {
    auto n = process.ReadStdout(&c, 1);
    if (!n || *n == 0) throw std::runtime_error("fake cloud ended before serving");
    if (c == '\n') return line;
    line += c;
  }
}

std::string valueOf(const std::string& line, const std::string& name) {
  // Example: for the line "api X" and the name "api", the prefix "api " matches and the result is
  // "X"; a line naming anything else throws.
  if (!line.starts_with(name + " ")) throw std::runtime_error("fake cloud: unexpected line " + line);
  return line.substr(name.size() + 1);
}

}  // namespace

CloudProcess::CloudProcess(const std::string& tlsDir) {
  platform::ProcessOptions options;
  options.argv = {KIVANDOR_FAKE_CLOUD_PROGRAM, "--tls-dir", tlsDir};
  options.stdoutMode = platform::StreamMode::Pipe;
  // Only stdout is piped, for the start-up lines. stderr is inherited, so the program's logs
  // appear in the test's own output.
  options.stderrMode = platform::StreamMode::Inherit;
  auto started = platform::Process::Start(options);
  if (!started) throw std::runtime_error(started.error().message());
  process_ = std::move(*started);
  url_ = valueOf(readLine(*process_), "cloud");
  apiURL_ = valueOf(readLine(*process_), "api");
  storeURL_ = valueOf(readLine(*process_), "store");
  controlURL_ = valueOf(readLine(*process_), "control");
  caFile_ = valueOf(readLine(*process_), "ca");
}

CloudProcess::~CloudProcess() {
  // Asks the program to stop and gives it five seconds before killing it. The final Wait reaps the
  // child in either case.
  process_->Signal(SIGTERM);
  if (!process_->WaitFor(std::chrono::seconds(5))) process_->Kill();
  process_->Wait();
}

std::vector<std::pair<std::string, std::string>> CloudProcess::Environment() const {
  auto env = CloudEnvironment(url_, apiURL_, storeURL_);
  env.emplace_back("KIVANDOR_CA_FILE", caFile_);
  return env;
}

nlohmann::json CloudProcess::Control(const std::string& method, const std::string& target,
                                     const std::string& body) const {
  net::ClientRequest request;
  request.method = method;
  request.url = controlURL_ + target;
  request.body = body;
  request.timeout = std::chrono::seconds(10);
  auto reply = net::Do(request);
  if (!reply) throw std::runtime_error(reply.error().message());
  // A reply body that is not JSON becomes a discarded value rather than an exception; only
  // transport failures throw.
  return nlohmann::json::parse(reply->body, nullptr, false);
}

nlohmann::json CloudProcess::Requests(const std::string& path) const {
  return Control("GET", "/_fake/requests?" + net::EncodeQuery({{"path", path}}));
}

bool CloudProcess::WaitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) const {
  // Polls every 50 ms, and each round is a full control request. The count is checked before the
  // deadline, so requests that arrived in time are reported as true even on the last round.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Requests(path).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

testing::AssertionResult CloudProcess::PairDevice(const std::filesystem::path& dataDir,
                                                  const std::string& deviceId) const {
  // The database is opened only to store the device id and is closed again before the credential
  // step, which is why it must not already be open.
  if (auto opened = db::InitAt(dataDir); !opened) return testing::AssertionFailure() << opened.error().message();
  auto stored = db::SetSettingText("kivandor_device_id", deviceId);
  db::Close();
  if (!stored) return testing::AssertionFailure() << stored.error().message();
  // The seed route replies with the refresh token that the program will accept for this device. A
  // missing token, including an unparsable reply, fails with the reply dumped.
  const nlohmann::json seeded = Control("POST", "/_fake/oauth/seed?" + net::EncodeQuery({{"deviceId", deviceId}}));
  const std::string refresh = seeded.value("refreshToken", "");
  if (refresh.empty()) return testing::AssertionFailure() << "no refresh token seeded: " << seeded.dump();
  // The credential is stored under a name made of a fixed prefix and the device id, and it holds
  // the device id and the refresh token.
  if (auto written = platform::WriteCredential((dataDir / "credentials").string(), "Kivandor Recorder:" + deviceId,
                                               {deviceId, refresh});
      !written) {
    return testing::AssertionFailure() << written.error().message();
  }
  return testing::AssertionSuccess();
}

}  // namespace fakes
