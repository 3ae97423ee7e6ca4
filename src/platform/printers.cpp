#include "platform/printers.h"

#include <cups/cups.h>

#include <memory>
#include <utility>

#include "base/password_mask.h"
#include "base/strings.h"
#include "platform/process.h"

namespace platform {

namespace {

constexpr double kPointsPerHundredthMillimetre = 72.0 / 2540.0;

struct ReasonStatus {
  std::string_view reason;
  std::string_view status;
};
constexpr ReasonStatus kReasonStatuses[] = {
    {"offline", "Offline"},
    {"media-empty", "Out of Paper"},
    {"media-needed", "Out of Paper"},
    {"media-jam", "Paper Jam"},
    {"output-area-full", "Output Bin Full"},
    {"input-tray-missing", "Paper Problem"},
    {"toner-empty", "No Toner"},
    {"marker-supply-empty", "No Toner"},
    {"toner-low", "Low Toner"},
    {"marker-supply-low", "Low Toner"},
    {"door-open", "Door Open"},
    {"cover-open", "Door Open"},
    {"interlock-open", "Door Open"},
};

std::string_view reasonStatus(std::string_view reason) {
  if (reason.ends_with("-warning")) return {};
  for (std::string_view suffix : {"-error", "-report"}) {
    if (reason.ends_with(suffix)) {
      reason.remove_suffix(suffix.size());
      break;
    }
  }
  for (const auto& entry : kReasonStatuses) {
    if (entry.reason == reason) return entry.status;
  }
  return {};
}

std::string option(const cups_dest_t& dest, const char* name) {
  const char* value = cupsGetOption(name, dest.num_options, dest.options);
  return value != nullptr ? value : "";
}

// "ipp://user:secret@host/printers/x" -> "ipp://host/printers/x".
std::string withoutUserInfo(const std::string& uri) {
  const auto authority = base::FindAuthority(uri, "/");
  if (!authority || !authority->hasUserInfo()) return uri;
  return uri.substr(0, authority->start) + uri.substr(authority->host);
}

std::string queueName(const cups_dest_t& dest) {
  std::string name = dest.name;
  if (dest.instance != nullptr) name += std::string("/") + dest.instance;
  return name;
}

struct DestsFree {
  int count;
  void operator()(cups_dest_t* dests) const { cupsFreeDests(count, dests); }
};

}  // namespace

std::string PrinterStatusName(int state, bool accepting, std::string_view reasons) {
  for (const std::string& reason : base::Split(reasons, ",")) {
    if (const auto status = reasonStatus(base::TrimSpace(reason)); !status.empty()) return std::string(status);
  }
  if (state == IPP_PSTATE_STOPPED || !accepting) return "Stopped";
  if (state == IPP_PSTATE_IDLE) return "Idle";
  if (state == IPP_PSTATE_PROCESSING) return "Printing";
  return "Unknown";
}

base::Result<std::vector<PrinterQueue>> ListPrinterQueues() {
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  std::unique_ptr<cups_dest_t, DestsFree> owned(dests, DestsFree{count});
  // No queue at all is "not found"; a scheduler out of reach is an error.
  if (count == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
    return base::Failf("CUPS scheduler not reachable: {}", cupsLastErrorString());
  }
  std::vector<PrinterQueue> queues;
  for (int i = 0; i < count; ++i) {
    const cups_dest_t& dest = dests[i];
    PrinterQueue queue;
    queue.name = queueName(dest);
    queue.isDefault = dest.is_default != 0;
    const std::string state = option(dest, "printer-state");
    queue.status =
        PrinterStatusName(state.empty() ? 0 : std::atoi(state.c_str()),
                          option(dest, "printer-is-accepting-jobs") != "false", option(dest, "printer-state-reasons"));
    queue.driver = option(dest, "printer-make-and-model");
    queue.port = withoutUserInfo(option(dest, "device-uri"));
    queues.push_back(std::move(queue));
  }
  return queues;
}

std::optional<PageSize> PrinterMediaSize(const std::string& queue) {
  const size_t slash = queue.find('/');
  const std::string name = queue.substr(0, slash);
  const std::string instance = slash == std::string::npos ? "" : queue.substr(slash + 1);
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), instance.empty() ? nullptr : instance.c_str());
  if (dest == nullptr) return std::nullopt;
  std::unique_ptr<cups_dest_t, DestsFree> owned(dest, DestsFree{1});
  std::unique_ptr<cups_dinfo_t, decltype(&cupsFreeDestInfo)> info(cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest),
                                                                  cupsFreeDestInfo);
  if (info == nullptr) return std::nullopt;
  // The owner's default for the queue (lpoptions), else the queue's own
  // "media-default". cupsGetDestMediaDefault reads only the former and
  // answers US Letter without it, whatever paper the queue holds.
  const char* media = cupsGetOption(CUPS_MEDIA, dest->num_options, dest->options);
  if (media == nullptr) {
    ipp_attribute_t* queueDefault = cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info.get(), CUPS_MEDIA);
    media = queueDefault != nullptr ? ippGetString(queueDefault, 0, nullptr) : nullptr;
  }
  if (media == nullptr) return std::nullopt;
  cups_size_t size{};
  if (!cupsGetDestMediaByName(CUPS_HTTP_DEFAULT, dest, info.get(), media, CUPS_MEDIA_FLAGS_DEFAULT, &size)) {
    // A name the queue does not list still gives its size when it is a PWG
    // name ("iso_a6_105x148mm").
    const pwg_media_t* named = pwgMediaForPWG(media);
    if (named == nullptr) return std::nullopt;
    size.width = named->width;
    size.length = named->length;
  }
  if (size.width <= 0 || size.length <= 0) return std::nullopt;
  return PageSize{size.width * kPointsPerHundredthMillimetre, size.length * kPointsPerHundredthMillimetre};
}

base::Result<std::string> SubmitPrintFile(const std::string& queue, const std::string& title, const std::string& file,
                                          std::chrono::milliseconds timeout) {
  auto run = Run({"lp", "-d", queue, "-t", title, "--", file}, timeout);
  if (!run) return std::unexpected(run.error());
  const std::string output(base::TrimSpace(run->out + run->err));
  if (!run->status.ok()) return base::Failf("lp failed: {}, output: {}", run->status.describe(), output);
  return output;
}

}  // namespace platform
