// The sounds that exist, restoring a system sound, the playback devices, and
// announcements and music at the stations' speakers.

#include "camera/sound_routes.h"

#include <errno.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include <boost/url/parse.hpp>

#include "api/api.h"
#include "app/task.h"
#include "base/partial_file.h"
#include "base/strings.h"
#include "camera/json_body.h"
#include "camera/sound_files.h"
#include "media/sound.h"
#include "platform/audio_outputs.h"
#include "store/store.h"

namespace camera {

namespace fs = std::filesystem;

namespace {

// Each listing program may take this long before the next one is asked.
constexpr auto kDeviceListTimeout = std::chrono::seconds(5);

// The announce request: a sound identifier, and the stations by id, or every station when all is
// true.
struct NotifyBody {
  std::string id;
  std::vector<std::string> locationIds;
  bool all = false;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("id", &NotifyBody::id), api::field("locationIds", &NotifyBody::locationIds),
                      api::field("all", &NotifyBody::all)};
  }
};

// volume arrives as a 64-bit JSON number and is narrowed by playerVolume before it reaches the
// player.
struct PlayURLBody {
  std::string url;
  std::vector<std::string> locationIds;
  bool all = false;
  int64_t volume = 0;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("url", &PlayURLBody::url), api::field("locationIds", &PlayURLBody::locationIds),
                      api::field("all", &PlayURLBody::all), api::field("volume", &PlayURLBody::volume)};
  }
};

// The files of a sound folder by identifier (the name without its last
// extension); of two files with one identifier the last by name counts.
std::map<std::string, std::string> soundFilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The loop stops at the first iteration error, so a missing or unreadable folder lists nothing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    const std::string name = it->path().filename().string();
    // A sound being converted is not one yet.
    if (!it->is_directory(typeError) && !base::IsPartialFileName(name)) names.push_back(name);
  }
  // Sorting first makes the last name in order win for a shared identifier: "bell.mp3" and
  // "bell.wav" leave bell mapped to "bell.wav". A name without a dot is its own identifier, since
  // substr up to npos keeps all of it.
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> files;
  for (const std::string& name : names) files[name.substr(0, name.rfind('.'))] = name;
  return files;
}

SoundItem soundItem(const std::string& id, const std::map<std::string, std::string>& system,
                    const std::map<std::string, std::string>& custom,
                    const std::map<std::string, SoundLabel>& labels) {
  // The label starts as the identifier and is replaced only by a non-empty label from the labels
  // file.
  SoundItem item{.id = id, .label = id};
  // A custom file takes precedence over the system file. system.at finds every id that is not
  // custom, because listSounds only passes identifiers taken from these two maps.
  if (const auto file = custom.find(id); file != custom.end()) {
    item.url = "/api/custom-sound/" + file->second;
    item.isCustom = true;
  } else {
    item.url = "/assets/sounds/audios/system/" + system.at(id);
  }
  if (const auto label = labels.find(id); label != labels.end()) {
    if (!label->second.label.empty()) item.label = label->second.label;
    item.content = label->second.content;
    item.type = label->second.type;
    item.maxDuration = label->second.maxDuration;
  }
  return item;
}

// The stations picked by a request, and their audio devices, each once.
struct PickedStations {
  // count is the number of matching stations. devices is a set, so two stations sharing one device
  // play the sound once.
  size_t count = 0;
  std::set<std::string> devices;
};

PickedStations pickStations(bool all, const std::vector<std::string>& ids) {
  return store::Read([&](const store::Config& config) {
    PickedStations picked;
    for (const auto& station : config.Locations) {
      // With all set the ids are ignored. Ids that match no station are skipped silently.
      if (!all && std::find(ids.begin(), ids.end(), station.id) == ids.end()) continue;
      ++picked.count;
      picked.devices.insert(station.audioDevice);
    }
    return picked;
  });
}

// Music is taken only from web addresses: anything else would have the
// player open local files or other protocols.
bool isWebAddress(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const boost::urls::scheme scheme = parsed->scheme_id();
  return (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) &&
         !parsed->encoded_host().empty();
}

// Clamping before the cast keeps an out-of-range volume from wrapping: 5000000000 becomes INT_MAX.
int playerVolume(int64_t volume) { return static_cast<int>(std::clamp<int64_t>(volume, INT_MIN, INT_MAX)); }

}  // namespace

std::optional<std::string> stationAudioDevice(const std::string& stationID) {
  // An empty station id returns none without taking the store lock.
  if (stationID.empty()) return std::nullopt;
  return store::Read([&](const store::Config& config) -> std::optional<std::string> {
    if (const models::Location* station = store::FindStation(config, stationID)) return station->audioDevice;
    return std::nullopt;
  });
}

base::Result<std::vector<SoundItem>> listSounds(const std::string& language, const std::string& keyword,
                                                const std::string& expression) {
  std::unique_ptr<RE2> pattern;
  if (!expression.empty()) {
    // RE2::Quiet keeps the library from logging a bad pattern. Its error comes back through the
    // Result instead.
    pattern = std::make_unique<RE2>(expression, RE2::Quiet);
    if (!pattern->ok()) return base::Fail(pattern->error());
  }
  const std::map<std::string, SoundLabel> labels = soundLabels(language);
  const std::map<std::string, std::string> system = soundFilesIn(systemSoundsFolder());
  const std::map<std::string, std::string> custom = soundFilesIn(customSoundsFolder());
  std::set<std::string> ids;
  for (const auto& [id, file] : system) ids.insert(id);
  for (const auto& [id, file] : custom) ids.insert(id);

  // The keyword is matched case-insensitively by lowering both sides, while the expression is
  // matched against the raw identifier.
  const std::string wanted = base::ToLower(keyword);
  std::vector<SoundItem> items;
  // ids is a std::set, so the list comes out sorted by identifier with each one once.
  for (const std::string& id : ids) {
    if (!wanted.empty() && !base::Contains(base::ToLower(id), wanted)) continue;
    if (pattern && !RE2::PartialMatch(id, *pattern)) continue;
    items.push_back(soundItem(id, system, custom, labels));
  }
  return items;
}

void listSoundsHandler(net::ResponseWriter& w, net::Request& r) {
  std::string language = r.query("lang");
  if (language.empty()) language = "vi";
  const std::string keyword = r.query("keyword");
  const std::string expression = r.query("regex");
  // At least one filter is required, so this route never returns the whole list.
  if (keyword.empty() && expression.empty()) return api::Error(w, 400, "Tham số keyword hoặc regex là bắt buộc");
  auto items = listSounds(language, keyword, expression);
  // listSounds only fails when the expression does not compile, so that is the sole 400 reported
  // here.
  if (!items) return api::Error(w, 400, "Regex không hợp lệ: " + items.error().message());
  api::Success(w, *items);
}

void deleteCustomSoundHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.query("id");
  if (id.empty()) return api::Error(w, 400, "Thiếu tham số id");
  if (!isPlainSoundID(id)) return api::Error(w, 400, "ID âm thanh không hợp lệ");
  // The path is built only after the identifier has passed isPlainSoundID, so it cannot leave the
  // custom folder.
  const fs::path file = customSoundsFolder() / (id + ".wav");
  // unlink, not a removal that would also take an empty folder of that name.
  if (::unlink(file.c_str()) != 0) {
    const int error = errno;
    if (error == ENOENT) return api::Error(w, 404, "Không tìm thấy bản ghi tùy chỉnh để xóa");
    return api::Error(w, 500, fmt::format("Lỗi khi xóa: remove {}: {}", file.string(), std::strerror(error)));
  }
  // Once the custom file is gone, listSounds shows the system sound of that identifier again if
  // one exists.
  api::Success(w, api::Json{{"message", "Đã khôi phục về âm thanh mặc định"}});
}

void listAudioDevicesHandler(net::ResponseWriter& w, net::Request&) {
  api::Success(w, platform::ListPlaybackDevices(kDeviceListTimeout));
}

void soundNotifyHandler(net::ResponseWriter& w, net::Request& r) {
  NotifyBody body;
  if (auto read = readJSONBody(r, body, true); !read) return api::Error(w, 400, read.error());
  if (body.id.empty()) return api::Error(w, 400, "Thiếu ID âm thanh");
  const PickedStations picked = pickStations(body.all, body.locationIds);
  // Stations are matched before the sound is checked, so a request that picks no station gets this
  // 404 whatever its sound.
  if (picked.count == 0) return api::Error(w, 404, "Không tìm thấy vị trí phù hợp để thông báo");
  // Announcing a sound that does not exist would report a success that
  // plays nothing.
  if (!isSoundExist(body.id)) {
    return api::Error(w, 404, "sound info not found: " + base::Shorten(body.id, kMaxQuotedSoundID));
  }
  for (const std::string& device : picked.devices) {
    // Each device plays on a task of its own. The result is discarded, and the response does not
    // wait for playback.
    app::Go([id = body.id, device] { (void)media::PlaySoundByID(id, device, 0); });
  }
  // deviceCount is the number of distinct devices, which can be smaller than the number of
  // stations picked.
  const size_t count = picked.devices.size();
  api::Success(w, api::Json{{"deviceCount", count},
                            {"message", fmt::format("Đã gửi thông báo tới {} thiết bị âm thanh", count)}});
}

void playMusicUrlHandler(net::ResponseWriter& w, net::Request& r) {
  PlayURLBody body;
  if (auto read = readJSONBody(r, body, true); !read) return api::Error(w, 400, read.error());
  if (body.url.empty()) return api::Error(w, 400, "Thiếu URL nhạc");
  if (!isWebAddress(body.url)) return api::Error(w, 400, "URL nhạc không hợp lệ");
  // When no station matches, nothing is started and the reply is still a success.
  const PickedStations picked = pickStations(body.all, body.locationIds);
  for (const std::string& device : picked.devices) {
    app::Go([url = body.url, device, volume = playerVolume(body.volume)] {
      (void)media::PlayAudioSource(url, device, volume, true);
    });
  }
  api::Success(w, api::Json{{"message", "Đang khởi tạo phát nhạc tới các thiết bị"}});
}

void stopMusicHandler(net::ResponseWriter& w, net::Request& r) {
  // Only the exact text "true" stops all music. Any other value stops the music of one station.
  if (r.query("all") == "true") {
    media::StopAllMusic();
    return api::Success(w, api::Json{{"message", "Đã dừng toàn bộ nhạc nền"}});
  }
  // A missing or unknown locationId falls back to the empty device name.
  media::StopMusicOnDevice(stationAudioDevice(r.query("locationId")).value_or(""));
  api::Success(w, api::Json{{"message", "Đã dừng nhạc tại vị trí này"}});
}

}  // namespace camera
