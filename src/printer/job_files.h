#pragma once

// The files of print jobs. They live in a private folder of ours (0700,
// made once per process under the temporary folder), are made with
// exclusive creation, and the hourly clean-up removes those of its "job_"
// files that are older than 12 hours; nothing outside that folder is ever
// removed. A job's own file is prepared once per job at a time: a second
// caller for the same job waits and then takes the file of the first.

#include <chrono>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "net/destinations.h"

namespace printer {

struct PrintJob;

// The private folder, made on first use.
base::Result<std::string> jobFilesDir();
// Removes the folder with every file in it (at exit).
void removeJobFilesDir();
// Whether the path is a file of that folder (job files only are removed).
bool isJobFile(const std::string& path);
void removeJobFile(const std::string& path);
// A new, empty file of that name in the folder, created exclusively.
base::Result<std::string> createJobFile(const std::string& name);

// A request's "type": letters, digits, dots, dashes and underscores only
// (at most 32), since it becomes part of a file name.
bool isValidType(const std::string& type);

// The job's own file on disk: the local PDF it names, or its download,
// decoded base64 or inline content written as "job_<id><ext>". A failure
// that the job's request caused (its local file is no PDF any more, its
// address is refused or no web address, its base64 does not decode) is the
// caller's (causedByInput of route_errors.h).
base::Result<std::string> prepareJobFile(const std::string& jobID);

// A new job's inline file, taken in as the job is made: base64 that does
// not decode is refused (the caller's: "invalid base64: ..."); content
// beyond kInlineContentKept (base64 and content together) is written to the
// job's file now (its LocalPath) and let go, so that the jobs waiting in the
// queue hold little memory; smaller content waits with its job. Inline text
// that the job's path or address overrides is let go at once.
inline constexpr size_t kInlineContentKept = 64 * 1024;
base::Status takeInlineSource(PrintJob& job);

// GET of the address into the file (blanks sent as %20), limited in time
// (300 s) and size (kMaxDownloadBytes), to the destinations that whoever
// gave the address may reach (PrintJob::URLDestinations).
inline constexpr uint64_t kMaxDownloadBytes = 256ull * 1024 * 1024;
base::Status downloadFile(const std::string& url, const std::string& destination, net::Destinations destinations);
// Standard padded base64, after dropping everything up to the first comma
// (a data-URL head); text that does not decode is the caller's.
base::Status saveBase64(const std::string& text, const std::string& destination);

// A local file a request may name: the path with symbolic links resolved
// must be a regular file, end in ".pdf" (any case), start with "%PDF-" and,
// unless allowHidden, have no part beginning with "." (so that no settings,
// keys or other hidden files are ever printed or served). Gives the
// resolved path.
base::Result<std::string> checkLocalPDF(const std::string& path, bool allowHidden = false);
// An address a request may name: http or https.
base::Status checkDownloadURL(const std::string& url);

// One turn of the clean-up: the "job_" files of the folder (not its
// folders) last changed more than jobFileMaxAge ago are removed.
void sweepOldJobFiles();
// A turn every cleanupInterval, until the stop is requested.
void cleanupOldJobFiles(std::stop_token stop);

}  // namespace printer
