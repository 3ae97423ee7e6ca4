#include "jobs/job_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "jobs/disk_io.h"
#include "jobs/job_file.h"

namespace jobs {

namespace fs = std::filesystem;

namespace {

// The whole lines of a text, without empty ones; the length of the text up
// to the end of its last whole line.
std::vector<std::string> wholeLines(std::string_view text, size_t& wholeBytes) {
  std::vector<std::string> lines;
  wholeBytes = 0;
  while (true) {
    const size_t end = text.find('\n', wholeBytes);
    if (end == std::string_view::npos) break;
    if (end > wholeBytes) lines.emplace_back(text.substr(wholeBytes, end - wholeBytes));
    wholeBytes = end + 1;
  }
  return lines;
}

base::Status syncData(int fd, const std::string& path) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errnoError("sync", path));
  }
  return base::Ok();
}

// Allocates room on the disk for the file from `from` to `to`, its size left
// as it is; *unsupported is set, and nothing fails, where the file system
// cannot allocate ahead.
base::Status allocateRoom(int fd, uint64_t from, uint64_t to, const std::string& path, bool* unsupported) {
  if (to <= from) return base::Ok();
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP) {
      *unsupported = true;
      return base::Ok();
    }
    return std::unexpected(errnoError("allocate room in", path));
  }
  return base::Ok();
}

// Writes the text to a new file at path (0644), with `reserve` bytes of room
// allocated beyond it, and flushes it to the disk.
base::Status writeFlushed(const std::string& path, std::string_view text, uint64_t reserve, bool* unsupported) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errnoError("open", path));
  base::Status written = writeAll(fd, text, path);
  if (written && reserve > 0) written = allocateRoom(fd, text.size(), text.size() + reserve, path, unsupported);
  if (written) written = syncData(fd, path);
  if (::close(fd) != 0 && written) written = std::unexpected(errnoError("close", path));
  return written;
}

base::Result<std::string> readRange(int fd, uint64_t from, uint64_t to, const std::string& path) {
  std::string text(to - from, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("read", path));
    if (n == 0) return base::Failf("read {}: the journal is shorter than it was written", path);
    done += static_cast<size_t>(n);
  }
  return text;
}

}  // namespace

JobJournal::Content JobJournal::open(const std::string& path, std::string_view fileName) {
  close();
  path_ = path;
  fileName_ = std::string(fileName);
  Content content;
  const std::optional<std::string> text = readJobFile(path, fileName, &content.unreadable);
  if (content.unreadable) return content;
  size_t wholeBytes = 0;
  if (text) {
    content.lines = wholeLines(*text, wholeBytes);
    content.cutShort = wholeBytes < text->size();
  }
  if (auto opened = openForAppend(); !opened) {
    log().Error().Err(opened.error()).Msgf("[job] Failed to open {}", fileName_);
    return content;
  }
  size_ = wholeBytes;
  if (content.cutShort) {
    if (::ftruncate(fd_, static_cast<off_t>(wholeBytes)) != 0 || !syncData(fd_, path_)) {
      log().Error().Err(errnoError("truncate", path_)).Msgf("[job] Failed to cut the last line off {}", fileName_);
      close();
      return content;
    }
    // The cut freed what lay beyond it, the reserve too.
    renewReserve();
  }
  return content;
}

void JobJournal::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

base::Status JobJournal::openForAppend() {
  // Read as well: dropping folded lines reads the ones after them.
  constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC;
  fd_ = ::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
  if (fd_ >= 0) {
    // A new name is durable only once its folder is.
    syncFolderOf(path_);
    size_ = 0;
    renewReserve();
    return base::Ok();
  }
  if (errno == EEXIST) fd_ = ::open(path_.c_str(), kFlags);
  if (fd_ < 0) return std::unexpected(errnoError("open", path_));
  struct stat info{};
  if (::fstat(fd_, &info) == 0) size_ = static_cast<uint64_t>(info.st_size);
  renewReserve();
  return base::Ok();
}

base::Status JobJournal::allocateUpTo(uint64_t end) {
  if (fd_ < 0 || allocationUnsupported_) return base::Ok();
  base::Status allocated = allocateRoom(fd_, size_, end, path_, &allocationUnsupported_);
  if (allocationUnsupported_) {
    log().Warn().Str("file", path_).Msgf("[job] The disk of {} cannot keep room in reserve", fileName_);
  }
  return allocated;
}

uint64_t JobJournal::allocatedBytes() const {
  struct stat info{};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return 0;
  return static_cast<uint64_t>(info.st_blocks) * 512;
}

void JobJournal::renewReserve() {
  if (keptBytes() == 0) return;
  const uint64_t end = size_ + keptBytes();
  // Most appends leave the reserve long enough: no allocation then.
  const base::Status renewed = allocatedBytes() >= end ? base::Ok() : allocateUpTo(end);
  if (!renewed && !reserveShort_) {
    log()
        .Warn()
        .Err(renewed.error())
        .Msgf("[job] No room to keep in reserve for {}: new recordings refused", fileName_);
  } else if (renewed && reserveShort_) {
    log().Info().Msgf("[job] {} has its room in reserve again", fileName_);
  }
  reserveShort_ = !renewed;
}

base::Status JobJournal::append(std::string_view lines, JournalRoom room) {
  if (path_.empty() || lines.empty()) return base::Ok();
  if (fd_ < 0) {
    if (auto opened = openForAppend(); !opened) return opened;
  }
  if (room == JournalRoom::keepReserve && keptBytes() > 0) {
    // The lines take room of their own beyond all that is kept, so that the
    // reserve stays whole after them and a full disk refuses them.
    if (auto made = makeRoom(lines.size()); !made) return made;
  }
  base::Status written = writeAll(fd_, lines, path_);
  if (written) written = syncData(fd_, path_);
  if (!written) {
    // Whatever part reached the file goes, so that the next line starts
    // where this one did; the cut frees the reserve too.
    (void)::ftruncate(fd_, static_cast<off_t>(size_));
    renewReserve();
    return written;
  }
  size_ += lines.size();
  renewReserve();
  return base::Ok();
}

base::Status JobJournal::makeRoom(uint64_t bytes) {
  if (path_.empty()) return base::Ok();
  if (fd_ < 0) {
    if (auto opened = openForAppend(); !opened) return opened;
  }
  const uint64_t end = size_ + keptBytes() + bytes;
  return allocatedBytes() >= end ? base::Ok() : allocateUpTo(end);
}

base::Status JobJournal::holdRoom(uint64_t bytes) {
  if (auto made = makeRoom(bytes); !made) return made;
  heldBytes_ += bytes;
  return base::Ok();
}

void JobJournal::releaseRoom(uint64_t bytes) { heldBytes_ -= std::min(heldBytes_, bytes); }

bool JobJournal::dropFolded(uint64_t folded) {
  if (fd_ < 0 || folded == 0) return true;
  const bool keepsRoom = keptBytes() > 0 && !allocationUnsupported_;
  // Emptied in place, a journal would give its reserve back to the disk
  // before it could take it again, and whatever fills the disk meanwhile
  // (the captures) could take it: one that keeps a reserve is replaced by
  // a file that has its own reserve before the old one goes.
  if (folded >= size_ && !keepsRoom) {
    // Lines that come back after a crash that lost this cut are all in the
    // file already, and laying them over it again changes nothing.
    if (::ftruncate(fd_, 0) != 0) {
      log().Error().Err(errnoError("truncate", path_)).Msgf("[job] Failed to empty {}", fileName_);
      return false;
    }
    size_ = 0;
    // Emptying it freed the reserve with the lines.
    renewReserve();
    return true;
  }
  const std::string temporary = path_ + ".tmp";
  auto rest = readRange(fd_, std::min(folded, size_), size_, path_);
  base::Status replaced =
      rest ? writeFlushed(temporary, *rest, keepsRoom ? keptBytes() : 0, &allocationUnsupported_)
           : base::Status(std::unexpected(rest.error()));
  if (replaced && ::rename(temporary.c_str(), path_.c_str()) != 0) {
    replaced = std::unexpected(errnoError("rename", temporary));
  }
  if (!replaced) {
    log().Error().Err(replaced.error()).Msgf("[job] Failed to drop the written lines of {}", fileName_);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  syncFolderOf(path_);
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
  if (auto opened = openForAppend(); !opened) {
    log().Error().Err(opened.error()).Msgf("[job] Failed to open {}", fileName_);
  }
  return true;
}

}  // namespace jobs
