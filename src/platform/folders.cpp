/*
 * Resolves the per-user folders from environment variables with fixed fallbacks, built on HomeDir,
 * which prefers $HOME, then the password entry of the real user id, then "/". MakePrivateTempDir
 * makes a uniquely named folder under TempDir, and Arch names the architecture the code was
 * compiled for.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/env.h"
#include "base/strings.h"

namespace platform {

namespace {

}  // namespace

std::string HomeDir() {
  std::string home = base::Getenv("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

std::string RoamingAppDataDir() {
  // The inner fallback, HomeDir call included, is evaluated even when APPDATA is set.
  return base::GetenvOr("APPDATA", base::GetenvOr("XDG_CONFIG_HOME", HomeDir() + "/.config"));
}

std::string LocalAppDataDir() {
  return base::GetenvOr("LOCALAPPDATA", base::GetenvOr("XDG_DATA_HOME", HomeDir() + "/.local/share"));
}

std::string TempDir() { return base::GetenvOr("TMPDIR", "/tmp"); }

std::string CacheDir() { return base::GetenvOr("XDG_CACHE_HOME", HomeDir() + "/.cache"); }

base::Result<std::string> MakePrivateTempDir(const std::string& prefix) {
  std::string pattern = TempDir() + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so pattern is the created folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Failf("mkdtemp {}: {}", pattern, std::strerror(errno));
  }
  return pattern;
}

std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace platform
