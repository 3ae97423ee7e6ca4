#include "platform/folder_dialog.h"

#include <chrono>
#include <cstdlib>

#include "base/strings.h"
#include "platform/file_manager.h"
#include "platform/process.h"

namespace platform {

namespace {

// The operator may take a while to choose; a dialog nobody answers is closed
// eventually so that its request ends.
constexpr auto kDialogLimit = std::chrono::minutes(10);

// zenity's exit status when the operator pressed Cancel or closed the window.
constexpr int kZenityCancelled = 1;

}  // namespace

base::Result<std::optional<std::string>> ChooseFolder(const std::string& title) {
  if (LookPath("zenity").empty()) return base::Fail("no folder dialog available: zenity is not installed");
  if (!HasDesktopSession()) return base::Fail("no folder dialog available: no graphical session");
  auto ran = Run({"zenity", "--file-selection", "--directory", "--title=" + title}, kDialogLimit);
  if (!ran) return std::unexpected(ran.error());
  if (ran->timedOut) return base::Fail("folder dialog was not answered in time");
  const std::string chosen(base::TrimSpace(ran->out));
  const std::string errors(base::TrimSpace(ran->err));
  if (ran->status.ok()) {
    if (chosen.empty()) return std::optional<std::string>();
    return std::optional<std::string>(chosen);
  }
  // zenity also exits with 1 when it cannot start (it then says why).
  if (ran->status.code == kZenityCancelled && errors.empty()) return std::optional<std::string>();
  if (errors.empty()) return base::Failf("zenity: {}", ran->status.describe());
  return base::Failf("zenity: {}: {}", ran->status.describe(), errors);
}

}  // namespace platform
