#pragma once

// The two job files ("jobs.json", "transcode_jobs.json"): one JSON object of
// proof id to record, keys in ascending order, two spaces per level, no
// final line feed. A file is never edited in place: the new text goes to the
// name with ".tmp" appended, is flushed to the disk and then renamed over the
// old file (whose folder is then flushed too), so that a crash at any moment
// leaves either the old or the new file whole.
//
// A change is made durable first in the file's journal ("jobs.journal",
// job_journal.h): one line per changed record, appended and flushed to the
// disk before the change is sent, at a cost that does not grow with the
// number of jobs held. The journal is folded into the file (the whole file
// written, then the lines it holds dropped) once it holds
// JobTimings::journalFoldBytes, or once its oldest line is JobTimings::
// journalFoldAge old, and at the end of the process; either way only once it
// holds at least as many bytes as the file, since a fold writes the whole
// file: a change costs about its line, twice at most, however many jobs the
// file holds. A fold that fails (the file cannot be written, or the journal
// that replaces the folded one cannot have its reserve on a full disk) waits
// for the journal's age again: no commit asks for it meanwhile. At start the
// journal is laid over the file and, when it held anything, the file is
// written at once.
//
// A journal may keep room in reserve (job_journal.h). Records entered with
// markEntered (the jobs of new recordings) are journaled only by a commit
// with JournalRoom::keepReserve, which needs room of their own beyond the
// reserve; every other commit may fill the reserve, so that a full disk
// refuses new recordings while the changes of the jobs already running
// still find room.
//
// The text of each record in the file is kept between writes and made again
// only for the records that changed since the last write, so that a write
// costs the changed records and a copy of the rest, however many jobs the
// file holds; the texts of a file read at start are made as it is read,
// before the registry is shared. The registry tells the file which records
// changed (markChanged) while it holds its write lock. Writes are made one
// at a time; a write asked for while one is under way is made once that one
// ends, together with every other asked for meanwhile.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "app/log.h"
#include "app/task.h"
#include "base/error.h"
#include "jobs/job_journal.h"
#include "jobs/jobs.h"

namespace jobs {

// The names one job file uses for its files and in its log lines.
struct JobFileNames {
  std::string_view records;    // "jobs", "transcode jobs"
  std::string_view file;       // "jobs.json"
  std::string_view temporary;  // "jobs.tmp"
  std::string_view journal;    // "jobs.journal"
};

const app::Logger& log();

// The text one record has in the file, its key included ("  \"p1\": {...}"
// laid out one level deep); nothing, with "[job] Failed to marshal ..."
// logged, when the record cannot be encoded.
std::optional<std::string> encodeJobFileEntry(const std::string& proofId, base::Result<std::string> compact,
                                              const JobFileNames& names);

// Appends the journal line of one record ({"<proof id>":<record>} and a line
// feed); nothing, with "[job] Failed to marshal ..." logged, when the record
// cannot be encoded.
void appendJournalLine(std::string& lines, const std::string& proofId, base::Result<std::string> compact,
                       const JobFileNames& names);
// The line of a record taken out of the registry.
void appendRemovalLine(std::string& lines, const std::string& proofId);

// Replaces the file at path with the object of the entries' texts, in key
// order (see above), written from the texts as they are; false, with the
// failure logged and the old file left in place, when it could not be.
// Does nothing while path is empty (the registries have not been loaded).
bool writeJobFile(const std::string& path, const std::map<std::string, std::string>& entries,
                  const JobFileNames& names);

// The file's text; nothing when it is missing (silently) or unreadable
// (logged "[job] Failed to read <file name>", and *unreadable set when
// given).
std::optional<std::string> readJobFile(const std::string& path, std::string_view fileName,
                                       bool* unreadable = nullptr);

// Moves a file that could not be read whole to "<name>.broken-<YYYYMMDD-HHMMSS>"
// beside it, so that the next save does not replace what it still holds, and
// logs an error naming that file.
void keepJobFileAside(const std::string& path, std::string_view fileName);

void logParseFailure(const base::Error& error, std::string_view fileName);

// The error of changes that could not be journaled: "<journal name>
// could not be written: <reason>" (the reason without the data folder's
// path, since it reaches clients), recognised by IsNotStored (event_jobs.h).
base::Error notStored(const base::Error& cause, std::string_view journalName);

// When a file is written: one write at a time, made by whoever asks first
// while none runs (or, for a write asked for without waiting, by a task of
// its own), and covering every change asked for before it began.
class SaveSchedule {
 public:
  explicit SaveSchedule(std::function<void()> write) : write_(std::move(write)) {}

  // Asks for a write and returns once one that began after the call has
  // ended.
  void now();
  // Asks for a write and returns at once.
  void soon();
  // Returns once every write asked for before the call has ended; writes
  // nothing when none is due.
  void flush();

 private:
  void waitFor(std::unique_lock<std::mutex>& lock, uint64_t request);
  // Writes while requests are due; the caller has set writing_.
  void writeWhileDue(std::unique_lock<std::mutex>& lock, uint64_t until);
  // The same in a task of its own (writing_ set by the caller).
  void writeInTask();

  std::function<void()> write_;
  std::mutex mu_;
  std::condition_variable done_;
  uint64_t requested_ = 0;  // requests so far
  uint64_t written_ = 0;    // requests that a finished write covered
  bool writing_ = false;
};

// Records changed since a given moment (their last text, their last journal
// line), as the registry reports them.
class ChangeMarks {
 public:
  void changed(const std::string& proofId) {
    std::lock_guard lock(mu_);
    ids_.insert(proofId);
  }
  struct Taken {
    std::set<std::string> ids;
    bool stale(const std::string& proofId) const { return ids.contains(proofId); }
  };
  Taken take() {
    std::lock_guard lock(mu_);
    Taken taken{std::move(ids_)};
    ids_.clear();
    return taken;
  }
  // Marks taken for a write that did not happen are given back.
  void putBack(Taken taken) {
    std::lock_guard lock(mu_);
    ids_.merge(taken.ids);
  }

 private:
  std::mutex mu_;  // a leaf: taken under the registry's lock
  std::set<std::string> ids_;
};

// Records changed since their last journal line, as the registry reports
// them; among them the records of new recordings (entered), which reach
// neither the journal nor the file before an append that keeps the
// journal's reserve has taken their lines.
class JournalMarks {
 public:
  void changed(const std::string& proofId) {
    std::lock_guard lock(mu_);
    ids_.insert(proofId);
  }
  void entered(const std::string& proofId) {
    std::lock_guard lock(mu_);
    ids_.insert(proofId);
    entered_.insert(proofId);
  }
  struct Taken {
    std::set<std::string> ids;
    std::set<std::string> entered;  // of them
  };
  // Every mark, or (withEntered false) all but those of entered records.
  // Entered records stay entered until journaled is told.
  Taken take(bool withEntered) {
    std::lock_guard lock(mu_);
    Taken taken;
    if (withEntered) {
      taken.ids.swap(ids_);
      taken.entered = entered_;
      return taken;
    }
    for (auto it = ids_.begin(); it != ids_.end();) {
      auto next = std::next(it);
      if (!entered_.contains(*it)) taken.ids.insert(ids_.extract(it));
      it = next;
    }
    return taken;
  }
  // The lines of the taken marks are in the journal.
  void journaled(const Taken& taken) {
    std::lock_guard lock(mu_);
    for (const std::string& proofId : taken.entered) entered_.erase(proofId);
  }
  // Marks taken for lines that were not written are given back.
  void putBack(Taken taken) {
    std::lock_guard lock(mu_);
    ids_.merge(taken.ids);
  }
  // The records entered and not yet journaled.
  std::set<std::string> enteredNow() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // Drops the marks of an entered record whose line was never written;
  // false when it was (or the record was not entered).
  bool forgetEntered(const std::string& proofId) {
    std::lock_guard lock(mu_);
    if (entered_.erase(proofId) == 0) return false;
    ids_.erase(proofId);
    return true;
  }
  void clear() {
    std::lock_guard lock(mu_);
    ids_.clear();
    entered_.clear();
  }

 private:
  std::mutex mu_;  // a leaf: taken under the registry's lock
  std::set<std::string> ids_;
  std::set<std::string> entered_;
};

// One job file of a registry of shared records, with its journal, the
// mutex that serialises its writes and the texts of the records as last
// written. Lock order: the save mutex, the journal's mutex, the registry's
// lock.
template <class Record>
class JobFile {
 public:
  using Registry = std::map<std::string, std::shared_ptr<Record>>;

  // journalReserve: the bytes the journal keeps in reserve for the changes
  // that may use it (job_journal.h); 0 for none.
  JobFile(JobFileNames names, std::shared_mutex& registryMu, const Registry& registry, uint64_t journalReserve = 0)
      : names_(names), registryMu_(registryMu), registry_(registry), journal_(journalReserve), schedule_([this] {
          write();
        }) {}

  // The registry calls this while it holds its write lock: the record
  // changed, was entered or was taken out.
  void markChanged(const std::string& proofId) {
    stale_.changed(proofId);
    unjournaled_.changed(proofId);
  }
  // The same for the record of a new recording, entered: it reaches the
  // journal only by a commit that keeps the journal's reserve, whatever
  // else commits meanwhile, and the file only after that.
  void markEntered(const std::string& proofId) {
    stale_.changed(proofId);
    unjournaled_.entered(proofId);
  }
  // A record entered (markEntered) and taken out again before its line was
  // written leaves no line; true then. False when its line was written, and
  // its removal must be journaled (markChanged).
  bool forgetEntered(const std::string& proofId) { return unjournaled_.forgetEntered(proofId); }

  // Makes every change marked so far durable in the journal before
  // returning; the file is written later, when the journal is due to be
  // folded into it. JournalRoom::mayUseReserve leaves out entered records
  // and may fill the journal's reserve; JournalRoom::keepReserve writes
  // them too, but only when the reserve can be renewed after them. When the
  // journal cannot be written (a full disk) the error says why and the
  // changes keep their marks, so that the next commit writes them.
  base::Status commit(JournalRoom room = JournalRoom::mayUseReserve) {
    std::lock_guard journaling(journalMu_);
    base::Status journaled = journalChanges(room);
    foldWhenDue(journaled.has_value());
    return journaled;
  }
  // Journals the changes and writes the whole file before returning (or
  // waits for a write that includes every change made before the call):
  // the journal folded now, as at the end of the process.
  void save() {
    {
      std::lock_guard journaling(journalMu_);
      (void)journalChanges(JournalRoom::mayUseReserve);
    }
    schedule_.now();
  }
  // Returns once the file holds every change whose write was asked for so
  // far.
  void flush() { schedule_.flush(); }

  // Room in the journal beyond what it keeps (JobJournal::makeRoom,
  // holdRoom); the failure is that of commit.
  base::Status makeJournalRoom(uint64_t bytes) {
    std::lock_guard journaling(journalMu_);
    return storedOr(journal_.makeRoom(bytes));
  }
  base::Status holdJournalRoom(uint64_t bytes) {
    std::lock_guard journaling(journalMu_);
    return storedOr(journal_.holdRoom(bytes));
  }
  void releaseJournalRoom(uint64_t bytes) {
    std::lock_guard journaling(journalMu_);
    journal_.releaseRoom(bytes);
  }

  // Makes path the file that later saves write, reads the records in it
  // and lays its journal over them. A file that cannot be read or parsed,
  // or holds records that do not decode, is kept aside under a dated name
  // beside it (logged, see keepJobFileAside) and what could be read is
  // used, and likewise for the journal's lines; entries that are null are
  // dropped. fixUp runs on each record before its text is made; install
  // then enters the records into the registry (under the registry's own
  // lock) while no write of the file can run: nothing when neither the file
  // nor the journal held any. A journal that held lines is written into the
  // file at once.
  void load(const std::string& path, const std::function<void(Record&)>& fixUp,
            const std::function<void(std::optional<Registry>)>& install) {
    std::lock_guard saving(saveMu_);
    std::lock_guard journaling(journalMu_);
    path_ = path;
    std::optional<Registry> records = readRecords(path);
    const bool journaled = replayJournal((std::filesystem::path(path).parent_path() / names_.journal).string(), records);
    if (records && fixUp) {
      for (auto& [proofId, record] : *records) fixUp(*record);
    }
    makeTexts(records ? *records : Registry{});
    // Marks of the registry being replaced mean nothing any more.
    (void)stale_.take();
    unjournaled_.clear();
    install(std::move(records));
    if (journaled && writeJobFile(path_, texts_, names_)) journal_.dropFolded(journal_.size());
    fileBytes_ = bytesOf(texts_);
  }

 private:
  // The records of the file at path; nothing when it is missing or holds
  // nothing that could be read.
  std::optional<Registry> readRecords(const std::string& path) {
    bool unreadable = false;
    auto text = readJobFile(path, names_.file, &unreadable);
    if (!text) {
      if (unreadable) keepJobFileAside(path, names_.file);
      return std::nullopt;
    }
    auto parsed = api::ParseJSON(*text);
    if (!parsed || !parsed->is_object()) {
      logParseFailure(parsed ? base::Error("not an object of records") : parsed.error(), names_.file);
      keepJobFileAside(path, names_.file);
      return std::nullopt;
    }
    Registry records;
    if (!enterEntries(*parsed, records, names_.file)) keepJobFileAside(path, names_.file);
    return records;
  }

  // Enters the object's entries into records (a null entry takes the
  // record out); false when one did not decode.
  static bool enterEntries(const api::Json& object, Registry& records, std::string_view fileName) {
    bool whole = true;
    for (const auto& [proofId, entry] : object.items()) {
      if (entry.is_null()) {
        records.erase(proofId);
        continue;
      }
      Record record;
      if (auto decoded = api::FromJSON(entry, record, false); !decoded) {
        logParseFailure(decoded.error(), fileName);
        whole = false;
        continue;
      }
      records.insert_or_assign(proofId, std::make_shared<Record>(std::move(record)));
    }
    return whole;
  }

  // Opens the journal at path and lays its lines over records, in order
  // (records is made when the file gave none); a journal that could not be
  // read whole is kept aside and a new one begun. True when it held lines.
  bool replayJournal(const std::string& path, std::optional<Registry>& records) {
    JobJournal::Content content = journal_.open(path, names_.journal);
    bool whole = !content.unreadable;
    if (content.cutShort) {
      log().Warn().Str("file", path).Msgf("[job] Dropped the last line of {}, cut short by a crash", names_.journal);
    }
    if (!content.lines.empty() && !records) records.emplace();
    for (const std::string& line : content.lines) {
      auto parsed = api::ParseJSON(line);
      if (!parsed || !parsed->is_object()) {
        logParseFailure(parsed ? base::Error("not an object of records") : parsed.error(), names_.journal);
        whole = false;
        continue;
      }
      whole = enterEntries(*parsed, *records, names_.journal) && whole;
    }
    if (!whole) {
      journal_.close();
      keepJobFileAside(path, names_.journal);
      (void)journal_.open(path, names_.journal);
    }
    return !content.lines.empty();
  }

  // The texts of a registry that nobody shares yet; a record that cannot
  // be encoded has none, so that the next write tries again (and fails).
  void makeTexts(const Registry& records) {
    texts_.clear();
    for (const auto& [proofId, record] : records) {
      if (auto entry = encodeJobFileEntry(proofId, api::TryEncodeJSON(*record), names_)) {
        texts_.emplace_hint(texts_.end(), proofId, std::move(*entry));
      }
    }
  }

  // Appends one line per record marked since the last call to the journal
  // (entered records only when room keeps the reserve) and flushes it; the
  // caller holds the journal's mutex. The records are encoded under it, so
  // that the last line of a record in the journal is its latest state. On
  // failure the marks are given back.
  base::Status journalChanges(JournalRoom room) {
    JournalMarks::Taken changed = unjournaled_.take(room == JournalRoom::keepReserve);
    if (changed.ids.empty()) return base::Ok();
    std::string lines;
    {
      std::shared_lock lock(registryMu_);
      for (const std::string& proofId : changed.ids) {
        auto it = registry_.find(proofId);
        if (it == registry_.end()) {
          appendRemovalLine(lines, proofId);
        } else {
          appendJournalLine(lines, proofId, api::TryEncodeJSON(*it->second), names_);
        }
      }
    }
    base::Status appended = journal_.append(lines, room);
    if (!appended) {
      log().Error().Err(appended.error()).Msgf("[job] Failed to write {}", names_.journal);
      unjournaled_.putBack(std::move(changed));
      return storedOr(appended);
    }
    unjournaled_.journaled(changed);
    return base::Ok();
  }

  // The journal's failure as the error of changes that could not be stored.
  base::Status storedOr(const base::Status& journaled) const {
    if (journaled) return base::Ok();
    return std::unexpected(notStored(journaled.error(), names_.journal));
  }

  // Asks for the fold when the journal has grown past its size, and arms
  // the timer of its age otherwise, both only once the journal holds as
  // many bytes as the file; the caller holds the journal's mutex. After a
  // failed fold (or append) only the timer is armed, and until that timer
  // has asked for the fold again no commit does, so that a full disk is not
  // hammered with writes of the whole file.
  void foldWhenDue(bool mayFoldNow) {
    const uint64_t held = journal_.size();
    if (held == 0 || foldRequested_) return;
    mayFoldNow = mayFoldNow && !foldFailed_;
    if (mayFoldNow && held < fileBytes_) return;
    if (mayFoldNow && held >= CurrentJobTimings().journalFoldBytes) {
      requestFoldLocked();
      return;
    }
    if (foldTimer_.active()) return;
    foldTimer_ = app::After(CurrentJobTimings().journalFoldAge, [this] {
      std::lock_guard journaling(journalMu_);
      if (!foldRequested_ && journal_.size() > 0) requestFoldLocked();
    });
  }

  void requestFoldLocked() {
    foldRequested_ = true;
    foldTimer_.Stop();
    schedule_.soon();
  }

  // Brings the texts up to date under the registry's read lock and writes
  // them with no lock of the registry held (the save mutex keeps them);
  // then the journal's lines that were there before the texts were made
  // leave it.
  void write() {
    std::lock_guard saving(saveMu_);
    uint64_t folded = 0;
    {
      std::lock_guard journaling(journalMu_);
      folded = journal_.size();
      foldRequested_ = false;
      foldTimer_.Stop();
    }
    bool written = false;
    {
      std::shared_lock lock(registryMu_);
      ChangeMarks::Taken stale = stale_.take();
      written = refreshTexts(stale, unjournaled_.enteredNow());
      if (!written) stale_.putBack(std::move(stale));
    }
    written = written && writeJobFile(path_, texts_, names_);
    const uint64_t fileBytes = written ? bytesOf(texts_) : 0;
    std::lock_guard journaling(journalMu_);
    if (written) fileBytes_ = fileBytes;
    foldFailed_ = !(written && journal_.dropFolded(folded));
    foldWhenDue(!foldFailed_);
  }

  // About the size of the file the texts make.
  static uint64_t bytesOf(const std::map<std::string, std::string>& texts) {
    uint64_t bytes = 0;
    for (const auto& [proofId, text] : texts) bytes += text.size() + 2;
    return bytes;
  }

  // Walks the registry and the texts side by side (both are in proof id
  // order): texts of records no longer there go, records without a text or
  // marked as changed are encoded. Entered records whose lines are not in
  // the journal yet are left as they were, marked for the next write. False
  // when a record could not be encoded.
  bool refreshTexts(const ChangeMarks::Taken& stale, const std::set<std::string>& entered) {
    auto text = texts_.begin();
    for (const auto& [proofId, record] : registry_) {
      while (text != texts_.end() && text->first < proofId) text = texts_.erase(text);
      const bool known = text != texts_.end() && text->first == proofId;
      if (entered.contains(proofId)) {
        stale_.changed(proofId);
        if (known) ++text;
        continue;
      }
      if (known && !stale.stale(proofId)) {
        ++text;
        continue;
      }
      auto entry = encodeJobFileEntry(proofId, api::TryEncodeJSON(*record), names_);
      if (!entry) return false;
      if (known) {
        text->second = std::move(*entry);
      } else {
        text = texts_.emplace_hint(text, proofId, std::move(*entry));
      }
      ++text;
    }
    texts_.erase(text, texts_.end());
    return true;
  }

  const JobFileNames names_;
  std::shared_mutex& registryMu_;
  const Registry& registry_;
  ChangeMarks stale_;         // texts to make again
  JournalMarks unjournaled_;  // records changed since their last journal line
  std::mutex saveMu_;
  std::string path_;                           // under saveMu_
  std::map<std::string, std::string> texts_;  // under saveMu_
  std::mutex journalMu_;
  JobJournal journal_;          // under journalMu_
  bool foldRequested_ = false;  // under journalMu_
  bool foldFailed_ = false;     // under journalMu_: the last fold failed, its timer asks for the next
  app::Timer foldTimer_;        // under journalMu_: the journal's age
  uint64_t fileBytes_ = 0;      // under journalMu_: the file as last written
  SaveSchedule schedule_;
};

}  // namespace jobs
