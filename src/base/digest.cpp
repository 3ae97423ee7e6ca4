#include "base/digest.h"

#include "base/crypto.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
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
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Failf("open {}: {}", path, std::strerror(errno));
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    const size_t n = std::fread(buffer.get(), 1, kChunk, file.get());
    if (n > 0) update(std::string_view(buffer.get(), n));
    if (n < kChunk) {
      if (std::ferror(file.get())) return Failf("read {}: {}", path, std::strerror(errno));
      return Ok();
    }
  }
}

std::string toHex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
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
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return toHex(digest, size);
}

struct XXHFree {
  void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
};

}  // namespace

std::string SHA256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Result<std::string> FileSHA256Hex(const std::string& path) { return evpFileDigest(path, EVP_sha256()); }

Result<std::string> FileMD5Hex(const std::string& path) { return evpFileDigest(path, EVP_md5()); }

Result<std::string> FileXXH64Hex(const std::string& path) {
  std::unique_ptr<XXH64_state_t, XXHFree> state(XXH64_createState());
  if (!state) return Fail("xxhash: cannot be set up");
  XXH64_reset(state.get(), 0);
  auto read = readChunks(path, [&](std::string_view chunk) { XXH64_update(state.get(), chunk.data(), chunk.size()); });
  if (!read) return std::unexpected(read.error());
  XXH64_canonical_t canonical;  // big-endian bytes: hex of them keeps the leading zeros
  XXH64_canonicalFromHash(&canonical, XXH64_digest(state.get()));
  return toHex(canonical.digest, sizeof(canonical.digest));
}

}  // namespace base
