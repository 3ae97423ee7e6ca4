#pragma once

// Auto-print: labels of orders that are ready to ship, printed without
// anybody asking. A loop looks at the order-management service every turn
// (10 s); each of its two rules (normal orders, and instant orders as the
// express rule) runs when it is enabled and its interval has passed since
// its last successful look, and turns enough waiting orders into one
// printing task (oms_tasks.h). The settings live in memory, are read and
// changed through /api/printer/auto-config and stored under the settings key
// "printer_auto_print".
//
// Limits of every settings record the route accepts (not of one loaded at
// start):
//   normalOrders.interval   under 5 -> 5, above 180 -> 180     (minutes)
//   expressOrders.interval  0 or less -> 1, above 180 -> 180
//   *.minOrders             0 or less -> 1, above 200 -> 200
//   *.maxOrders             0 or less -> 1, above 100 -> 100
// A rule whose minOrders is above its maxOrders is kept but can never fire
// (at most maxOrders are asked for): it is logged as a warning.

#include <optional>
#include <stop_token>
#include <string>
#include <tuple>

#include "api/fields.h"
#include "net/http.h"

namespace printer {

struct AutoPrintRule {
  bool Enabled = false;
  api::Int64 Interval = 5;  // minutes
  api::Int64 MinOrders = 10;
  api::Int64 MaxOrders = 20;

  static constexpr auto jsonFields() {
    using api::field;
    using R = AutoPrintRule;
    return std::tuple{field("enabled", &R::Enabled), field("interval", &R::Interval), field("minOrders", &R::MinOrders),
                      field("maxOrders", &R::MaxOrders)};
  }
};

struct PrintOption {
  std::string ShopType;
  std::string DocumentType;
  std::string DocumentSize;

  static constexpr auto jsonFields() {
    using api::field;
    using O = PrintOption;
    return std::tuple{field("shopType", &O::ShopType), field("documentType", &O::DocumentType),
                      field("documentSize", &O::DocumentSize, api::kOmitEmpty)};
  }
};

struct PrintOptions {
  api::NullableList<PrintOption> Options;

  static constexpr auto jsonFields() { return std::tuple{api::field("options", &PrintOptions::Options)}; }
};

struct AutoPrintSettings {
  AutoPrintRule NormalOrders;
  AutoPrintRule ExpressOrders;
  printer::PrintOptions PrintOptions{{{"shopee", "THERMAL_AIR_WAYBILL", ""}, {"tiktok", "SHIPPING_LABEL", "A6"}}};
  std::optional<std::string> SortCriteria;
  std::string PrinterName;  // empty: the default printer

  static constexpr auto jsonFields() {
    using api::field;
    using S = AutoPrintSettings;
    return std::tuple{field("normalOrders", &S::NormalOrders), field("expressOrders", &S::ExpressOrders),
                      field("printOptions", &S::PrintOptions), field("sortCriteria", &S::SortCriteria),
                      field("printerName", &S::PrinterName)};
  }
};

// Brings the record's values into the limits above.
void clampAutoPrintSettings(AutoPrintSettings& settings);

AutoPrintSettings currentAutoPrintSettings();

// GET: the settings; POST: a partial update (keys left out keep their
// values, inside the rules and the options list too); 405 otherwise.
void autoConfigHandler(net::ResponseWriter& w, net::Request& r);

// Replaces the settings by the stored ones (as stored: fields they lack are
// off, 0 or empty, and no limits apply); keeps the defaults when there are
// none that can be read.
void loadAutoPrintSettings();

// The loop, until the stop is requested.
void autoPrintWorker(std::stop_token stop);

// Puts the settings and the times of the last looks back to their start
// (tests).
void resetAutoPrintForTest();

}  // namespace printer
