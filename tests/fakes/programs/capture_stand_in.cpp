// A capture process as the leftover clean-up sees it: copied under FFmpeg's
// program name, it runs until it is ended and tells which signals reached it.
//
//   ffmpeg <signal log> [--ignore-interrupt]
//
// It appends "ready" to the log once its handlers are in place, then the
// number of each SIGINT or SIGTERM it receives. SIGINT ends it (as FFmpeg
// ends after closing its output) unless --ignore-interrupt is given; then
// only a kill ends it.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

int logFd = -1;
bool ignoreInterrupt = false;

void note(const char* text) {
  if (logFd >= 0) (void)!::write(logFd, text, std::strlen(text));
}

void onSignal(int signal) {
  note(signal == SIGINT ? "SIGINT\n" : "SIGTERM\n");
  if (signal == SIGINT && !ignoreInterrupt) ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ignoreInterrupt = argc > 2 && std::string(argv[2]) == "--ignore-interrupt";
  logFd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return 2;
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  note("ready\n");
  for (;;) ::pause();
}
