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
// A journal may keep room in reserve: that many bytes allocated on the disk
// beyond its end (fallocate with FALLOC_FL_KEEP_SIZE, which leaves its size
// as it is), renewed after every append and every drop of folded lines.
// Lines that may use the reserve still find room once the disk is full;
// lines that must keep it are appended only when room of their own can be
// allocated beyond all the journal holds, so that the reserve is whole
// after them, and refused ("No space left on device") otherwise.
// Work whose lines must not take the reserve either, but come one by one
// over a long time (an upload retry), holds room of its own beyond the
// reserve before its first line and releases it when it ends: that room is
// kept with the reserve, through every append and drop of folded lines, so
// that its lines find it on a disk that filled meanwhile and leave the
// reserve whole.
// On a file system that cannot allocate ahead, no reserve is kept and every
// line is appended as room allows.
//
// Not synchronised: the job file that owns it serialises every call.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace jobs {

// Whether an append may take the journal's reserve.
enum class JournalRoom {
  mayUseReserve,  // the ends and later changes of jobs already announced
  keepReserve,    // what starts a new recording: refused unless the reserve stays whole after it
};

class JobJournal {
 public:
  explicit JobJournal(uint64_t reserveBytes = 0) : reserveBytes_(reserveBytes) {}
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
  // returning, then renews the reserve; on failure the journal is left as it
  // was. With JournalRoom::keepReserve room of the text's size is allocated
  // first beyond all the file keeps (its reserve and the room held), and
  // when it cannot be nothing is written. Does nothing before open.
  base::Status append(std::string_view lines, JournalRoom room = JournalRoom::mayUseReserve);

  // Allocates room for that many bytes beyond all the file keeps, where the
  // next append that must keep the reserve takes its room: whether lines of
  // that size could be appended so now. Fails ("No space left on device")
  // when the disk cannot give it.
  base::Status makeRoom(uint64_t bytes);
  // makeRoom, and the room is kept from now on beside the reserve, for lines
  // that may then be appended without keeping the reserve, until
  // releaseRoom gives it back. Nothing is held on failure.
  base::Status holdRoom(uint64_t bytes);
  void releaseRoom(uint64_t bytes);

  // The bytes held now.
  uint64_t size() const { return size_; }

  // Drops the first bytes, whose changes the job file now holds: with
  // nothing after them a journal that keeps no room is emptied; otherwise
  // the lines after them (none, perhaps) replace it, written beside it with
  // the room kept beyond them (the reserve and the room held), flushed and
  // renamed over it. A failure (no room for that) is logged, keeps every
  // line and the room the journal had, and returns false.
  bool dropFolded(uint64_t folded);

 private:
  // Opens the file at path_ for appending, creating it (and making its
  // name durable) when missing, and renews the reserve.
  base::Status openForAppend();

  // Allocates the file's room from its end up to the offset; a file system
  // that cannot allocate ahead counts as success (and keeps no reserve).
  base::Status allocateUpTo(uint64_t end);
  // The bytes the file holds on the disk, its lines and its reserve.
  uint64_t allocatedBytes() const;
  // The room kept beyond the journal's end: the reserve and the room held.
  uint64_t keptBytes() const { return reserveBytes_ + heldBytes_; }
  // Allocates the room kept after the journal's end again; a failure (a
  // full disk) is logged once, until that room is whole again.
  void renewReserve();

  const uint64_t reserveBytes_;
  uint64_t heldBytes_ = 0;  // room held (holdRoom) beside the reserve
  std::string path_;
  std::string fileName_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool reserveShort_ = false;           // the last renewal failed
  bool allocationUnsupported_ = false;  // the file system cannot allocate ahead
};

}  // namespace jobs
