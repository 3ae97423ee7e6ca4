/*
 * Decides what a scanned code means by testing fixed rules in order, where the first match wins
 * and anything left over is an order code. Exact tests run on the code as scanned, while staff
 * prefixes, scan modes and video types are tested on an upper-cased copy. The tracking-link
 * prefixes come from the caller, normally from TrackingLinkPrefixes, which reads a comma-separated
 * environment variable or falls back to the built-in list.
 */
#include "orchestrator/code_rules.h"

#include <cstdlib>

#include "base/env.h"
#include "base/strings.h"

namespace orchestrator {

namespace {

constexpr std::string_view kStaffMemberPrefix = "MW.EMPLOYEE.";
constexpr std::string_view kStaffCardPrefix = "MW.RECORD.STAFF.";

const char* const kDefaultTrackingLinkPrefixes[] = {"https://spx.vn/track", "https://donhang.ghn.vn/"};

bool isOneOf(std::string_view code, std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    if (code == value) return true;
  }
  return false;
}

// A code is ignored only when it starts with lower-case "http" and with none of the prefixes.
// Empty prefixes are skipped because starts_with("") would match every address and so ignore
// nothing.
bool isIgnoredAddress(std::string_view code, const std::vector<std::string>& trackingLinkPrefixes) {
  if (!code.starts_with("http")) return false;
  for (const std::string& prefix : trackingLinkPrefixes) {
    if (!prefix.empty() && code.starts_with(prefix)) return false;
  }
  return true;
}

}  // namespace

CodeMeaning ClassifyCode(std::string_view code, const std::vector<std::string>& trackingLinkPrefixes) {
  if (isIgnoredAddress(code, trackingLinkPrefixes)) return {CodeKind::Ignored, ""};
  if (isOneOf(code, {"MWSTOP", "STOP", "MW.RECORD.STOP"})) return {CodeKind::Stop, ""};
  // The value returned is cut from the original code, so its case is kept. std::min keeps substr
  // in range if the upper-cased copy is ever longer than the code.
  const std::string upper = base::ToUpper(code);
  if (upper.starts_with(kStaffMemberPrefix)) {
    // Example: "mw.employee.Ab12" matches through the upper-cased copy and gives the value "Ab12".
    // A bare prefix gives an empty value.
    return {CodeKind::StaffMember, std::string(code.substr(std::min(code.size(), kStaffMemberPrefix.size())))};
  }
  if (upper.starts_with(kStaffCardPrefix)) {
    return {CodeKind::StaffCard, std::string(code.substr(std::min(code.size(), kStaffCardPrefix.size())))};
  }
  if (isOneOf(upper, {"BARCODE", "QR", "NONE"})) return {CodeKind::ScanMode, base::ToLower(upper)};
  if (isOneOf(upper, {"MW.TYPE.PACKING", "MW.TYPE.UNBOXING", "MW.TYPE.OTHER"})) {
    // Example: "mw.type.Packing" upper-cases to "MW.TYPE.PACKING", the 8-character "MW.TYPE." is
    // dropped, and the value becomes "packing".
    return {CodeKind::VideoType, base::ToLower(upper.substr(std::string_view("MW.TYPE.").size()))};
  }
  // Exact comparison, so "mw.item.reset" falls through to an order code.
  if (code == "MW.ITEM.RESET") return {CodeKind::ItemReset, ""};
  if (code == "MW.ITEM.SKIP") return {CodeKind::ItemSkip, ""};
  return {CodeKind::Order, ""};
}

std::vector<std::string> TrackingLinkPrefixes() {
  // A variable that is unset or only spaces means the defaults. Otherwise entries are trimmed and
  // blanks dropped: " a , ,b" gives {"a", "b"}, and a value of only commas gives an empty list.
  const std::string configured = base::Getenv("KIVANDOR_TRACKING_LINK_PREFIXES");
  if (base::TrimSpace(configured).empty()) {
    return {std::begin(kDefaultTrackingLinkPrefixes), std::end(kDefaultTrackingLinkPrefixes)};
  }
  std::vector<std::string> prefixes;
  for (const std::string& entry : base::Split(configured, ",")) {
    const std::string_view prefix = base::TrimSpace(entry);
    if (!prefix.empty()) prefixes.emplace_back(prefix);
  }
  return prefixes;
}

}  // namespace orchestrator
