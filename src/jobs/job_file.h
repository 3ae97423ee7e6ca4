#pragma once

// The two job files ("jobs.json", "transcode_jobs.json"): one JSON object of
// proof id to record, keys in ascending order, two spaces per level, no
// final line feed. A file is never edited in place: the new text goes to the
// name with ".tmp" appended, is flushed to the disk and then renamed over the
// old file, so that a crash at any moment leaves either the old or the new
// file whole.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// Encodes the registry in the file's form; logs "[job] Failed to marshal ..."
// and gives nothing when it cannot be encoded.
std::optional<std::string> encodeJobFile(const api::Json& object, const JobFileNames& names);

// Replaces the file at path with the text (see above); a failure is logged
// and leaves the old file in place. Does nothing while path is empty (the
// registries have not been loaded).
void writeJobFile(const std::string& path, const std::string& text, const JobFileNames& names);

// The file's text; nothing when it is missing (silently) or unreadable
// (logged "[job] Failed to read ...", and *unreadable set when given).
std::optional<std::string> readJobFile(const std::string& path, const JobFileNames& names,
                                       bool* unreadable = nullptr);

// Moves a file that could not be read whole to "<name>.broken-<YYYYMMDD-HHMMSS>"
// beside it, so that the next save does not replace what it still holds, and
// logs an error naming that file.
void keepJobFileAside(const std::string& path, const JobFileNames& names);

void logParseFailure(const base::Error& error, const JobFileNames& names);

// One job file of a registry of shared records, with the mutex that
// serialises its writes. Lock order: the save mutex before the registry's.
template <class Record>
class JobFile {
 public:
  using Registry = std::map<std::string, std::shared_ptr<Record>>;

  explicit JobFile(JobFileNames names) : names_(names) {}

  // Encodes the registry under its read lock and writes it with no lock of
  // the registry held.
  void save(std::shared_mutex& registryMu, const Registry& registry) {
    std::lock_guard saving(saveMu_);
    std::optional<std::string> text;
    {
      std::shared_lock lock(registryMu);
      api::Json object = api::Json::object();
      for (const auto& [proofId, record] : registry) object[proofId] = api::ToJSON(*record);
      text = encodeJobFile(object, names_);
    }
    if (text) writeJobFile(path_, *text, names_);
  }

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
  const JobFileNames names_;
  std::mutex saveMu_;
  std::string path_;
};

}  // namespace jobs
