/*
 * Builds the newline-delimited JSON progress lines and serves them. The owner writes each line to
 * its own reply and broadcasts it through the hub. A joiner relays its queue into its reply until
 * a terminal line, the queue's close or its departure. It also sets the stream's headers and holds
 * the free-space gate that installations pass first.
 */
#include "tools/progress_stream.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "api/api.h"
#include "api/json.h"
#include "app/app.h"

namespace tools {

namespace {

// How often a joined caller that receives nothing checks that its client is
// still there.
constexpr auto kGonePollInterval = std::chrono::milliseconds(250);

}  // namespace

ProgressLine::ProgressLine(std::string_view status) { Str("status", status); }

ProgressLine& ProgressLine::Str(std::string_view key, std::string_view value) {
  // The separator goes only between members: Str("progress") after the constructor gives
  // {"status": "x", "progress": 5}, with no leading comma.
  if (!members_.empty()) members_ += ", ";
  // Keys go through the JSON encoder as well, so a quote in a key comes out escaped.
  members_ += api::EncodeJSON(api::Json(std::string(key)));
  members_ += ": ";
  members_ += api::EncodeJSON(api::Json(std::string(value)));
  return *this;
}

ProgressLine& ProgressLine::Int(std::string_view key, int64_t value) {
  if (!members_.empty()) members_ += ", ";
  members_ += api::EncodeJSON(api::Json(std::string(key)));
  members_ += ": ";
  members_ += std::to_string(value);
  return *this;
}

ProgressLine& ProgressLine::Null(std::string_view key) {
  if (!members_.empty()) members_ += ", ";
  members_ += api::EncodeJSON(api::Json(std::string(key)));
  members_ += ": null";
  return *this;
}

std::string ProgressLine::Text() const { return "{" + members_ + "}\n"; }

bool IsTerminalLine(std::string_view line) {
  // The match is case sensitive and may fall anywhere in the line, in a key or a value: {"status":
  // "error"} matches, while "ERROR" does not.
  return line.find("\"success\"") != std::string_view::npos || line.find("\"error\"") != std::string_view::npos;
}

void SetProgressStreamHeaders(net::ResponseWriter& w, bool nosniff) {
  w.Header().Set("Content-Type", "application/x-ndjson");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  if (nosniff) w.Header().Set("X-Content-Type-Options", "nosniff");
}

bool EnsureFreeSpace(net::ResponseWriter& w, const net::Request& r, const std::string& folder, int64_t defaultMiB) {
  constexpr uint64_t kMiB = 1024 * 1024;
  const std::string text = r.query("minFree");
  int64_t minFree = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, minFree);
  // from_chars must consume the whole text. "512MB" stops short of the end, and "0" or "-5" fall
  // below 1, so each falls back to defaultMiB.
  if (text.empty() || ec != std::errc() || ptr != end || minFree < 1) minFree = defaultMiB;
  auto usage = app::GetDiskUsage(folder);
  // An unreadable volume (no usage) passes. Otherwise minFree=300 needs 300 × 1048576 = 314572800
  // free bytes.
  if (!usage || usage->free >= static_cast<uint64_t>(minFree) * kMiB) return true;
  api::Error(w, 507, fmt::format("not enough disk space (min {}MB required)", minFree));
  return false;
}

bool RelayQueue(net::ResponseWriter& w, const net::Request& r, ProgressQueue& queue, std::string_view lineEnd) {
  std::string line;
  while (!r.clientGone()) {
    // A take that times out after 250 ms brings the loop back to the clientGone check, so a
    // departed caller is noticed within about that interval.
    const auto taken = queue.Next(line, kGonePollInterval);
    if (taken == ProgressQueue::Take::Closed) return false;
    if (taken == ProgressQueue::Take::TimedOut) continue;
    // Lines from Text already end in "\n", so the default adds nothing. The terminal check below
    // sees the line with its ending added.
    if (!lineEnd.empty()) line += lineEnd;
    if (!w.Write(line)) return false;
    w.Flush();
    if (IsTerminalLine(line)) return true;
  }
  return false;
}

void RelayJoined(net::ResponseWriter& w, const net::Request& r, ProgressHub& hub,
                 const std::shared_ptr<ProgressQueue>& queue, const std::string& joinLine) {
  w.Write(joinLine);
  w.Flush();
  // Its result is ignored. However the relay ends, the queue then leaves the hub, so no further
  // lines are offered to it.
  RelayQueue(w, r, *queue);
  hub.RemoveSubscriber(queue);
}

void ProgressReporter::ToOwner(const std::string& line) {
  w_.Write(line);
  w_.Flush();
}

void ProgressReporter::ToAll(const std::string& line) {
  // The owner's reply is written before the broadcast and flushed last. Write results are ignored,
  // so an owner that has gone does not stop the job.
  w_.Write(line);
  hub_.Broadcast(line);
  w_.Flush();
}

void ProgressReporter::Progress(int percent, const std::string& line) {
  // The percentage is stored before the line goes out, so a caller joining just after starts from
  // at least this value.
  hub_.SetPercent(percent);
  ToAll(line);
}

}  // namespace tools
