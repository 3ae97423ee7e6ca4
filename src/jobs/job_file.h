#pragma once

// The two job files ("jobs.json", "transcode_jobs.json"): one JSON object of
// proof id to record, keys in ascending order, two spaces per level, no
// final line feed. A file is never edited in place: the new text goes to the
// name with ".tmp" appended, is flushed to the disk and then renamed over the
// old file, so that a crash at any moment leaves either the old or the new
// file whole.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"
#include "app/log.h"

namespace jobs {

// The names one job file uses in its log lines.
struct JobFileNames {
  std::string_view records;   // "jobs", "transcode jobs"
  std::string_view file;      // "jobs.json"
  std::string_view temporary; // "jobs.tmp"
};

const app::Logger& log();

// The file's JSON object of the registry; call with the registry's lock held.
template <class Record>
api::Json jobFileObject(const std::map<std::string, std::shared_ptr<Record>>& registry) {
  api::Json object = api::Json::object();
  for (const auto& [proofId, record] : registry) object[proofId] = api::ToJSON(*record);
  return object;
}

// Encodes the object in the file's form; logs "[job] Failed to marshal ..."
// and gives nothing when it cannot be encoded.
std::optional<std::string> encodeJobFile(const api::Json& object, const JobFileNames& names);

// Replaces the file at path with the text (see above); a failure is logged
// and leaves the old file in place. Does nothing while path is empty (the
// registries have not been loaded).
void writeJobFile(const std::string& path, const std::string& text, const JobFileNames& names);

// The file's text; nothing when it is missing (silently) or unreadable
// (logged "[job] Failed to read ...").
std::optional<std::string> readJobFile(const std::string& path, const JobFileNames& names);

// Decodes a job file into proof id → record; entries that are null are
// dropped. A text that does not decode is logged ("[job] Failed to parse
// ...") and gives nothing.
template <class Record>
std::optional<std::map<std::string, std::shared_ptr<Record>>> decodeJobFile(std::string_view text,
                                                                           const JobFileNames& names);

void logParseFailure(const base::Error& error, const JobFileNames& names);

template <class Record>
std::optional<std::map<std::string, std::shared_ptr<Record>>> decodeJobFile(std::string_view text,
                                                                           const JobFileNames& names) {
  std::map<std::string, std::optional<Record>> decoded;
  if (auto status = api::DecodeLenient(text, decoded); !status) {
    logParseFailure(status.error(), names);
    return std::nullopt;
  }
  std::map<std::string, std::shared_ptr<Record>> records;
  for (auto& [proofId, record] : decoded) {
    if (record) records.emplace(proofId, std::make_shared<Record>(std::move(*record)));
  }
  return records;
}

}  // namespace jobs
