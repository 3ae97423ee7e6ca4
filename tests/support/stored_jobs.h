#pragma once

// What a start would read back of a job file of the data folder: the file
// ("jobs.json") with the lines of its journal ("jobs.journal") laid over it
// in order, the last line of a job winning, a null line taking the job out
// and a line cut short at the end dropped. The service folds the journal
// into the file only now and then, so a test that looks for a change on the
// disk reads both.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace testsupport {

// name is the file's name without ".json" ("jobs", "transcode_jobs"). An
// object of proof id to job; null when neither the file nor the journal
// holds anything that reads.
nlohmann::json StoredJobs(const std::filesystem::path& dataDir, const std::string& name = "jobs");

}  // namespace testsupport
