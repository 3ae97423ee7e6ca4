#pragma once

// The newline-delimited JSON reply of long jobs: one object per line,
// written and flushed as the job runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"
#include "tools/progress_hub.h"

namespace tools {

// One progress line in the form the web interface reads: members in the
// order added, one blank after each colon and comma, texts as JSON strings,
// ended by a line feed: {"status": "downloading", "progress": 5}
class ProgressLine {
 public:
  explicit ProgressLine(std::string_view status);
  // A line without the leading "status", such as an error in the reply
  // envelope's shape: {"code": "ERROR", "message": "...", "data": null}
  static ProgressLine Bare() { return ProgressLine(); }
  ProgressLine& Str(std::string_view key, std::string_view value);
  ProgressLine& Int(std::string_view key, int64_t value);
  ProgressLine& Null(std::string_view key);
  std::string Text() const;
  operator std::string() const { return Text(); }

 private:
  ProgressLine() = default;
  std::string members_;
};

// A line whose status ends the job: it holds "success" or "error" in quotes.
bool IsTerminalLine(std::string_view line);

// Content-Type "application/x-ndjson", Cache-Control "no-cache",
// Connection "keep-alive", and X-Content-Type-Options "nosniff" when asked.
void SetProgressStreamHeaders(net::ResponseWriter& w, bool nosniff);

// The free-space gate of an installation: the "minFree" query parameter in
// megabytes (missing, not a number or below 1: defaultMiB). When the volume
// holding the folder has less free, answers 507 "not enough disk space (min
// <n>MB required)" and gives false; a volume that cannot be read lets the
// installation go on.
bool EnsureFreeSpace(net::ResponseWriter& w, const net::Request& r, const std::string& folder, int64_t defaultMiB);

// Writes each line of the queue, followed by lineEnd, flushing after each,
// until a terminal line, the queue's close or the caller's departure.
// Returns whether a terminal line was written.
bool RelayQueue(net::ResponseWriter& w, const net::Request& r, ProgressQueue& queue, std::string_view lineEnd = "");

// A joined caller's reply: the join line, then every line of its queue until
// a terminal line, the queue's close or the caller's departure; the queue
// then leaves the hub.
void RelayJoined(net::ResponseWriter& w, const net::Request& r, ProgressHub& hub,
                 const std::shared_ptr<ProgressQueue>& queue, const std::string& joinLine);

// The owner's side of a job: lines for the owner alone, lines for everyone
// (own reply first, then the hub, then a flush), and progress lines that
// also store their percentage. Writes to a caller that has gone are dropped;
// the job goes on.
class ProgressReporter {
 public:
  ProgressReporter(net::ResponseWriter& w, ProgressHub& hub) : w_(w), hub_(hub) {}
  void ToOwner(const std::string& line);
  void ToAll(const std::string& line);
  void Progress(int percent, const std::string& line);

 private:
  net::ResponseWriter& w_;
  ProgressHub& hub_;
};

// Ends the hub's job when it goes out of scope, then runs the owner's own
// end work.
class ProgressJobEnd {
 public:
  ProgressJobEnd(ProgressHub& hub, std::function<void()> after = {}) : hub_(hub), after_(std::move(after)) {}
  ~ProgressJobEnd() {
    hub_.EndJob();
    if (after_) after_();
  }
  ProgressJobEnd(const ProgressJobEnd&) = delete;
  ProgressJobEnd& operator=(const ProgressJobEnd&) = delete;

 private:
  ProgressHub& hub_;
  std::function<void()> after_;
};

}  // namespace tools
