/*
 * Rebuilds the jobs a start would load, by replaying a job file's journal over the file's JSON
 * object, one line at a time.
 */
#include "support/stored_jobs.h"

#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

std::string readIfThere(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

nlohmann::json StoredJobs(const std::filesystem::path& dataDir, const std::string& name) {
  // A parse that does not throw turns an empty or missing file into a discarded value. Anything
  // that is not an object becomes null.
  nlohmann::json jobs = nlohmann::json::parse(readIfThere(dataDir / (name + ".json")), nullptr, false);
  if (!jobs.is_object()) jobs = nullptr;
  const std::string journal = readIfThere(dataDir / (name + ".journal"));
  // Only lines that end in a newline are read, so a last line cut short is dropped. Lines that do
  // not parse, or are not objects, are skipped.
  for (size_t start = 0, end = 0; (end = journal.find('\n', start)) != std::string::npos; start = end + 1) {
    const nlohmann::json line = nlohmann::json::parse(journal.substr(start, end - start), nullptr, false);
    if (!line.is_object()) continue;
    // Any journal line that reads turns the result into an object, even when the file held
    // nothing.
    if (jobs.is_null()) jobs = nlohmann::json::object();
    for (const auto& [proofId, job] : line.items()) {
      if (job.is_null()) {
        jobs.erase(proofId);
      } else {
        jobs[proofId] = job;
      }
    }
  }
  return jobs;
}

}  // namespace testsupport
