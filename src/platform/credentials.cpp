/*
 * Keeps one credential per target as a file in a private folder. The file name is the escaped
 * target, and the content is the escaped user name, a newline, then the raw secret.
 * WriteCredential checks sizes, makes the folder 0700, writes a temporary in that folder, syncs it
 * and renames it over the target's file. ReadCredential and DeleteCredential derive the same path
 * through pathOf and report a missing file as kCredentialNotFound.
 */
#include "platform/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace platform {

namespace {

namespace fs = std::filesystem;

// Longest user name accepted; escaped, it takes at most three bytes per byte, which
// readSmallFile's limit counts on.
constexpr size_t kMaxUserName = 512;

bool keptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Target names and user names may hold any byte; escaped, they become a
// plain file name (no '/', no dot names) and a single line.
std::string escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (keptAsIs(c)) {
      out += static_cast<char>(c);
    } else {
      // Every other byte, '%' and '.' included, becomes '%' and two uppercase hex digits: "a.b"
      // becomes "a%2Eb". So no escaped name holds '/' or a newline, or starts with a dot.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

base::Result<std::string> unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two characters after it; in "%4" i+2 equals the size, so a cut-off escape is
    // reported as damage instead of read past the end.
    if (i + 2 >= text.size()) return base::Fail("credential file is damaged");
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return base::Fail("credential file is damaged");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

base::Error systemError(std::string_view what, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// The folder exists as a real directory of mode 0700 afterwards.
base::Status ensurePrivateFolder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(fs::path(folder).parent_path(), ec);
  // Errors from create_directories are ignored because mkdir reports the failure that matters; an
  // existing entry (EEXIST) is accepted and checked below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(systemError("mkdir", folder, errno));
  struct stat info {};
  // lstat, not stat, so a symlink in place of the folder is not a directory and fails instead of
  // being followed.
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(systemError("stat", folder, errno));
  if (!S_ISDIR(info.st_mode)) return base::Failf("credential folder {} is not a directory", folder);
  // The umask narrows mkdir's mode, and an existing folder may have any mode, so the mode is
  // forced to exactly 0700.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(systemError("chmod", folder, errno));
  }
  return base::Ok();
}

base::Result<std::string> pathOf(const std::string& folder, std::string_view target) {
  if (target.empty()) return base::Fail("credential target is empty");
  return (fs::path(folder) / escape(target)).string();
}

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// The whole file, which a credential keeps small: anything longer than the
// largest credential is damaged (or not ours) and is not read into memory.
base::Result<std::string> readSmallFile(int fd, const std::string& path) {
  // 512 * 3 + 1 + 2560 = 4097 bytes: the longest user name fully escaped, its newline and the
  // longest secret.
  constexpr size_t kMaxFile = kMaxUserName * 3 + 1 + kMaxCredentialSecret;
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (content.size() + static_cast<size_t>(n) > kMaxFile) return base::Failf("read {}: credential file is damaged", path);
    content.append(buf, static_cast<size_t>(n));
  }
}

void syncFolder(const std::string& folder) {
  // Syncing the folder makes a rename or unlink durable; failures are ignored because the file
  // operation itself already succeeded.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

base::Status WriteCredential(const std::string& folder, std::string_view target, const Credential& credential) {
  if (credential.secret.size() > kMaxCredentialSecret) {
    return base::Failf("credential secret of {} bytes exceeds the limit of {} bytes", credential.secret.size(),
                       kMaxCredentialSecret);
  }
  if (credential.userName.size() > kMaxUserName) return base::Fail("credential user name is too long");
  auto path = pathOf(folder, target);
  if (!path) return std::unexpected(path.error());
  if (auto ready = ensurePrivateFolder(folder); !ready) return ready;

  // The temporary sits in the same folder, so rename stays on one file system and replaces the
  // file atomically; its dot name never equals an escaped target.
  std::string temp = folder + "/.write-XXXXXX";
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return std::unexpected(systemError("create", folder, errno));
  // The secret is written raw and may hold newlines, because reading splits only at the first
  // newline, which the escaped user name never contains.
  auto written = writeAll(fd, escape(credential.userName) + "\n" + credential.secret, temp);
  // Synced before the rename so the target's name never points at content not yet on disk.
  if (written && ::fsync(fd) != 0) written = std::unexpected(systemError("sync", temp, errno));
  ::close(fd);
  if (written && ::rename(temp.c_str(), path->c_str()) != 0) {
    written = std::unexpected(systemError("rename", *path, errno));
  }
  // Any failed step removes the temporary and leaves the old credential untouched.
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  syncFolder(folder);
  return base::Ok();
}

base::Result<Credential> ReadCredential(const std::string& folder, std::string_view target) {
  auto path = pathOf(folder, target);
  if (!path) return std::unexpected(path.error());
  // With O_NOFOLLOW, a symlink at the credential's path fails to open instead of being read.
  const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Fail(std::string(kCredentialNotFound));
    return std::unexpected(systemError("open", *path, errno));
  }
  auto content = readSmallFile(fd, *path);
  ::close(fd);
  if (!content) return std::unexpected(content.error());
  const size_t newline = content->find('\n');
  if (newline == std::string::npos) return base::Failf("read {}: credential file is damaged", *path);
  auto userName = unescape(std::string_view(*content).substr(0, newline));
  if (!userName) return base::FailWrap("read " + *path, userName.error());
  return Credential{std::move(*userName), content->substr(newline + 1)};
}

base::Status DeleteCredential(const std::string& folder, std::string_view target) {
  auto path = pathOf(folder, target);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return base::Fail(std::string(kCredentialNotFound));
    return std::unexpected(systemError("remove", *path, errno));
  }
  syncFolder(folder);
  return base::Ok();
}

}  // namespace platform
