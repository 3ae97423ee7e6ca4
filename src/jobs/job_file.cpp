/*
 * Writes the job files and their journal lines, reads them back, and orders their writes. A file
 * is written whole into a ".tmp" file, flushed to the disk, renamed over the old one, and then its
 * folder is flushed. Entry texts and journal lines are built here from a record's compact JSON,
 * and a failed encoding is logged and skipped. notStored wraps journal errors in a marker that
 * IsNotStored finds. SaveSchedule runs one write at a time, done by the first caller that waits or
 * by a task, and counts requests so that each write covers every request made before it began.
 */
#include "jobs/job_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "api/json_indent.h"
#include "app/task.h"
#include "base/time.h"
#include "jobs/disk_io.h"
#include "jobs/event_jobs.h"

namespace jobs {

namespace fs = std::filesystem;

namespace {

// Pieces of the text handed to one writev.
constexpr size_t kPiecesPerWrite = 256;

// Writes the pieces whole, however much each writev takes.
base::Status writePieces(int fd, iovec* pieces, size_t count, const std::string& path) {
  // writev may take only part of what it is given, so the loop resumes from the first byte not yet
  // written until every piece is written.
  while (count > 0) {
    const ssize_t n = ::writev(fd, pieces, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("write", path));
    }
    auto left = static_cast<size_t>(n);
    // Drops the pieces written in full and shortens the first partial one. Example: pieces of 2
    // and 5 bytes and n = 4: the first piece goes (left = 2) and the second starts 2 bytes in,
    // with 3 bytes left.
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return base::Ok();
}

// Writes "{", the entries separated by ",\n" and "}" (the object laid out
// two spaces per level, "{}" when empty) straight from the entries' texts.
base::Status writeObject(int fd, const std::map<std::string, std::string>& entries, const std::string& path) {
  // An empty registry writes "{}" with no line feeds.
  if (entries.empty()) return writeAll(fd, "{}", path);
  static constexpr std::string_view kOpen = "{\n", kBetween = ",\n", kClose = "\n}";
  const auto piece = [](std::string_view text) { return iovec{const_cast<char*>(text.data()), text.size()}; };
  std::array<iovec, kPiecesPerWrite> pieces;
  size_t count = 0;
  pieces[count++] = piece(kOpen);
  bool first = true;
  for (const auto& [proofId, text] : entries) {
    // An entry may need two slots (",\n" and its text), so the batch is written out first when
    // fewer than two are free; 256 slots bound each writev however many jobs there are.
    if (count + 2 > pieces.size()) {
      if (auto written = writePieces(fd, pieces.data(), count, path); !written) return written;
      count = 0;
    }
    if (!first) pieces[count++] = piece(kBetween);
    first = false;
    pieces[count++] = piece(text);
  }
  // The closing "\n}" needs one slot of its own.
  if (count + 1 > pieces.size()) {
    if (auto written = writePieces(fd, pieces.data(), count, path); !written) return written;
    count = 0;
  }
  pieces[count++] = piece(kClose);
  return writePieces(fd, pieces.data(), count, path);
}

// Creates (0644) or truncates the file, writes the object and flushes it to
// the disk before closing, so that the rename that follows never exposes a
// file whose content has not reached the disk.
base::Status writeSynced(const std::string& path, const std::map<std::string, std::string>& entries) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errnoError("open", path));
  base::Status written = writeObject(fd, entries, path);
  // The sync runs only after a complete write, and a close error replaces the result only when
  // nothing failed before, so the first failure is the one reported.
  if (written && ::fsync(fd) != 0) written = std::unexpected(errnoError("sync", path));
  if (::close(fd) != 0 && written) written = std::unexpected(errnoError("close", path));
  return written;
}

}  // namespace

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("jobs");
  return logger;
}

std::optional<std::string> encodeJobFileEntry(const std::string& proofId, base::Result<std::string> compact,
                                              const JobFileNames& names) {
  if (!compact) {
    log().Error().Err(compact.error()).Msgf("[job] Failed to marshal {}", names.records);
    return std::nullopt;
  }
  // The key sits two spaces in and the record is laid out one level deep, matching the object
  // writeObject puts around it.
  return "  " + api::EncodeJSON(proofId) + ": " + api::IndentJSON(*compact, "  ", 1);
}

void appendJournalLine(std::string& lines, const std::string& proofId, base::Result<std::string> compact,
                       const JobFileNames& names) {
  if (!compact) {
    log().Error().Err(compact.error()).Msgf("[job] Failed to marshal {}", names.records);
    return;
  }
  // A line holds a single one-key object, which is what the journal replay parses line by line.
  lines += '{';
  lines += api::EncodeJSON(proofId);
  lines += ':';
  lines += *compact;
  lines += "}\n";
}

void appendRemovalLine(std::string& lines, const std::string& proofId) {
  lines += '{';
  lines += api::EncodeJSON(proofId);
  lines += ":null}\n";
}

bool writeJobFile(const std::string& path, const std::map<std::string, std::string>& entries,
                  const JobFileNames& names) {
  // Nothing is written or logged before loadJobs has set the path.
  if (path.empty()) return false;
  const std::string temporary = path + ".tmp";
  // On failure the temporary file is removed and the old file stays as it was.
  if (auto written = writeSynced(temporary, entries); !written) {
    log().Error().Err(written.error()).Msgf("[job] Failed to write {}", names.temporary);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    log().Error().Err(errnoError("rename", temporary)).Msgf("[job] Failed to rename {}", names.temporary);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  // The rename lasts through a crash only once the folder itself is flushed.
  syncFolderOf(path);
  return true;
}

std::optional<std::string> readJobFile(const std::string& path, std::string_view fileName, bool* unreadable) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal first start: it yields nothing, with no log and no unreadable
    // flag.
    if (errno != ENOENT) {
      log().Error().Err(errnoError("open", path)).Msgf("[job] Failed to read {}", fileName);
      if (unreadable) *unreadable = true;
    }
    return std::nullopt;
  }
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried; any other error gives up and marks the file
    // unreadable.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log().Error().Err(errnoError("read", path)).Msgf("[job] Failed to read {}", fileName);
      if (unreadable) *unreadable = true;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void keepJobFileAside(const std::string& path, std::string_view fileName) {
  const base::LocalTime now = base::ToLocal(base::Now());
  const std::string dated = fmt::format("{}.broken-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", path, now.year, now.month,
                                        now.day, now.hour, now.minute, now.second);
  // Two in one second (a second start right after the first) keep both.
  std::string aside = dated;
  // When the dated name is taken, "-2", "-3" and so on are tried in turn, e.g.
  // "jobs.json.broken-…-2".
  for (int n = 2; fs::exists(aside); ++n) aside = dated + "-" + std::to_string(n);
  // If the rename fails, the file stays under its name, and the next save may replace it.
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    log().Error().Err(errnoError("rename", path)).Msgf("[job] Failed to keep the unreadable {} aside", fileName);
    return;
  }
  syncFolderOf(path);
  log().Error().Str("file", aside).Msgf("[job] Unreadable {} kept aside, starting with what could be read", fileName);
}

void logParseFailure(const base::Error& error, std::string_view fileName) {
  log().Error().Err(error).Msgf("[job] Failed to parse {}", fileName);
}

namespace {
// Wrapped into every error of notStored, so that callers can tell it.
constexpr std::string_view kNotStored = "the change could not be stored";
}  // namespace

base::Error notStored(const base::Error& cause, std::string_view journalName) {
  const SystemErrno* system = cause.As<SystemErrno>();
  // strerror gives the reason without the path that errnoError carries, so no folder path reaches
  // clients.
  const std::string reason = system ? std::strerror(system->code) : cause.message();
  return base::Error(fmt::format("{} could not be written: {}", journalName, reason),
                     base::Error(std::string(kNotStored)));
}

bool IsNotStored(const base::Error& error) { return error.Is(kNotStored); }

// The new request number is above anything already covered, so a write that was under way before
// the call does not satisfy the wait.
void SaveSchedule::now() {
  std::unique_lock lock(mu_);
  waitFor(lock, ++requested_);
}

void SaveSchedule::soon() {
  std::unique_lock lock(mu_);
  ++requested_;
  // A writer that is running rechecks requested_ after each pass, so it picks up this request.
  if (writing_) return;
  writing_ = true;
  writeInTask();
}

// Waits for requested_ as it stands; when written_ already equals it, this returns without
// writing.
void SaveSchedule::flush() {
  std::unique_lock lock(mu_);
  waitFor(lock, requested_);
}

void SaveSchedule::waitFor(std::unique_lock<std::mutex>& lock, uint64_t request) {
  while (written_ < request) {
    // Only one writer at a time: others wait for it and check again after each pass it ends.
    if (writing_) {
      done_.wait(lock);
      continue;
    }
    writing_ = true;
    writeWhileDue(lock, request);
  }
}

void SaveSchedule::writeWhileDue(std::unique_lock<std::mutex>& lock, uint64_t until) {
  // until 0 (a task) writes while anything is due; covered is taken before unlocking, so a request
  // made during write_ needs another pass. Example: requested_ 3 at the start, soon makes it 4,
  // written_ becomes 3 and the loop runs again.
  while (written_ < (until > 0 ? until : requested_)) {
    const uint64_t covered = requested_;
    lock.unlock();
    try {
      write_();
    } catch (const std::exception& e) {
      log().Error().Str("panic", e.what()).Msg("[job] A job file write ended with an exception");
    }
    lock.lock();
    written_ = covered;
    done_.notify_all();
  }
  writing_ = false;
  // Writes asked for without waiting during the last one are made by a task,
  // so that a caller that waited is not kept writing for others.
  if (written_ < requested_) {
    writing_ = true;
    writeInTask();
  }
}

void SaveSchedule::writeInTask() {
  // The task keeps only this pointer, so the schedule must outlive it.
  app::Go([this] {
    std::unique_lock lock(mu_);
    writeWhileDue(lock, 0);
  });
}

}  // namespace jobs
