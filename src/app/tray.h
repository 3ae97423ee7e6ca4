#pragma once

// The tray: its menu model, the account entry that the device session keeps
// up to date, and the loop that holds the main thread. There is no desktop
// tray here: the menu lives in memory, and clicks arrive through Click.
//
// Menu, top to bottom (separators between the groups):
//   account  "Đang kiểm tra..." until the first update, then the signed-in
//            account's title (tooltip its e-mail, icon its photo) or
//            "Click to login" (transparent icon)
//   support  "Support" / "Open Support URL": opens the maker's website
//   version  "Kivandor Recorder " + version.txt (or "v1.0.0"), disabled
//   quit     "Quit" / "Quit Kivandor Recorder": quits the tray

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace app {

enum class TrayItem { Account, Support, Version, Quit, Separator };

struct TrayEntry {
  TrayItem item = TrayItem::Separator;
  std::string title;
  std::string tooltip;
  std::string icon;  // ICO bytes; empty: none set
  bool disabled = false;
};

// The tray as it stands: its tooltip and icon and the menu entries in order.
struct TrayView {
  std::string tooltip;
  std::string icon;
  std::vector<TrayEntry> entries;
};

struct TrayOptions {
  // Where "version.txt" and the entries' "assets/*.png" are read; empty: the
  // working folder.
  std::string folder;
  // Where account photos are kept; empty: "cache" in the data folder.
  std::string photoCacheFolder;
  // The maker's website: its home page for Support, its page /recorder for
  // a click on a signed-in account.
  std::string websiteURL = "https://kivandor.com";
  // The pause before the n-th retry of a photo download is n times this.
  std::chrono::nanoseconds photoRetryPause = std::chrono::seconds(2);
  // Opens an address in the user's browser; empty: OpenURL.
  std::function<void(const std::string&)> openURL;
  // What the Quit entry does; empty: QuitTray.
  std::function<void()> quit;
};

// One tray menu. The process has one (behind the functions below); tests
// make their own.
class TrayMenu {
 public:
  explicit TrayMenu(TrayOptions options = {});
  ~TrayMenu();  // ends the click task; photo downloads finish on their own
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // Builds the menu (the desktop's "ready" moment) and starts taking clicks.
  // An account that arrived before is shown now.
  void Ready(const std::string& icon);
  // Shows the account (a JSON object as LoginHook gets it; its "user" object
  // is read instead when there is one), or the signed-out state for null.
  // Before Ready, the last one waits for Ready.
  void UpdateAccount(const nlohmann::ordered_json* account);
  // A click on an entry, handled in the click task in order of arrival.
  void Click(TrayItem item);

  TrayView View() const;
  // Photo downloads still running.
  size_t PhotoDownloads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's tray. RunTray builds the menu with the icon (the web
// interface's favicon) and holds the calling (main) thread until QuitTray,
// then runs onExit. QuitTray acts once however often it is called.
void RunTray(const std::string& icon, const std::function<void()>& onExit);
void QuitTray();
void UpdateTrayAccount(const nlohmann::ordered_json* account);

}  // namespace app
