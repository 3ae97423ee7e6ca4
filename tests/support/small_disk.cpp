/*
 * Gives a test a small tmpfs mounted on a folder that it can fill to the last byte and free again.
 * The constructor mounts it. Borrow bind-mounts outside folders inside it and records each one.
 * The destructor detaches those in reverse order before the tmpfs itself, since they sit inside
 * it.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

namespace {

constexpr const char* kFiller = ".filler";

}  // namespace

SmallDisk::SmallDisk(std::filesystem::path folder, uint64_t bytes) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("cannot mount a small disk (needs the administrator): ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // Detached, so that a process still holding a file there lets it go.
  for (auto it = borrowed_.rbegin(); it != borrowed_.rend(); ++it) (void)::umount2(it->c_str(), MNT_DETACH);
  if (mounted_) (void)::umount2(folder_.c_str(), MNT_DETACH);
}

bool SmallDisk::Borrow(const std::string& name, const std::filesystem::path& elsewhere) {
  const std::filesystem::path inside = folder_ / name;
  std::filesystem::create_directories(inside);
  std::filesystem::create_directories(elsewhere);
  if (::mount(elsewhere.c_str(), inside.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  borrowed_.push_back(inside);
  return true;
}

void SmallDisk::Fill() {
  // O_APPEND, so a second Fill adds to the same filler instead of writing over it.
  const int fd = ::open((folder_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> block(64 * 1024, 'f');
  size_t size = block.size();
  // Ever smaller writes take the last bytes too.
  while (size > 0) {
    const ssize_t n = ::write(fd, block.data(), size);
    if (n < 0 && errno == EINTR) continue;
    // A failed or zero-length write halves the block: 64 KiB, then 32 KiB, down to 1 byte. When a
    // one-byte write fails, size becomes 0 and the loop ends.
    if (n <= 0) size /= 2;
  }
  ::close(fd);
}

void SmallDisk::Free() {
  std::error_code ignored;
  // The error code is ignored, so calling Free with no filler present does nothing.
  std::filesystem::remove(folder_ / kFiller, ignored);
}

}  // namespace testsupport
