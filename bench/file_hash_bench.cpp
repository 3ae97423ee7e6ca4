// The proof-video hash against the reference tool: CalculateFileXXHash and
// `xxhsum -H64` on the same 1 GB file, read from the page cache, timed side
// by side in each iteration.
//
// Counters:
//   ours_MBps     throughput of CalculateFileXXHash
//   xxhsum_MBps   throughput of xxhsum (its process start included)
//   ratio         ours / xxhsum; the aim is 0.9 or more
//
// KIVANDOR_BENCH_HASH_BYTES changes the file size.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/process.h"
#include "uploader/uploader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t fileBytes() {
  const char* value = std::getenv("KIVANDOR_BENCH_HASH_BYTES");
  return value != nullptr && *value != '\0' ? std::atoll(value) : int64_t{1} << 30;
}

// A file of random bytes, made once per run and removed at exit.
class BenchFile {
 public:
  BenchFile() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
            ("kivandor-hash-bench-" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(path_, std::ios::binary);
    std::mt19937_64 generator(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (int64_t written = 0; written < fileBytes(); written += static_cast<int64_t>(block.size() * 8)) {
      for (auto& word : block) word = generator();
      const auto n = std::min<int64_t>(static_cast<int64_t>(block.size() * 8), fileBytes() - written);
      out.write(reinterpret_cast<const char*>(block.data()), n);
    }
  }
  ~BenchFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_FileHashAgainstXxhsum(benchmark::State& state) {
  static const BenchFile file;
  const std::string path = file.path().string();
  auto warm = uploader::CalculateFileXXHash(path);  // into the page cache
  if (!warm) return state.SkipWithError(warm.error().message().c_str());

  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto hash = uploader::CalculateFileXXHash(path);
    const auto middle = Clock::now();
    auto reference = platform::Run({"xxhsum", "-H64", path}, std::chrono::minutes(5));
    const auto end = Clock::now();
    if (!reference || !reference->status.ok()) return state.SkipWithError("xxhsum (Debian package xxhash) is needed");
    if (!hash || reference->out.substr(0, 16) != *hash) return state.SkipWithError("the hashes differ");
    ours += seconds(middle - start);
    theirs += seconds(end - middle);
    state.SetIterationTime(seconds(middle - start));
  }
  const double megabytes = static_cast<double>(fileBytes()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["ours_MBps"] = megabytes / ours;
  state.counters["xxhsum_MBps"] = megabytes / theirs;
  state.counters["ratio"] = theirs / ours;
  state.SetBytesProcessed(fileBytes() * state.iterations());
}
BENCHMARK(BM_FileHashAgainstXxhsum)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
