/*
 * Hashes data and files to lower-case hex: SHA-256 and MD5 through OpenSSL, XXH64 through xxhash.
 * File digests stream the file in 256 KiB chunks through readChunks into a digest state.
 * CachedFileXXH64Hex keeps up to 512 results under a mutex, keyed by path, and reuses one while
 * the file's size and modification time stay the same.
 */
#include "base/digest.h"

#include "base/crypto.h"
#include "base/strings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <openssl/evp.h>
#include <xxhash.h>

namespace base {

namespace {

constexpr size_t kChunk = 256 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Feeds the file to update chunk by chunk; errors read like "open <path>: <reason>".
Status readChunks(const std::string& path, const std::function<void(std::string_view)>& update) {
  // FileCloser closes the file on every return.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Failf("open {}: {}", path, std::strerror(errno));
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    const size_t n = std::fread(buffer.get(), 1, kChunk, file.get());
    if (n > 0) update(std::string_view(buffer.get(), n));
    // A short read marks end of file or an error; a file whose size is an exact multiple of the
    // chunk takes one more read, which returns 0.
    if (n < kChunk) {
      if (std::ferror(file.get())) return Failf("read {}: {}", path, std::strerror(errno));
      return Ok();
    }
  }
}

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

Result<std::string> evpFileDigest(const std::string& path, const EVP_MD* md) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return Fail("digest: cannot be set up");
  auto read = readChunks(path, [&](std::string_view chunk) { EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()); });
  if (!read) return std::unexpected(read.error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 yields 32 bytes (64 hex digits), MD5 16 bytes (32 hex digits).
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

struct XXHFree {
  void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
};

// What identifies one version of a file for the hash cache.
struct FileVersion {
  off_t size = 0;
  int64_t modifiedNanos = 0;
  bool operator==(const FileVersion&) const = default;
};

std::optional<FileVersion> versionOf(const std::string& path) {
  struct stat info{};
  // A failed stat or anything but a regular file gives no version, so that file's hash is neither
  // looked up nor stored.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileVersion{info.st_size, int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

constexpr size_t kCachedHashes = 512;

struct CachedHash {
  FileVersion version;
  std::string hash;
};
std::mutex hashCacheMu;
std::map<std::string, CachedHash> hashCache;

}  // namespace

std::string SHA256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Result<std::string> FileSHA256Hex(const std::string& path) { return evpFileDigest(path, EVP_sha256()); }

Result<bool> FileSHA256Matches(const std::string& path, std::string_view expected) {
  auto digest = FileSHA256Hex(path);
  if (!digest) return std::unexpected(digest.error());
  return EqualFold(*digest, expected);
}

Result<std::string> FileMD5Hex(const std::string& path) { return evpFileDigest(path, EVP_md5()); }

Result<std::string> FileXXH64Hex(const std::string& path) {
  std::unique_ptr<XXH64_state_t, XXHFree> state(XXH64_createState());
  if (!state) return Fail("xxhash: cannot be set up");
  // Seeded with 0; the 8-byte result becomes 16 hex digits.
  XXH64_reset(state.get(), 0);
  auto read = readChunks(path, [&](std::string_view chunk) { XXH64_update(state.get(), chunk.data(), chunk.size()); });
  if (!read) return std::unexpected(read.error());
  XXH64_canonical_t canonical;  // big-endian bytes: hex of them keeps the leading zeros
  XXH64_canonicalFromHash(&canonical, XXH64_digest(state.get()));
  return HexEncode(std::string_view(reinterpret_cast<const char*>(canonical.digest), sizeof(canonical.digest)));
}

Result<std::string> CachedFileXXH64Hex(const std::string& path) {
  // Taken before reading: a file written while it is read gets a new
  // modification time, so its next lookup reads it again.
  const std::optional<FileVersion> version = versionOf(path);
  if (version) {
    std::lock_guard lock(hashCacheMu);
    auto it = hashCache.find(path);
    if (it != hashCache.end() && it->second.version == *version) return it->second.hash;
  }
  auto hash = FileXXH64Hex(path);
  // Failed hashes are never cached.
  if (hash && version) {
    std::lock_guard lock(hashCacheMu);
    // When the cache is full and the path is new, the entry whose path sorts first in the map is
    // dropped; rehashing a cached path replaces its entry without evicting another.
    if (hashCache.size() >= kCachedHashes && !hashCache.contains(path)) hashCache.erase(hashCache.begin());
    hashCache[path] = CachedHash{*version, *hash};
  }
  return hash;
}

}  // namespace base
