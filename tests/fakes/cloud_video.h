#pragma once

// Proof videos of the cloud stand-in as the transcoder and the video routes
// meet them: a proof seeded with its record (codec, duration, hash, sub
// proofs under "recorded" and "subProofIds") and its video already in the
// object store, so that the download address hands out a link; and object
// downloads that stall after their first bytes, for the slow-link limits.
// Failures and slowness of the API calls themselves (metadata and download
// links, upload links, complete-upload, "recorded") are scripted per path
// on the FakeCloud (Script, SetLatency).
//
// Control routes:
//   POST /_fake/video/proofs            body {"record": {...}, "file": "<local path of the video>"}
//   POST /_fake/video/stall?proofId=P&bytes=N

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace fakes {

class FakeCloud;

class ProofVideoStandIn {
 public:
  explicit ProofVideoStandIn(FakeCloud& cloud);  // registers its control routes
  ~ProofVideoStandIn();                          // ends stalled downloads

  // The record as the API keeps it, and the video's bytes as the stored
  // object "<proofId>.mp4" (none when empty).
  void Seed(const nlohmann::json& record, const std::string& video);
  // GETs of the proof's object send its length and first bytes, then
  // nothing more until Release (or the stand-in ends).
  void StallDownload(const std::string& proofId, size_t bytesFirst);
  // Ends the stalls going on now.
  void Release();
  // Ends them all, now and later: the stand-in is going away.
  void Close();

 private:
  FakeCloud& cloud_;
  std::mutex mu_;
  std::condition_variable released_;
  uint64_t releases_ = 0;
  bool closing_ = false;
};

}  // namespace fakes
