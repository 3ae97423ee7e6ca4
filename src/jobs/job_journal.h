#pragma once

// The journal beside a job file ("jobs.journal" beside "jobs.json"): the
// records changed since the file was last written, one compact JSON line
// per changed record, {"<proof id>": <record>} or {"<proof id>": null} for
// one taken out. A change is appended and flushed to the disk before it is
// sent to clients, which costs one short write whatever the number of jobs;
// the whole file is written later by a task, and the lines it then holds
// are dropped from the journal. At start the lines are laid over the file,
// the last line of a record winning.
//
// What a crash leaves: every line flushed before it, and at most one line
// cut short at the end, which is dropped. Lines already in the file when
// the crash came are laid over it again and give the records as they were
// last flushed.
//
// Not synchronised: the job file that owns it serialises every call.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace jobs {

class JobJournal {
 public:
  JobJournal() = default;
  JobJournal(const JobJournal&) = delete;
  JobJournal& operator=(const JobJournal&) = delete;
  ~JobJournal() { close(); }

  // What the journal at a path holds: its whole lines (without their line
  // feeds), and whether a line was cut short at its end.
  struct Content {
    std::vector<std::string> lines;
    bool cutShort = false;
    bool unreadable = false;  // logged as "[job] Failed to read <name>"
  };
  // Makes path the journal that later calls append to and returns what it
  // holds; a line cut short at its end is cut off the file, so that the
  // next line starts on a line of its own. fileName names it in log lines.
  Content open(const std::string& path, std::string_view fileName);
  void close();

  // Appends the text (whole lines) and flushes it to the disk before
  // returning; on failure the journal is left as it was. Does nothing
  // before open.
  base::Status append(std::string_view lines);

  // The bytes held now.
  uint64_t size() const { return size_; }

  // Drops the first bytes, whose changes the job file now holds: with
  // nothing after them the journal is emptied; otherwise the lines after
  // them replace it (written beside it, flushed and renamed over it).
  // A failure is logged and keeps every line.
  void dropFolded(uint64_t folded);

 private:
  // Opens the file at path_ for appending, creating it (and making its
  // name durable) when missing.
  base::Status openForAppend();

  std::string path_;
  std::string fileName_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace jobs
