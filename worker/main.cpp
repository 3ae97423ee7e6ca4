// KivandorWebcamWorker: runs the browser headless on the webcam worker page
// that the service serves, and lives exactly as long as the service wants it:
//  - the page's token arrives as the first line of standard input (command
//    lines can be read by every local user); the browser opens the page
//    through the DevTools pipe and only the page's loading request gets the
//    token, so it is neither on a command line nor in the browser's profile;
//  - standard input stays open while the service runs: its end means the
//    service is gone, and the browser is ended;
//  - the browser shares our process group, so a kill of the group ends it
//    (its crash handler ends with it), and the kernel kills it should we die
//    alone;
//  - when the browser or the page ends, we end, and the service starts us
//    again.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devtools_pipe.h"
#include "host_options.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kTokenWait = std::chrono::seconds(10);
constexpr auto kBrowserEndWait = std::chrono::seconds(3);
constexpr size_t kMaxTokenLine = 256;

std::ofstream logFile;

void logLine(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  const std::string line = std::string(stamp) + " " + text + "\n";
  std::fputs(line.c_str(), stderr);
  if (logFile) logFile << line << std::flush;
}

// The first line of standard input, read within the wait.
std::string readTokenLine() {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kTokenWait;
  while (line.size() <= kMaxTokenLine) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    if (c == '\n') return line;
    if (c != '\r') line.push_back(c);
  }
  return "";
}

std::string findBrowser() {
  if (const char* chosen = std::getenv("KIVANDOR_CHROMIUM"); chosen != nullptr && *chosen != '\0') return chosen;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const char* name : {"chromium", "chromium-browser"}) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return "";
}

struct Browser {
  pid_t pid = -1;
  int toBrowser = -1;
  int fromBrowser = -1;
};

// Starts the browser with the DevTools pipe on its descriptors 3 and 4.
Browser startBrowser(const std::vector<std::string>& args, const sigset_t& originalMask) {
  int commands[2], replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) return {};
  const pid_t parent = ::getpid();
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::sigprocmask(SIG_SETMASK, &originalMask, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Should we die without ending it, the kernel ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    // Out of the way of 3 and 4 first, then into place.
    const int in = ::fcntl(commands[0], F_DUPFD, 10);
    const int out = ::fcntl(replies[1], F_DUPFD, 10);
    if (in < 0 || out < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close_range(5, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(commands[0]);
  ::close(replies[1]);
  if (pid < 0) {
    ::close(commands[1]);
    ::close(replies[0]);
    return {};
  }
  ::fcntl(replies[0], F_SETFL, ::fcntl(replies[0], F_GETFL) | O_NONBLOCK);
  return Browser{pid, commands[1], replies[0]};
}

// Asks the browser to end, then kills it.
void endBrowser(const Browser& browser) {
  if (browser.pid <= 0) return;
  ::kill(browser.pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kBrowserEndWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(browser.pid, nullptr, WNOHANG) == browser.pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(browser.pid, SIGKILL);
  ::waitpid(browser.pid, nullptr, 0);
}

std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "ended";
}

// Follows the page target: our own page is opened with its address; the
// browser's first tab is closed.
//
// The page's address carries no token inside the browser (its history and
// session files keep addresses): only the request that loads the page gets
// the token added on its way out, through request interception. The page
// itself receives the token in its body.
class PageSession {
 public:
  explicit PageSession(worker::DevToolsPipe& pipe) : pipe_(pipe) {}

  // The page is opened blank and navigated once its console and its loading
  // request are followed, so that nothing it logs at load is missed.
  void Open(const std::string& origin, const std::string& pageURL, const std::string& token) {
    pageURL_ = pageURL;
    token_ = token;
    pipe_.Send("Browser.grantPermissions", {{"origin", origin}, {"permissions", {"videoCapture"}}});
    pipe_.Send("Target.setDiscoverTargets", {{"discover", true}});
    createId_ = pipe_.Send("Target.createTarget", {{"url", "about:blank"}});
  }

  // Handles one message; an error text when the page is gone for good.
  std::string Handle(const nlohmann::json& message) {
    if (!message.is_object()) return "";
    const int id = message.value("id", 0);
    const nlohmann::json empty = nlohmann::json::object();
    const auto field = [&](const char* key) -> const nlohmann::json& {
      auto it = message.find(key);
      return it != message.end() && it->is_object() ? *it : empty;
    };
    if (id != 0 && message.contains("error")) {
      const std::string text = field("error").value("message", std::string("failed"));
      if (id == createId_ || id == attachId_ || id == navigateId_) return "cannot open the worker page: " + text;
      logLine("devtools command " + std::to_string(id) + " failed: " + text);
      return "";
    }
    if (id != 0 && id == createId_) {
      targetId_ = field("result").value("targetId", "");
      listId_ = pipe_.Send("Target.getTargets");
      attachId_ = pipe_.Send("Target.attachToTarget", {{"targetId", targetId_}, {"flatten", true}});
      return "";
    }
    if (id != 0 && id == attachId_) {
      const std::string session = field("result").value("sessionId", "");
      session_ = session;
      pipe_.Send("Runtime.enable", nlohmann::json::object(), session);
      const nlohmann::json pattern{{"urlPattern", pageURL_ + "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}};
      pipe_.Send("Fetch.enable", {{"patterns", nlohmann::json::array({pattern})}}, session);
      navigateId_ = pipe_.Send("Page.navigate", {{"url", pageURL_}}, session);
      return "";
    }
    if (id != 0 && id == navigateId_) {
      const std::string failed = field("result").value("errorText", "");
      return failed.empty() ? "" : "cannot open the worker page: " + failed;
    }
    if (id != 0 && id == listId_) {
      const auto targets = field("result").value("targetInfos", nlohmann::json::array());
      for (const auto& target : targets) {
        if (!target.is_object()) continue;
        if (target.value("type", "") == "page" && target.value("targetId", "") != targetId_) {
          pipe_.Send("Target.closeTarget", {{"targetId", target.value("targetId", "")}});
        }
      }
      return "";
    }
    const std::string method = message.value("method", "");
    if (method == "Fetch.requestPaused") {
      continuePageRequest(field("params"));
      return "";
    }
    if (method == "Runtime.consoleAPICalled" || method == "Runtime.exceptionThrown") {
      logPage(method, field("params"));
      return "";
    }
    if (method != "Target.targetCrashed" && method != "Target.targetDestroyed") return "";
    if (targetId_.empty() || field("params").value("targetId", "") != targetId_) return "";
    return method == "Target.targetCrashed" ? "the worker page crashed" : "the worker page was closed";
  }

 private:
  // Every paused request must go on, or the page never loads.
  void continuePageRequest(const nlohmann::json& params) {
    const std::string requestId = params.value("requestId", "");
    const std::string url = params.value("request", nlohmann::json::object()).value("url", "");
    nlohmann::json next{{"requestId", requestId}};
    if (url == pageURL_) next["url"] = worker::PageURL(url, token_);
    pipe_.Send("Fetch.continueRequest", next, session_);
  }

  // The page's console lines and uncaught errors, the first ones of each run.
  void logPage(const std::string& method, const nlohmann::json& params) {
    if (pageLines_ >= kMaxPageLines) return;
    ++pageLines_;
    std::string text;
    if (method == "Runtime.exceptionThrown") {
      const auto details = params.value("exceptionDetails", nlohmann::json::object());
      text = "page error: " + details.value("text", std::string()) + " " +
             details.value("exception", nlohmann::json::object()).value("description", std::string());
    } else {
      text = "page " + params.value("type", std::string("log")) + ":";
      for (const auto& arg : params.value("args", nlohmann::json::array())) {
        if (!arg.is_object()) continue;
        const auto value = arg.find("value");
        text += " " + (value != arg.end() ? (value->is_string() ? value->get<std::string>() : value->dump())
                                          : arg.value("description", std::string()));
      }
    }
    // The page's address (in stack traces) carries the token.
    for (size_t at; !token_.empty() && (at = text.find(token_)) != std::string::npos;) text.replace(at, token_.size(), "***");
    if (text.size() > kMaxPageLineBytes) text.resize(kMaxPageLineBytes);
    logLine(text);
  }

  static constexpr int kMaxPageLines = 200;
  static constexpr size_t kMaxPageLineBytes = 500;

  worker::DevToolsPipe& pipe_;
  int createId_ = 0;
  int listId_ = 0;
  int attachId_ = 0;
  int navigateId_ = 0;
  std::string pageURL_;  // without the token
  std::string token_;
  std::string session_;
  int pageLines_ = 0;
  std::string targetId_;
};

int run(const worker::HostOptions& options, const std::string& token) {
  const std::string browserPath = findBrowser();
  if (browserPath.empty()) {
    logLine("no chromium browser found");
    return 1;
  }
  sigset_t handled, original;
  sigemptyset(&handled);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&handled, s);
  ::sigprocmask(SIG_BLOCK, &handled, &original);
  ::signal(SIGPIPE, SIG_IGN);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);

  // The browser keeps its crash reports (and their handler's command line)
  // in our folder rather than the user's.
  ::setenv("XDG_CONFIG_HOME", options.dataDir.c_str(), 1);
  const char* extra = std::getenv("KIVANDOR_WEBCAM_WORKER_BROWSER_FLAGS");
  const auto args = worker::BrowserArgs(browserPath, options, ::geteuid() == 0, extra != nullptr ? extra : "");
  Browser browser = startBrowser(args, original);
  if (browser.pid <= 0) {
    logLine(std::string("cannot start the browser: ") + std::strerror(errno));
    return 1;
  }
  logLine("browser started, pid " + std::to_string(browser.pid));

  worker::DevToolsPipe pipe(browser.toBrowser, browser.fromBrowser);
  PageSession page(pipe);
  page.Open(worker::OriginOf(options.url), options.url, token);

  auto finish = [&](int code, const std::string& why) {
    logLine(why);
    endBrowser(browser);
    return code;
  };
  bool inputOpen = true;
  while (true) {
    pollfd fds[3] = {{signals, POLLIN, 0}, {browser.fromBrowser, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return finish(1, std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo != SIGCHLD) return finish(0, std::string("stopping on ") + ::strsignal(info.ssi_signo));
        int status = 0;
        if (::waitpid(browser.pid, &status, WNOHANG) == browser.pid) {
          logLine("browser ended: " + describeExit(status));
          return 1;
        }
      }
    }
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return finish(0, "the service is gone");
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::vector<nlohmann::json> messages;
      const bool open = pipe.Read(messages);
      for (const auto& message : messages) {
        std::string gone;
        try {
          gone = page.Handle(message);
        } catch (const std::exception& e) {
          logLine(std::string("unexpected devtools message: ") + e.what());
        }
        if (!gone.empty()) return finish(1, gone);
      }
      if (!open) return finish(1, "the browser closed its DevTools pipe");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options = worker::ParseArgs(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::error_code ec;
  fs::create_directories(options->dataDir, ec);
  ::chmod(options->dataDir.c_str(), 0700);
  logFile.open(fs::path(options->dataDir) / "worker.log", std::ios::trunc);

  const std::string token = readTokenLine();
  if (!worker::ValidToken(token)) {
    logLine("no valid token on standard input");
    return 2;
  }
  return run(*options, token);
}
