#pragma once

// The failures of the printer routes: whose they are, and what a reply says
// of them. A failure that the caller's own input caused (a document that is
// not a PDF, a picture that cannot be read, a template that does not parse,
// an address that is no web address or that the download rule refuses) is
// answered 4xx; any other is the service's own and answered 5xx. No reply
// names a path in the service's private folders (the data folder with its
// scratch folders, the folders it makes in the temporary folder): such a
// path is cut to its file name.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "net/http.h"

namespace printer {

// Carried by an error that the caller's input caused (Error::As).
struct InputRejected {};

base::Error inputError(std::string message);

template <class... Args>
std::unexpected<base::Error> FailInput(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(inputError(fmt::format(format, std::forward<Args>(args)...)));
}

// The error, or one it wraps, is the caller's: it carries InputRejected,
// PictureLimitExceeded or net::DestinationRefused.
bool causedByInput(const base::Error& error);

// The text with every path inside a private folder cut to its file name.
std::string withoutPrivatePaths(std::string_view text);

// The failure envelope with the status, its message without private paths.
void replyError(net::ResponseWriter& w, int status, const base::Error& error);
// replyError with inputStatus when the caller's input caused the error,
// serverStatus otherwise.
void replyFailure(net::ResponseWriter& w, const base::Error& error, int inputStatus, int serverStatus);

}  // namespace printer
