/*
 * Keeps the tray's menu model in a State shared by the TrayMenu, its click thread and its photo
 * download tasks. UpdateAccount parks the account until Ready has built the account entry, then
 * rewrites that entry's title and tooltip and shows its photo: first the cached file, then a fresh
 * download that refreshes the cache. Clicks are queued under their own lock and handled in order
 * on a thread that Ready starts and the destructor joins, and the handlers run without the tray
 * lock.
 */
#include "app/tray.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/hooks.h"
#include "app/log.h"
#include "app/task.h"
#include "app/tray_icon.h"
#include "base/digest.h"
#include "base/file_replace.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "platform/process.h"
#include "platform/tray.h"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTrayTitle = "Kivandor Recorder";
constexpr const char* kCheckingTitle = "Đang kiểm tra...";
constexpr const char* kSignedOutTitle = "Click to login";
constexpr const char* kLocalInterface = "http://127.0.0.1:1984/ui/";
constexpr int kPhotoTries = 3;
constexpr auto kPhotoTimeout = std::chrono::seconds(15);
// An account photo is a small picture; a larger reply is not one.
constexpr size_t kMaxPhotoBytes = 10 * 1024 * 1024;

// Letters and digits in the Mathematical Sans-Serif Bold forms, which a
// plain menu title shows as bold; every other character stays.
std::string boldTitle(std::string_view text) {
  // Each ASCII byte maps to one code point, e.g. 'A' (65) becomes 120276 and '7' (55) becomes
  // 120819; the bytes of multibyte UTF-8 text, as in Vietnamese titles, fall to the else and are
  // copied unchanged.
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      base::AppendRune(out, static_cast<uint32_t>(c) + 120211);
    } else if (c >= 'a' && c <= 'z') {
      base::AppendRune(out, static_cast<uint32_t>(c) + 120205);
    } else if (c >= '0' && c <= '9') {
      base::AppendRune(out, static_cast<uint32_t>(c) + 120764);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A member's text, "" when it is missing or not a text.
std::string textOf(const nlohmann::ordered_json& map, const char* key) {
  if (!map.is_object()) return "";
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string readVersion(const std::string& folder) {
  auto text = platform::ReadSmallFile((fs::path(folder) / "version.txt").string());
  // Surrounding whitespace, such as a trailing newline, is dropped; a missing, unreadable or blank
  // file gives v1.0.0.
  const std::string version = text ? std::string(base::TrimSpace(*text)) : "";
  return version.empty() ? "v1.0.0" : version;
}

void writePhotoCache(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  // Both steps ignore failure: a missing cache file only means showCachedPhoto finds nothing next
  // time.
  fs::create_directories(path.parent_path(), ec);
  (void)base::ReplaceFileContent(path.string(), bytes, 0644);
}

struct Photo {
  std::string bytes;
  RGBAImage image;
};

base::Result<Photo> fetchPhoto(const std::string& url) {
  net::ClientRequest request;
  request.url = url;
  // The address came with the account, from the cloud: the internet only.
  request.destinations = net::Destinations::PublicOnly;
  request.timeout = kPhotoTimeout;
  // One byte past the limit, so that a cut body below means the photo exceeds kMaxPhotoBytes.
  request.maxBodyBytes = kMaxPhotoBytes + 1;
  auto reply = net::Do(request);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return base::Failf("http status {}", reply->status);
  if (reply->bodyCut) return base::Failf("photo is larger than {} bytes", kMaxPhotoBytes);
  // The bytes are decoded before anything is cached, so the cache keeps only pictures that
  // decoded.
  auto image = DecodeTrayPicture(reply->body);
  if (!image) return std::unexpected(image.error());
  return Photo{std::move(reply->body), std::move(*image)};
}

}  // namespace

struct TrayMenu::State {
  TrayOptions options;
  Logger log = GetLogger("tray");

  // The tray lock: the menu, the pending account and the signed-in flag.
  mutable std::mutex mu;
  bool ready = false;
  std::optional<nlohmann::ordered_json> pending;  // none: no account waits
  bool signedIn = false;
  TrayView view;
  // Counted under mu, raised before each download task starts and lowered when it ends.
  size_t photoDownloads = 0;

  std::mutex clickMu;
  std::condition_variable clickCv;
  std::deque<TrayItem> clicks;
  // Set once by the destructor; takeClicks then returns even with clicks still queued.
  bool stopping = false;
  std::thread clickTask;

  void openURL(const std::string& url) const { options.openURL ? options.openURL(url) : OpenURL(url); }

  std::string avatarCachePath(const std::string& url) const {
    const fs::path folder =
        options.photoCacheFolder.empty() ? fs::path(UserConfigDir()) / "cache" : fs::path(options.photoCacheFolder);
    // The file is named by the SHA-256 of the photo address, so one address maps to the same file
    // across runs.
    return (folder / (base::SHA256Hex(url) + ".png")).string();
  }

  void setAccountIcon(const RGBAImage& image) {
    // Scaling runs outside mu; the icon lands only once Ready has made entries.front() the account
    // entry.
    auto icon = TrayIconOf(image);
    if (!icon) return;
    std::lock_guard lock(mu);
    if (ready) view.entries.front().icon = std::move(*icon);
  }

  void handleAccountClick() {
    bool isSignedIn = false;
    {
      std::lock_guard lock(mu);
      // Read under mu, then acted on without it, so opening a page or running the login hook does
      // not block account updates.
      isSignedIn = signedIn;
    }
    if (isSignedIn) {
      openURL(options.websiteURL + "/recorder");
    } else if (TrayLoginHook) {
      if (auto started = TrayLoginHook(); !started) {
        log.Error().Err(started.error()).Msg("Could not start Kivandor login from tray");
      }
    } else {
      // Signed out with no login hook: the local interface is opened instead.
      openURL(kLocalInterface);
    }
  }

  void handleClick(TrayItem item) {
    switch (item) {
      case TrayItem::Account: handleAccountClick(); break;
      case TrayItem::Support: openURL(options.websiteURL); break;
      case TrayItem::Quit: options.quit ? options.quit() : QuitTray(); break;
      case TrayItem::Version:
      case TrayItem::Separator: break;
    }
  }

  void takeClicks() {
    for (;;) {
      TrayItem item;
      {
        std::unique_lock lock(clickMu);
        clickCv.wait(lock, [this] { return stopping || !clicks.empty(); });
        // stopping is checked before the queue, so clicks still waiting when the destructor runs
        // are dropped.
        if (stopping) return;
        item = clicks.front();
        clicks.pop_front();
      }
      handleClick(item);
    }
  }
};

namespace {

void downloadPhoto(const std::shared_ptr<TrayMenu::State>& state, const std::string& url) {
  std::string lastError;
  // With the default 2-second pause, the tries wait 0, 2 and 4 seconds; only the last failure is
  // logged, after all tries.
  for (int attempt = 0; attempt < kPhotoTries; ++attempt) {
    if (attempt > 0) {
      state->log.Info().Int("retry", attempt).Msg("Retrying photo download...");
      std::this_thread::sleep_for(state->options.photoRetryPause * attempt);
    }
    auto photo = fetchPhoto(url);
    if (!photo) {
      lastError = photo.error().message();
      continue;
    }
    writePhotoCache(state->avatarCachePath(url), photo->bytes);
    state->setAccountIcon(photo->image);
    return;
  }
  state->log.Error().Err(lastError).Msg("Failed to download or process photo after retries");
}

void startPhotoDownload(const std::shared_ptr<TrayMenu::State>& state, const std::string& url) {
  {
    std::lock_guard lock(state->mu);
    // Counted before the task exists, so PhotoDownloads includes it at once; the task's copy of
    // state keeps State alive after the TrayMenu is gone.
    ++state->photoDownloads;
  }
  Go([state, url] {
    downloadPhoto(state, url);
    std::lock_guard lock(state->mu);
    --state->photoDownloads;
  });
}

// A cached photo is shown at once, before the new download.
void showCachedPhoto(const std::shared_ptr<TrayMenu::State>& state, const std::string& url) {
  const std::string path = state->avatarCachePath(url);
  auto bytes = platform::ReadSmallFile(path);
  if (!bytes) return;
  state->log.Info().Str("path", path).Msg("Using cached account photo");
  if (auto image = DecodeTrayPicture(*bytes)) state->setAccountIcon(*image);
}

}  // namespace

TrayMenu::TrayMenu(TrayOptions options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

TrayMenu::~TrayMenu() {
  {
    std::lock_guard lock(state_->clickMu);
    state_->stopping = true;
  }
  state_->clickCv.notify_all();
  if (state_->clickTask.joinable()) state_->clickTask.join();
}

void TrayMenu::Ready(const std::string& icon) {
  State& s = *state_;
  std::optional<nlohmann::ordered_json> pending;
  {
    std::lock_guard lock(s.mu);
    s.view.tooltip = kTrayTitle;
    if (icon.empty()) {
      s.log.Warn().Msg("Tray icon data is empty");
    } else {
      s.view.icon = icon;
    }
    // The account entry is pushed first and stays first, since every later entry is appended;
    // setAccountIcon and UpdateAccount rely on entries.front() being it.
    s.view.entries.push_back({TrayItem::Account, kCheckingTitle, "", "", false});
    s.ready = true;
    // ready is set and the parked account taken in one locked step, so an UpdateAccount on another
    // thread either parks before it or applies directly after.
    pending.swap(s.pending);
  }
  if (pending) {
    s.log.Info().Msg("Applying pending user to tray");
    UpdateAccount(&*pending);
  } else {
    UpdateAccount(nullptr);
  }

  const fs::path assets = fs::path(s.options.folder) / "assets";
  const std::string version = readVersion(s.options.folder);
  std::vector<TrayEntry> rest = {
      {TrayItem::Separator, "", "", "", false},
      {TrayItem::Support, "Support", "Open Support URL", LoadTrayIcon((assets / "support.png").string()), false},
      {TrayItem::Separator, "", "", "", false},
      {TrayItem::Version, std::string(kTrayTitle) + " " + version, "", LoadTrayIcon((assets / "version.png").string()),
       true},
      {TrayItem::Separator, "", "", "", false},
      {TrayItem::Quit, "Quit", "Quit Kivandor Recorder", LoadTrayIcon((assets / "quit.png").string()), false},
  };
  {
    std::lock_guard lock(s.mu);
    for (auto& entry : rest) s.view.entries.push_back(std::move(entry));
  }
  // Started last, once the menu is whole; the thread holds its own copy of state_.
  s.clickTask = std::thread([state = state_] { state->takeClicks(); });
}

void TrayMenu::UpdateAccount(const nlohmann::ordered_json* account) {
  State& s = *state_;
  std::string photoURL;
  {
    std::lock_guard lock(s.mu);
    if (!s.ready) {
      // Only the last call before Ready is kept; a null account parks nothing, so Ready then shows
      // the signed-out state.
      s.pending = account != nullptr ? std::optional(*account) : std::nullopt;
      return;
    }
    s.pending.reset();
    TrayEntry& entry = s.view.entries.front();
    if (account == nullptr) {
      s.signedIn = false;
      s.log.Info().Msg("No user session, setting tray to not logged in");
      entry.title = kSignedOutTitle;
      entry.tooltip.clear();
      entry.icon = TransparentTrayIcon();
      return;
    }
    s.signedIn = true;
    const auto user = account->is_object() ? account->find("user") : account->end();
    // For {"user": {...}} the inner object is read; otherwise the account itself, even when it is
    // not an object, in which case textOf gives "" for every key and the title falls back.
    const nlohmann::ordered_json& map = user != account->end() && user->is_object() ? *user : *account;
    std::string title = "Tài khoản";
    // The first non-empty text wins: an account with only a phoneNumber is titled by it; none of
    // the three gives the fallback title.
    for (const char* key : {"displayName", "email", "phoneNumber"}) {
      if (std::string value = textOf(map, key); !value.empty()) {
        title = std::move(value);
        break;
      }
    }
    s.log.Info().Str("title", title).Msg("Updating tray account item");
    entry.title = boldTitle(title);
    entry.tooltip = textOf(map, "email");
    photoURL = textOf(map, "photoURL");
  }
  if (photoURL.empty()) return;
  showCachedPhoto(state_, photoURL);
  startPhotoDownload(state_, photoURL);
}

void TrayMenu::Click(TrayItem item) {
  {
    std::lock_guard lock(state_->clickMu);
    state_->clicks.push_back(item);
  }
  state_->clickCv.notify_all();
}

TrayView TrayMenu::View() const {
  std::lock_guard lock(state_->mu);
  return state_->view;
}

size_t TrayMenu::PhotoDownloads() const {
  std::lock_guard lock(state_->mu);
  return state_->photoDownloads;
}

namespace {

TrayMenu& processTray() {
  // Built on first use; RunTray and UpdateTrayAccount share it, and an account given before
  // RunTray waits in it for Ready.
  static TrayMenu tray;
  return tray;
}

}  // namespace

void RunTray(const std::string& icon, const std::function<void()>& onExit) {
  processTray().Ready(icon);
  platform::RunTray(onExit);
}

void QuitTray() { platform::QuitTray(); }

void UpdateTrayAccount(const nlohmann::ordered_json* account) { processTray().UpdateAccount(account); }

}  // namespace app
