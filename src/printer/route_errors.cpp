#include "printer/route_errors.h"

#include <vector>

#include "api/api.h"
#include "app/app.h"
#include "net/destinations.h"
#include "platform/folders.h"
#include "printer/image_watermark.h"

namespace printer {

namespace {

// Where a path ends inside an error's text: blanks, quotes and the marks
// that follow a path there ("open /x/y: no space left").
constexpr std::string_view kPathEnd = " \t\r\n\"':,;()[]<>";

// A private place: a folder, or the beginning of the names of the folders
// the service makes in the temporary folder.
struct PrivateRoot {
  std::string text;
  bool namePrefix = false;
};

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The folders made in the temporary folder are named as
// platform::MakePrivateTempDir names them.
std::vector<PrivateRoot> privateRoots() {
  const std::string temp = platform::TempDir();
  return {
      {withoutTrailingSlash(app::UserConfigDir()), false}, {temp + "/kivandor-", true}, {temp + "/kv-render-", true}};
}

// The path that begins at `at` (its root matched) cut to its last element.
size_t cutToFileName(std::string& text, size_t at) {
  size_t end = text.find_first_of(kPathEnd, at);
  if (end == std::string::npos) end = text.size();
  std::string_view path = std::string_view(text).substr(at, end - at);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string name(path.substr(path.find_last_of('/') + 1));
  text.replace(at, end - at, name);
  return at + name.size();
}

void cutPathsUnder(std::string& text, const PrivateRoot& root) {
  if (root.text.size() <= 1) return;
  for (size_t at = text.find(root.text); at != std::string::npos; at = text.find(root.text, at)) {
    const size_t after = at + root.text.size();
    const bool whole = root.namePrefix || after == text.size() || text[after] == '/' ||
                       kPathEnd.find(text[after]) != std::string_view::npos;
    at = whole ? cutToFileName(text, at) : after;
  }
}

}  // namespace

base::Error inputError(std::string message) { return base::Error::WithDetail(std::move(message), InputRejected{}); }

bool causedByInput(const base::Error& error) {
  return error.As<InputRejected>() != nullptr || error.As<PictureLimitExceeded>() != nullptr ||
         error.As<net::DestinationRefused>() != nullptr;
}

std::string withoutPrivatePaths(std::string_view text) {
  std::string cut(text);
  for (const PrivateRoot& root : privateRoots()) cutPathsUnder(cut, root);
  return cut;
}

void replyError(net::ResponseWriter& w, int status, const base::Error& error) {
  api::Error(w, status, withoutPrivatePaths(error.message()));
}

void replyFailure(net::ResponseWriter& w, const base::Error& error, int inputStatus, int serverStatus) {
  replyError(w, causedByInput(error) ? inputStatus : serverStatus, error);
}

}  // namespace printer
