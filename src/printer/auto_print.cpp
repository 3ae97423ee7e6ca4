/*
 * Runs auto-print: a worker loop wakes every timings().autoPrintTick and makes one turn, in which
 * the normal rule and then the express rule may each fetch waiting orders, sort them and create
 * one printing task. The settings and each rule's time of its last successful look share one State
 * under a shared_mutex. A turn copies them under a shared lock, works from the copy with no lock
 * held, and writes a rule's time back under an exclusive lock only after its fetch succeeds. The
 * route reads or partly updates the settings, clamps them and stores them in SQLite, and
 * loadAutoPrintSettings replaces them from storage.
 */
#include "printer/auto_print.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "api/api.h"
#include "api/json.h"
#include "app/clock.h"
#include "app/task.h"
#include "base/time.h"
#include "db/settings.h"
#include "printer/module_log.h"
#include "printer/oms_tasks.h"
#include "printer/order_sort.h"
#include "printer/seams.h"
#include "printer/values.h"

namespace printer {

namespace {

constexpr const char* kSettingsKey = "printer_auto_print";
// Limit handed to readBody for a settings POST.
constexpr size_t kMaxSettingsBody = 1024 * 1024;

// The settings lock guards the settings and the times of the last
// successful looks of both rules; nobody holds it while the service is
// asked.
struct State {
  std::shared_mutex settingsMu;
  AutoPrintSettings settings;
  base::Time lastNormalCheck;
  base::Time lastExpressCheck;
};
// Never destroyed: the loop reads it for as long as the process runs.
State& state = *new State;

// What one rule asks the service for, and the texts of its log lines.
struct RuleKind {
  // Comma-separated lists passed as they are to fetchOrders; the express rule passes an empty
  // packageStatuses.
  const char* shippingTimeTypes;
  const char* statuses;
  const char* packageStatuses;
  const char* fetchFailed;
  const char* checking;
  const char* thresholdReached;
  const char* createFailed;
};

constexpr RuleKind kNormalRule{"EXPRESS,STANDARD",
                               "PROCESSED",
                               "LOGISTICS_REQUEST_CREATED,LOGISTICS_READY,LOGISTICS_PICKUP_DONE,LOGISTICS_PICKUP_RETRY",
                               "AUTO-PRINT: Không thể lấy đơn hàng thông thường",
                               "AUTO-PRINT: Checking Normal orders",
                               "AUTO-PRINT: Normal orders threshold reached! Creating printing task...",
                               "AUTO-PRINT: Không thể tạo tác vụ in cho đơn hàng thông thường"};
constexpr RuleKind kExpressRule{"INSTANT",
                                "READY_TO_SHIP,PROCESSED",
                                "",
                                "AUTO-PRINT: Không thể lấy đơn hàng hỏa tốc",
                                "AUTO-PRINT: Checking Express orders",
                                "AUTO-PRINT: Express orders threshold reached! Creating printing task...",
                                "AUTO-PRINT: Không thể tạo tác vụ in cho đơn hàng hỏa tốc"};

// Minutes in the form "5m0s" for the log.
std::string minutesText(api::Int64 minutes) { return fmt::format("{}m0s", minutes); }

void warnRulesThatCannotFire(const AutoPrintSettings& s) {
  for (const auto& [name, rule] :
       {std::pair{"normalOrders", &s.NormalOrders}, std::pair{"expressOrders", &s.ExpressOrders}}) {
    // A rule fires only when at least MinOrders orders come back, and at most MaxOrders are asked
    // for, so with minOrders 30 and maxOrders 20 the at most 20 returned are always below 30.
    if (rule->MinOrders <= rule->MaxOrders) continue;
    moduleLog()
        .Warn()
        .Str("rule", name)
        .Int("minOrders", rule->MinOrders)
        .Int("maxOrders", rule->MaxOrders)
        .Msg("AUTO-PRINT: minOrders is above maxOrders, so the rule can never create a printing task");
  }
}

std::vector<std::string> shopTypesOf(const std::vector<api::Json>& orders) {
  // The set drops duplicates and empty types and yields them sorted: "tiktok", "shopee", "tiktok"
  // give "shopee", "tiktok".
  std::set<std::string> types;
  for (const api::Json& order : orders) {
    if (std::string type = orderSortData(order).ShopType; !type.empty()) types.insert(std::move(type));
  }
  return {types.begin(), types.end()};
}

// One look of one rule at the service.
// lastCheck is the time copied at the turn's start; lastCheckSlot the
// module's own, set under the lock after a successful look.
void runRule(const RuleKind& kind, const AutoPrintRule& rule, base::Time lastCheck, base::Time& lastCheckSlot,
             const AutoPrintSettings& copy, std::stop_token stop) {
  // Disabled or too soon: nothing is asked. Since the time moves only after a successful fetch, a
  // failed fetch is tried again on the next turn.
  if (!rule.Enabled || app::Now() - lastCheck < std::chrono::minutes(rule.Interval)) return;
  auto orders = fetchOrders(kind.shippingTimeTypes, rule.MaxOrders, kind.statuses, kind.packageStatuses);
  if (!orders) {
    moduleLog().Error().Err(orders.error()).Msg(kind.fetchFailed);
    return;
  }
  {
    std::unique_lock lock(state.settingsMu);
    // Set before the threshold test, so a look that finds too few orders still waits a full
    // interval.
    lastCheckSlot = app::Now();
  }
  moduleLog()
      .Info()
      .Int("count", static_cast<int64_t>(orders->size()))
      .Str("interval", minutesText(rule.Interval))
      .Msg(kind.checking);
  // E.g. MinOrders 10 and 7 orders fetched: no task.
  if (static_cast<int64_t>(orders->size()) < rule.MinOrders) return;
  const std::vector<int64_t> ids = sortOrders(*orders, copy.SortCriteria);
  moduleLog()
      .Info()
      .Int("count", static_cast<int64_t>(orders->size()))
      .Raw("ids", api::EncodeJSON(formatIdsForLog(ids)))
      .Msg(kind.thresholdReached);
  // A failed creation is only logged; the look's time has already moved, so the next try waits the
  // interval.
  if (auto created = createPrintingTask(ids, shopTypesOf(*orders), copy, stop); !created) {
    moduleLog().Error().Err(created.error()).Msg(kind.createFailed);
  }
}

void autoPrintTurn(std::stop_token stop) {
  // The rules run on this copy without the lock, so a settings change during a turn takes effect
  // on the next one.
  AutoPrintSettings copy;
  base::Time normalChecked;
  base::Time expressChecked;
  {
    std::shared_lock lock(state.settingsMu);
    copy = state.settings;
    normalChecked = state.lastNormalCheck;
    expressChecked = state.lastExpressCheck;
  }
  runRule(kNormalRule, copy.NormalOrders, normalChecked, state.lastNormalCheck, copy, stop);
  runRule(kExpressRule, copy.ExpressOrders, expressChecked, state.lastExpressCheck, copy, stop);
}

void clampRule(AutoPrintRule& rule, api::Int64 intervalFloor) {
  // Below the floor becomes the floor, otherwise capped at 180: normal 3 gives 5, express 0 gives
  // 1, 240 gives 180.
  rule.Interval = rule.Interval < intervalFloor ? intervalFloor : std::min<api::Int64>(rule.Interval, 180);
  rule.MinOrders = std::clamp<api::Int64>(rule.MinOrders, 1, 200);
  rule.MaxOrders = std::clamp<api::Int64>(rule.MaxOrders, 1, 100);
}

void updateSettings(net::ResponseWriter& w, net::Request& r) {
  // Starts from the current settings so that keys the body leaves out keep their values when it is
  // decoded onto the copy.
  AutoPrintSettings copy;
  {
    std::unique_lock lock(state.settingsMu);
    copy = state.settings;
  }
  auto body = r.readBody(kMaxSettingsBody);
  if (!body) return api::Error(w, 400, body.error());
  // On a bad body or decode error the answer is 400 and the settings stay unchanged.
  if (auto decoded = api::DecodeStrict(*body, copy); !decoded) return api::Error(w, 400, decoded.error());
  clampAutoPrintSettings(copy);
  {
    std::unique_lock lock(state.settingsMu);
    // Memory is updated before storing; a failed SQLite write is only logged, and the answer still
    // reports the new settings.
    state.settings = copy;
  }
  warnRulesThatCannotFire(copy);
  if (auto stored = db::SetSetting(kSettingsKey, copy); !stored) {
    moduleLog().Error().Err(stored.error()).Msg("Failed to save auto print settings to SQLite");
  }
  api::Json data = api::Json::object();
  data["message"] = "Auto print settings updated (partial update supported)";
  data["settings"] = api::ToJSON(copy);
  api::Success(w, std::move(data));
}

}  // namespace

void clampAutoPrintSettings(AutoPrintSettings& s) {
  clampRule(s.NormalOrders, 5);
  clampRule(s.ExpressOrders, 1);
}

AutoPrintSettings currentAutoPrintSettings() {
  std::shared_lock lock(state.settingsMu);
  return state.settings;
}

void autoConfigHandler(net::ResponseWriter& w, net::Request& r) {
  if (r.method == "GET") return api::Success(w, currentAutoPrintSettings());
  updateSettings(w, r);  // POST, the one other method the route lets through
}

void loadAutoPrintSettings() {
  AutoPrintSettings stored;
  // The rules are zeroed and the options emptied before reading because only the fields present in
  // the stored record are filled in; no clamp is applied afterwards.
  stored.NormalOrders = AutoPrintRule{false, 0, 0, 0};
  stored.ExpressOrders = AutoPrintRule{false, 0, 0, 0};
  stored.PrintOptions.Options = {};
  // Nothing readable leaves the settings in memory as they are.
  if (auto read = db::GetSetting(kSettingsKey, stored); !read) {
    moduleLog().Info().Msg("Auto print settings not found in SQLite, using defaults");
    return;
  }
  {
    std::unique_lock lock(state.settingsMu);
    state.settings = stored;
  }
  moduleLog().Info().Msg("Auto print settings loaded from SQLite");
  warnRulesThatCannotFire(stored);
}

void autoPrintWorker(std::stop_token stop) {
  moduleLog().Info().Msg("Auto-print background worker started");
  while (app::SleepFor(timings().autoPrintTick, stop)) autoPrintTurn(stop);
}

void resetAutoPrintForTest() {
  // Zeroing both times makes both rules due again, given that they are enabled.
  std::unique_lock lock(state.settingsMu);
  state.settings = AutoPrintSettings{};
  state.lastNormalCheck = base::Time();
  state.lastExpressCheck = base::Time();
}

}  // namespace printer
