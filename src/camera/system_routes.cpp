// The hardware inventory and the tail of a log file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <system_error>

#include "api/api.h"
#include "app/app.h"
#include "app/hardware.h"
#include "base/password_mask.h"
#include "camera/routes.h"
#include "capture/gpu_manager.h"
#include "media/storage.h"
#include "platform/unique_fd.h"

namespace camera {

namespace {

// Used when the lines query is absent or not a positive whole number.
constexpr int64_t kDefaultLogLines = 1000;
constexpr size_t kLogChunk = 64 * 1024;

// The message reads as operation, path and system text, e.g. "open <path>: No such file or
// directory".
base::Error systemError(std::string_view operation, const std::string& path, int error) {
  return base::Error(fmt::format("{} {}: {}", operation, path, std::generic_category().message(error)));
}

// The text after the lines-th line feed counted from the end of the file
// (all of it when it has fewer), read from the end so that a large log costs
// no more than the lines asked for.
base::Result<std::string> readLastLines(const std::string& path, int64_t lines) {
  // UniqueFd owns the descriptor, so every early return closes it.
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(systemError("open", path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(systemError("stat", path, errno));
  const off_t size = info.st_size;

  std::string chunk(kLogChunk, '\0');
  off_t start = 0;
  int64_t lineFeeds = 0;
  for (off_t end = size; end > 0 && start == 0;) {
    const size_t length = static_cast<size_t>(std::min<off_t>(end, static_cast<off_t>(kLogChunk)));
    const off_t offset = end - static_cast<off_t>(length);
    const ssize_t got = ::pread(file.get(), chunk.data(), length, offset);
    if (got < 0) return std::unexpected(systemError("read", path, errno));
    // A short read means the file is now smaller than the size fstat reported.
    if (static_cast<size_t>(got) != length) return std::unexpected(base::Error("read " + path + ": file shrank"));
    for (size_t i = length; i-- > 0;) {
      if (chunk[i] == '\n' && ++lineFeeds == lines) {
        start = offset + static_cast<off_t>(i) + 1;
        break;
      }
    }
    end = offset;
  }

  // Only bytes up to the size seen by fstat are read, so text appended afterwards is left out; a
  // read that returns nothing ends early with what was read.
  std::string text(static_cast<size_t>(size - start), '\0');
  for (size_t done = 0; done < text.size();) {
    const ssize_t got = ::pread(file.get(), text.data() + done, text.size() - done, start + static_cast<off_t>(done));
    if (got < 0) return std::unexpected(systemError("read", path, errno));
    if (got == 0) {
      text.resize(done);
      break;
    }
    done += static_cast<size_t>(got);
  }
  return text;
}

int64_t requestedLines(const std::string& value) {
  int64_t lines = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), lines);
  // The whole string must be a positive integer: "", "0", "-5" and "10x" all give 1000.
  if (error != std::errc() || end != value.data() + value.size() || lines <= 0) return kDefaultLogLines;
  return lines;
}

}  // namespace

void systemHardwareHandler(net::ResponseWriter& w, net::Request&) {
  api::Json reply = api::ToJSON(app::GetHardwareInfo(media::GetStoragePath()));
  reply["gpuConfig"] = api::ToJSON(capture::GetGPUInfo());
  api::Success(w, std::move(reply));
}

void systemLogHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string source = r.query("source");
  std::string path;
  // No source means the newest log of any source.
  if (source.empty()) {
    path = app::GetLatestLogPath();
  } else if (source == "app" || source == "launcher") {
    path = app::GetLatestLogPathForSource(source);
  } else {
    return api::ErrorWithData(w, 400, "INVALID_LOG_SOURCE", nullptr, std::string("source must be app or launcher"));
  }
  if (path.empty()) return api::ErrorWithData(w, 404, "LOG_NOT_FOUND", nullptr, std::string("no log files found"));

  auto tail = readLastLines(path, requestedLines(r.query("lines")));
  if (!tail) return api::ErrorWithData(w, 500, "READ_ERROR", nullptr, tail.error());
  // Camera addresses in log lines carry their passwords.
  const std::string text = base::MaskPasswords(*tail);
  // The log is sent as plain text, not in the JSON reply envelope.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write(text);
}

}  // namespace camera
