#pragma once

// The two job files ("jobs.json", "transcode_jobs.json"): one JSON object of
// proof id to record, keys in ascending order, two spaces per level, no
// final line feed. A file is never edited in place: the new text goes to the
// name with ".tmp" appended, is flushed to the disk and then renamed over the
// old file, so that a crash at any moment leaves either the old or the new
// file whole.
//
// The text of each record is kept between writes and made again only for
// the records that changed since the last write, so that a write costs the
// changed records and a copy of the rest, however many jobs the file holds.
// The registry tells the file which records changed (markChanged) while it
// holds its write lock. Writes are made one at a time; a write asked for
// while one is under way is made once that one ends, together with every
// other asked for meanwhile.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/json.h"
#include "app/log.h"

namespace jobs {

// The names one job file uses in its log lines.
struct JobFileNames {
  std::string_view records;    // "jobs", "transcode jobs"
  std::string_view file;       // "jobs.json"
  std::string_view temporary;  // "jobs.tmp"
};

const app::Logger& log();

// The text one record has in the file, its key included ("  \"p1\": {...}"
// laid out one level deep); nothing, with "[job] Failed to marshal ..."
// logged, when the record cannot be encoded.
std::optional<std::string> encodeJobFileEntry(const std::string& proofId, base::Result<std::string> compact,
                                              const JobFileNames& names);

// Replaces the file at path with the object of the entries' texts, in key
// order (see above), written from the texts as they are; a failure is
// logged and leaves the old file in place. Does nothing while path is empty
// (the registries have not been loaded).
void writeJobFile(const std::string& path, const std::map<std::string, std::string>& entries,
                  const JobFileNames& names);

// The file's text; nothing when it is missing (silently) or unreadable
// (logged "[job] Failed to read ...", and *unreadable set when given).
std::optional<std::string> readJobFile(const std::string& path, const JobFileNames& names,
                                       bool* unreadable = nullptr);

// Moves a file that could not be read whole to "<name>.broken-<YYYYMMDD-HHMMSS>"
// beside it, so that the next save does not replace what it still holds, and
// logs an error naming that file.
void keepJobFileAside(const std::string& path, const JobFileNames& names);

void logParseFailure(const base::Error& error, const JobFileNames& names);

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

// The records whose text is out of date, as the registry reports them.
class ChangeMarks {
 public:
  void changed(const std::string& proofId) {
    std::lock_guard lock(mu_);
    ids_.insert(proofId);
  }
  void all() {
    std::lock_guard lock(mu_);
    all_ = true;
  }
  struct Taken {
    std::set<std::string> ids;
    bool all = false;
    bool stale(const std::string& proofId) const { return all || ids.contains(proofId); }
  };
  Taken take() {
    std::lock_guard lock(mu_);
    Taken taken{std::move(ids_), all_};
    ids_.clear();
    all_ = false;
    return taken;
  }
  // Marks taken for a write that did not happen are given back.
  void putBack(Taken taken) {
    std::lock_guard lock(mu_);
    ids_.merge(taken.ids);
    all_ = all_ || taken.all;
  }

 private:
  std::mutex mu_;  // a leaf: taken under the registry's lock
  std::set<std::string> ids_;
  bool all_ = false;
};

// One job file of a registry of shared records, with the mutex that
// serialises its writes and the texts of the records as last written.
// Lock order: the save mutex before the registry's lock.
template <class Record>
class JobFile {
 public:
  using Registry = std::map<std::string, std::shared_ptr<Record>>;

  JobFile(JobFileNames names, std::shared_mutex& registryMu, const Registry& registry)
      : names_(names), registryMu_(registryMu), registry_(registry), schedule_([this] { write(); }) {}

  // The registry calls these while it holds its write lock: the record's
  // text (or every text, after the registry was replaced) is out of date.
  void markChanged(const std::string& proofId) { marks_.changed(proofId); }
  void markAllChanged() { marks_.all(); }

  // Writes the registry as it is now, or waits for a write that includes
  // every change made before the call.
  void save() { schedule_.now(); }
  // The same without waiting: a task writes it.
  void saveSoon() { schedule_.soon(); }
  // Returns once the file holds every change saved so far.
  void flush() { schedule_.flush(); }

  // Makes path the file that later saves write, and reads the records in it:
  // nothing when it is missing. A file that cannot be read or parsed, or
  // holds records that do not decode, is kept aside under a dated name
  // beside it (logged, see keepJobFileAside) and what could be read is
  // returned; entries that are null are dropped.
  std::optional<Registry> load(const std::string& path) {
    {
      std::lock_guard saving(saveMu_);
      path_ = path;
    }
    bool unreadable = false;
    auto text = readJobFile(path, names_, &unreadable);
    if (!text) {
      if (unreadable) keepJobFileAside(path, names_);
      return std::nullopt;
    }
    auto parsed = api::ParseJSON(*text);
    if (!parsed || !parsed->is_object()) {
      logParseFailure(parsed ? base::Error("not an object of records") : parsed.error(), names_);
      keepJobFileAside(path, names_);
      return std::nullopt;
    }
    Registry records;
    bool dropped = false;
    for (const auto& [proofId, entry] : parsed->items()) {
      if (entry.is_null()) continue;
      Record record;
      if (auto decoded = api::FromJSON(entry, record, false); !decoded) {
        logParseFailure(decoded.error(), names_);
        dropped = true;
        continue;
      }
      records.emplace(proofId, std::make_shared<Record>(std::move(record)));
    }
    if (dropped) keepJobFileAside(path, names_);
    return records;
  }

 private:
  // Brings the texts up to date under the registry's read lock and writes
  // them with no lock of the registry held (the save mutex keeps them).
  void write() {
    std::lock_guard saving(saveMu_);
    {
      std::shared_lock lock(registryMu_);
      ChangeMarks::Taken stale = marks_.take();
      if (!refreshTexts(stale)) {
        marks_.putBack(std::move(stale));
        return;
      }
    }
    writeJobFile(path_, texts_, names_);
  }

  // Walks the registry and the texts side by side (both are in proof id
  // order): texts of records no longer there go, records without a text or
  // marked as changed are encoded. False when a record could not be encoded.
  bool refreshTexts(const ChangeMarks::Taken& stale) {
    auto text = texts_.begin();
    for (const auto& [proofId, record] : registry_) {
      while (text != texts_.end() && text->first < proofId) text = texts_.erase(text);
      const bool known = text != texts_.end() && text->first == proofId;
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
  ChangeMarks marks_;
  std::mutex saveMu_;
  std::string path_;                           // under saveMu_
  std::map<std::string, std::string> texts_;  // under saveMu_
  SaveSchedule schedule_;
};

}  // namespace jobs
