#pragma once

// What a scanned code means, by the first rule that applies:
//   1. "http..." that is no carrier's tracking link   ignored
//   2. "MWSTOP", "STOP", "MW.RECORD.STOP"              stop the recording
//   3. staff card                                      the station's packing staff member
//      "MW.EMPLOYEE.<member>" (organisation member) or
//      "MW.RECORD.STAFF.<id>" (packing staff, the printed cards)
//   4. "BARCODE", "QR", "NONE"                         scan mode of the station's QR camera
//   5. "MW.TYPE.PACKING|UNBOXING|OTHER"                the station's video type
//   6. "MW.ITEM.RESET"                                 reset item checking
//   7. "MW.ITEM.SKIP"                                  skip item checking
//   8. anything else                                   an order code (a tracking link whole)
// Rules 2, 6 and 7 and the "http" test compare exactly; 3 to 5 compare an
// upper-cased copy, so lower-case commands still count.

#include <string>
#include <string_view>
#include <vector>

namespace orchestrator {

enum class CodeKind { Ignored, Stop, StaffMember, StaffCard, ScanMode, VideoType, ItemReset, ItemSkip, Order };

struct CodeMeaning {
  CodeKind kind = CodeKind::Order;
  // StaffMember, StaffCard: the identifier after the prefix, case kept (may
  // be empty); ScanMode: "barcode", "qr" or "none"; VideoType: "packing",
  // "unboxing" or "other".
  std::string value;

  bool operator==(const CodeMeaning&) const = default;
};

CodeMeaning ClassifyCode(std::string_view code, const std::vector<std::string>& trackingLinkPrefixes);

// The address prefixes of the two carriers' tracking pages: the built-in
// ones, or the comma-separated list in KIVANDOR_TRACKING_LINK_PREFIXES.
std::vector<std::string> TrackingLinkPrefixes();

}  // namespace orchestrator
