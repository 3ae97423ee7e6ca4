/*
 * Talks to the order-management service for auto-print: fetchOrders reads recent unprinted orders,
 * and createPrintingTask posts a batch and hands the returned task identifier to pollPrintingTask
 * in a task of its own. Once the service reports success with a web address, that poll calls
 * enqueueLocalPrintJob, which takes a fresh job identifier, asks isWatermarkEnabledForPlatforms
 * whether to attach a watermark page, and queues the job. Every request goes through newRequest
 * and send, which add the bearer token, refuse redirects and fail any reply cut at kMaxReply. Only
 * the order listing and task creation also carry the web-application headers.
 */
#include "printer/oms_tasks.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "api/json.h"
#include "app/clock.h"
#include "app/task.h"
#include "auth/auth.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "net/url.h"
#include "printer/module_log.h"
#include "printer/origins.h"
#include "printer/print_jobs.h"
#include "printer/processed_file.h"
#include "printer/seams.h"
#include "printer/values.h"

namespace printer {

namespace {

using namespace std::chrono_literals;

// Sent as User-Agent, and only by asWebApplication.
constexpr const char* kBrowserIdentity =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/145.0.0.0 Safari/537.36";
// Per-request time limits: the order listing, task creation, each status poll, and each
// organisation-record GET.
constexpr auto kFetchTimeout = 15s;
constexpr auto kCreateTimeout = 30s;
constexpr auto kStatusTimeout = 15s;
constexpr auto kConfigTimeout = 10s;
// Replies of the service are read up to this size.
constexpr size_t kMaxReply = 32 * 1024 * 1024;

// Only the status and body of a reply are kept; its headers are dropped.
struct Reply {
  int status = 0;
  std::string body;
};

// The path is appended to omsAPIBase() unchanged, so any query must already be encoded. With
// redirects off, a 3xx reply comes back to the caller as its own status and is never followed.
net::ClientRequest newRequest(const std::string& method, const std::string& path, const std::string& token,
                              std::chrono::milliseconds timeout) {
  net::ClientRequest request;
  request.method = method;
  request.url = omsAPIBase() + path;
  request.headers.Set("Authorization", "Bearer " + token);
  request.headers.Set("Accept", "application/json");
  request.followRedirects = false;
  request.timeout = timeout;
  request.maxBodyBytes = kMaxReply;
  return request;
}

// The headers of the requests that present themselves as the service's web
// application.
void asWebApplication(net::ClientRequest& request) {
  const std::string origin = webAppOrigin();
  request.headers.Set("Accept-Language", "vi");
  request.headers.Set("Origin", origin);
  request.headers.Set("Referer", origin + "/");
  request.headers.Set("User-Agent", kBrowserIdentity);
}

// Transport errors pass through unchanged. A body truncated at maxBodyBytes is a failure rather
// than a partial reply, so no caller decodes half a document. Any HTTP status, error codes
// included, counts as success here and is left to the caller.
base::Result<Reply> send(const net::ClientRequest& request) {
  auto reply = net::Do(request);
  if (!reply) return std::unexpected(reply.error());
  if (reply->bodyCut) return base::Failf("the reply is larger than {} bytes", kMaxReply);
  return Reply{reply->status, std::move(reply->body)};
}

// The Unix time of the same moment one calendar month earlier, in the
// local zone (a day the earlier month lacks runs over into the next).
int64_t oneMonthBefore(base::Time t) {
  const time_t seconds = static_cast<time_t>(t.UnixSeconds());
  struct tm local;
  ::localtime_r(&seconds, &local);
  // mktime normalises the out-of-range fields: January (tm_mon 0) becomes December of the year
  // before, and 31 March moved to 31 February comes out as 3 March (2 March in a leap year).
  local.tm_mon -= 1;
  // -1 lets mktime decide whether daylight saving applies on the earlier date instead of reusing
  // today's flag, so the wall-clock time stays the same across a change.
  local.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&local));
}

// Drops each element that is not an object, such as numbers or nulls in the list.
std::vector<api::Json> objectsOf(const api::Json& list) {
  std::vector<api::Json> objects;
  for (const api::Json& element : list) {
    if (element.is_object()) objects.push_back(element);
  }
  return objects;
}

// Names the JSON kind logged for a scalar data field; ordersOfData calls it only after ruling out
// null, arrays and objects.
std::string kindOf(const api::Json& value) {
  if (value.is_string()) return "string";
  if (value.is_number()) return "float64";
  if (value.is_boolean()) return "bool";
  return "unknown";
}

// Accepts three shapes of data: a bare array, or an object whose list sits under "items" or
// "content". Any other shape yields an empty list with a log line rather than a failure, so a
// changed reply format shows up as no orders instead of an error.
std::vector<api::Json> ordersOfData(const api::Json& data) {
  if (data.is_null()) {
    moduleLog().Warn().Msg("AUTO-PRINT: API returned null data");
    return {};
  }
  if (data.is_array()) {
    moduleLog().Info().Int("len", static_cast<int64_t>(data.size())).Msg("AUTO-PRINT: Data is an array");
    return objectsOf(data);
  }
  if (!data.is_object()) {
    moduleLog().Info().Str("type", kindOf(data)).Msg("AUTO-PRINT: Data field type mismatch");
    return {};
  }
  const api::Json* list = nullptr;
  // "items" wins unless it is missing or null; if it is present but, say, a string, "content" is
  // not tried and the check below rejects it.
  if (auto items = data.find("items"); items != data.end() && !items->is_null()) {
    list = &*items;
  } else if (auto content = data.find("content"); content != data.end()) {
    list = &*content;
  }
  if (list == nullptr || !list->is_array()) {
    // The keys found are logged so the shape that did come back can be seen.
    std::vector<std::string> keys;
    for (const auto& [key, value] : data.items()) keys.push_back(key);
    moduleLog().Warn().Strs("keys", keys).Msg("AUTO-PRINT: Data object has no 'items' or 'content' field");
    return {};
  }
  moduleLog().Info().Int("len", static_cast<int64_t>(list->size())).Msg("AUTO-PRINT: Found orders in response");
  return objectsOf(*list);
}

// Only data.id of the creation reply is read; it becomes the task that is polled.
struct CreatedTask {
  struct Data {
    int64_t id = 0;
    static constexpr auto jsonFields() { return std::tuple{api::field("id", &Data::id)}; }
  };
  Data data;
  static constexpr auto jsonFields() { return std::tuple{api::field("data", &CreatedTask::data)}; }
};

// The status-poll reply: the task's state and, once it is done, the document's web address.
struct TaskStatus {
  struct Data {
    std::string status;
    std::string publicUrl;
    static constexpr auto jsonFields() {
      return std::tuple{api::field("status", &Data::status), api::field("publicUrl", &Data::publicUrl)};
    }
  };
  Data data;
  static constexpr auto jsonFields() { return std::tuple{api::field("data", &TaskStatus::data)}; }
};

struct Code {
  std::string code;
  static constexpr auto jsonFields() { return std::tuple{api::field("code", &Code::code)}; }
};

// {"code": text, "data": {"items": [...]}}: how the organisation's records
// come.
template <class Item>
struct ItemsReply {
  struct Data {
    std::vector<Item> items;
    static constexpr auto jsonFields() { return std::tuple{api::field("items", &Data::items)}; }
  };
  std::string code;
  Data data;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("code", &ItemsReply::code), api::field("data", &ItemsReply::data)};
  }
};

struct OrganizationConfiguration {
  Code configuration;
  std::optional<Code> option;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("configuration", &OrganizationConfiguration::configuration),
                      api::field("option", &OrganizationConfiguration::option)};
  }
};
using OrganizationConfigurationResponse = ItemsReply<OrganizationConfiguration>;

struct StoredWatermark {
  std::string value;  // the JSON text of an object with "type"
  static constexpr auto jsonFields() { return std::tuple{api::field("value", &StoredWatermark::value)}; }
};
using WatermarkStorageResponse = ItemsReply<StoredWatermark>;

// Parse or shape errors of the body come back as the failure.
template <class T>
base::Result<T> decodeReply(const std::string& body) {
  T reply;
  if (auto decoded = api::DecodeLenient(body, reply); !decoded) return std::unexpected(decoded.error());
  return reply;
}

// A GET of the organisation's records: anything but 200 fails with "<what>
// API returned status %d".
template <class T>
base::Result<T> organizationGet(const std::string& path, const std::string& token, const char* what) {
  // These GETs add only Accept-Language to the common headers, not the rest of the web-application
  // set.
  net::ClientRequest request = newRequest("GET", path, token, kConfigTimeout);
  request.headers.Set("Accept-Language", "vi");
  auto reply = send(request);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return base::Failf("{} API returned status {}", what, reply->status);
  return decodeReply<T>(reply->body);
}

// Polls one task until it ends, the stop is requested, or pollMaxDuration passes; every outcome is
// only logged, since nothing waits on this task's result.
void pollPrintingTask(int64_t taskID, const std::string& token, const std::vector<std::string>& shopTypes,
                      const AutoPrintSettings& settings, std::stop_token stop) {
  const Timings limits = timings();
  // The deadline uses the steady clock, so changes to the wall clock neither shorten nor stretch
  // it.
  const auto giveUp = std::chrono::steady_clock::now() + limits.pollMaxDuration;
  // Each turn begins with a pause of pollInterval, so the first poll comes one interval after
  // creation; the loop ends as soon as SleepFor returns false.
  while (app::SleepFor(limits.pollInterval, stop)) {
    // Checked after the pause, so no poll is sent past the deadline: with a 2 s interval and a 10
    // s limit, polls go out at 2, 4, 6 and 8 s, and the turn at 10 s stops.
    if (std::chrono::steady_clock::now() >= giveUp) {
      moduleLog().Warn().Int("task_id", taskID).Msg("AUTO-PRINT: Task not finished in time. Stopping.");
      return;
    }
    const net::ClientRequest request =
        newRequest("GET", fmt::format("/inventory/printing_tasks/{}", taskID), token, kStatusTimeout);
    // Rebuilt and rechecked on every turn; a base that is not a web address is logged and retried
    // until the deadline instead of ending the poll.
    if (!isWebURL(request.url)) {
      moduleLog()
          .Error()
          .Err("invalid order-management address")
          .Int("task_id", taskID)
          .Msg("AUTO-PRINT: Failed to create status request");
      continue;
    }
    auto reply = send(request);
    // Transport and decode failures are retried on the next turn rather than taken as the task's
    // end.
    if (!reply) {
      moduleLog().Error().Err(reply.error()).Int("task_id", taskID).Msg("AUTO-PRINT: Failed to poll task status");
      continue;
    }
    auto status = decodeReply<TaskStatus>(reply->body);
    if (!status) {
      moduleLog()
          .Error()
          .Err(status.error())
          .Int("task_id", taskID)
          .Msg("AUTO-PRINT: Failed to decode status response");
      continue;
    }
    const std::string& state = status->data.status;
    moduleLog().Debug().Int("task_id", taskID).Str("status", state).Msg("AUTO-PRINT: Polling task status");
    // PROCESSING is the only state that keeps polling; every other state, known or not, ends the
    // poll after one log line.
    if (state == "PROCESSING") continue;
    if (state == "ERROR") {
      moduleLog().Error().Int("task_id", taskID).Msg("AUTO-PRINT: Task finished with ERROR status. Stopping.");
    } else if (state == "FULL_SUCCESS" || state == "PARTIAL_SUCCESS") {
      // The address is required to be http or https before it becomes the job's URL.
      const std::string& document = status->data.publicUrl;
      if (document.empty()) {
        moduleLog().Warn().Int("task_id", taskID).Msg("AUTO-PRINT: Task success but publicUrl is empty. Stopping.");
      } else if (!isWebURL(document)) {
        moduleLog()
            .Warn()
            .Int("task_id", taskID)
            .Msg("AUTO-PRINT: Task success but publicUrl is not an http(s) address. Stopping.");
      } else {
        moduleLog()
            .Info()
            .Int("task_id", taskID)
            .Str("status", state)
            .Msg("AUTO-PRINT: Task ready! Enqueueing local print job.");
        enqueueLocalPrintJob(taskID, document, token, shopTypes, settings);
      }
    } else {
      moduleLog().Warn().Int("task_id", taskID).Str("status", state).Msg("AUTO-PRINT: Unknown task status. Stopping.");
    }
    return;
  }
}

}  // namespace

// Builds the listing query with fixed filters: not fulfilled by the platform, no advance
// fulfilment, not printed, no returns, first page only. "statuses" is left out when empty, while
// the empty modelIds, shopIds and shopTypes are still sent with empty values.
std::string ordersQuery(const std::string& shippingTimeTypes, int64_t pageSize, const std::string& statuses,
                        const std::string& packageStatuses, int64_t createTimeFrom, int64_t createTimeTo) {
  net::QueryValues values = {
      {"createTimeFrom", std::to_string(createTimeFrom)},
      {"createTimeTo", std::to_string(createTimeTo)},
      {"fulfilledByPlatform", "false"},
      {"isAdvanceFulfilment", "false"},
      {"isPrinted", "false"},
      {"isReturnRefund", "false"},
      {"modelIds", ""},
      {"packageStatuses", packageStatuses},
      {"page", "0"},
      {"shippingTimeTypes", shippingTimeTypes},
      {"shopIds", ""},
      {"shopTypes", ""},
      {"size", std::to_string(pageSize)},
  };
  if (!statuses.empty()) values.emplace_back("statuses", statuses);
  // Pairs sort by key bytes, so createTimeFrom comes first and "statuses" last, and the same
  // inputs always give the same text; case counts, so "isAdvanceFulfilment" sorts before
  // "isPrinted".
  std::sort(values.begin(), values.end());
  return net::EncodeQuery(values);
}

// Failing to get the device token, a transport failure, a non-200 status or unparsable JSON is an
// error, while an unexpected shape of the data only gives an empty list.
base::Result<std::vector<api::Json>> fetchOrders(const std::string& shippingTimeTypes, int64_t pageSize,
                                                 const std::string& statuses, const std::string& packageStatuses) {
  auto token = auth::GetDeviceAccessToken();
  if (!token) return std::unexpected(token.error());
  const base::Time now = app::Now();
  const std::string query =
      ordersQuery(shippingTimeTypes, pageSize, statuses, packageStatuses, oneMonthBefore(now), now.UnixSeconds());
  net::ClientRequest request = newRequest("GET", "/inventory/orders?" + query, *token, kFetchTimeout);
  asWebApplication(request);
  auto reply = send(request);
  if (!reply) return std::unexpected(reply.error());
  // The whole reply body goes into the error text.
  if (reply->status != 200) return base::Failf("API error: status {}, body: {}", reply->status, reply->body);
  auto parsed = api::ParseJSON(reply->body);
  if (!parsed) return std::unexpected(parsed.error());
  // A body of null alone reads as a reply without "data".
  if (parsed->is_null()) return ordersOfData(nullptr);
  if (!parsed->is_object()) return base::Fail("decode orders reply: not a JSON object");
  const auto data = parsed->find("data");
  // A missing data field is passed on as JSON null, which ordersOfData logs and turns into an
  // empty list.
  return ordersOfData(data == parsed->end() ? api::Json() : *data);
}

base::Status createPrintingTask(const std::vector<int64_t>& orderIDs, const std::vector<std::string>& shopTypes,
                                const AutoPrintSettings& settings, std::stop_token stop) {
  // An empty batch returns before the token is even requested.
  if (orderIDs.empty()) return base::Ok();
  auto token = auth::GetDeviceAccessToken();
  if (!token) return std::unexpected(token.error());
  api::Json body = api::Json::object();
  body["description"] = "";
  body["isAuto"] = true;
  body["orderIds"] = orderIDs;
  body["preserveOrderSequence"] = true;
  body["printOptions"] = api::ToJSON(settings.PrintOptions);
  net::ClientRequest request =
      newRequest("POST", "/inventory/printing_tasks/create_in_background", *token, kCreateTimeout);
  asWebApplication(request);
  request.headers.Set("Content-Type", "application/json");
  request.body = api::EncodeJSON(body);
  auto reply = send(request);
  if (!reply) return std::unexpected(reply.error());
  // Both 200 and 201 count as taken; any other status fails with the body included.
  if (reply->status != 200 && reply->status != 201) {
    return base::Failf("API error: status {}, body: {}", reply->status, reply->body);
  }
  auto created = decodeReply<CreatedTask>(reply->body);
  if (!created) return std::unexpected(created.error());
  const int64_t taskID = created->data.id;
  moduleLog()
      .Info()
      .Int("task_id", taskID)
      .Msg("AUTO-PRINT: Printing task created successfully. Starting status polling...");
  // The polling task gets its own copies of the token, shop types, settings and stop token, since
  // the caller's references may be gone once this returns; whatever happens there is only logged.
  app::Go([taskID, token = *token, shopTypes, settings, stop] {
    pollPrintingTask(taskID, token, shopTypes, settings, stop);
  });
  return base::Ok();
}

// True only when both hold: the configuration list has SHIPPING_WATERMARK with option ENABLED, and
// a stored watermark's "type" equals one of shopTypes. Either GET failing is an error, and the
// storage GET is skipped when the configuration says disabled.
base::Result<bool> isWatermarkEnabledForPlatforms(const std::string& token, const std::vector<std::string>& shopTypes) {
  auto configs =
      organizationGet<OrganizationConfigurationResponse>("/inventory/organizations/configurations", token, "config");
  if (!configs) return std::unexpected(configs.error());
  const auto enabled = std::find_if(configs->data.items.begin(), configs->data.items.end(), [](const auto& item) {
    // An item without an option counts as disabled.
    return item.configuration.code == "SHIPPING_WATERMARK" && item.option && item.option->code == "ENABLED";
  });
  if (enabled == configs->data.items.end()) return false;
  auto stored = organizationGet<WatermarkStorageResponse>(
      "/inventory/organizations/storage?type=SHIPPING_LABEL_WATERMARK&size=24", token, "storage");
  if (!stored) return std::unexpected(stored.error());
  for (const auto& item : stored->data.items) {
    // Parses without throwing: text that is not JSON yields a value that is not an object and is
    // skipped, as is any item whose "type" is missing or not a string.
    const api::Json value = api::Json::parse(item.value, nullptr, false);
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) continue;
    const std::string type = value["type"].get<std::string>();
    // An empty type never matches, even when shopTypes holds an empty string.
    if (!type.empty() && std::find(shopTypes.begin(), shopTypes.end(), type) != shopTypes.end()) return true;
  }
  return false;
}

// A failure here is only logged, and the task's document then goes unprinted; the one exception is
// a failed watermark check, which still queues the job, without a watermark.
void enqueueLocalPrintJob(int64_t taskID, const std::string& publicURL, const std::string& token,
                          const std::vector<std::string>& shopTypes, const AutoPrintSettings& settings) {
  // The identifier is made first because the watermark address embeds the job's own local file
  // address.
  auto id = newJobID();
  if (!id) {
    moduleLog().Error().Err(id.error()).Int("task_id", taskID).Msg("AUTO-PRINT: Failed to make a job identifier");
    return;
  }
  std::string watermarkURL;
  if (auto enabled = isWatermarkEnabledForPlatforms(token, shopTypes); !enabled) {
    moduleLog().Error().Err(enabled.error()).Int("task_id", taskID).Msg("AUTO-PRINT: Failed to check watermark status");
  } else if (*enabled) {
    // The local file address is query-escaped so that its reserved characters cannot break the
    // watermark address.
    watermarkURL = fmt::format("{}/raw-watermark/{}?localPdfUrl={}", WatermarkOrigin(), taskID,
                               net::QueryEscape(localFileURL(*id)));
    moduleLog()
        .Info()
        .Int("task_id", taskID)
        .Msg("AUTO-PRINT: Watermark enabled and matched platform. Adding watermark URL.");
  } else {
    moduleLog()
        .Info()
        .Int("task_id", taskID)
        .Msg("AUTO-PRINT: Watermark disabled or no platform match. Skipping watermark.");
  }
  PrintRequest req;
  req.Description = fmt::format("Tác vụ in #{}", taskID);
  req.Printer = settings.PrinterName;
  req.URL = publicURL;
  req.Type = "pdf";
  req.Copies = 1;
  req.WatermarkURL = watermarkURL;
  req.UseAuth = true;
  PrintJob job = newJob(*id, std::move(req), "", streamURLFor(*id));
  // Set after newJob, so that the address taken from the service's reply can reach only public
  // destinations.
  job.URLDestinations = net::Destinations::PublicOnly;
  // A false return is logged as a full queue; the job is dropped, and the task is not polled
  // again.
  if (enqueueJob(std::move(job))) {
    moduleLog()
        .Info()
        .Str("job_id", *id)
        .Str("printer", settings.PrinterName)
        .Msg("AUTO-PRINT: Local job enqueued successfully");
  } else {
    moduleLog().Error().Str("job_id", *id).Msg("AUTO-PRINT: Local job rejected, queue full");
  }
}

}  // namespace printer
