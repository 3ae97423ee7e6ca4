#pragma once

// Auto-print's client of the order-management service: the orders ready to
// ship, printing tasks (one label document for a batch of orders, built by
// the service in the background and polled here), whether the batch's
// documents carry the organisation's label watermark, and the local print
// job of a finished document. Every request carries the device access
// token; none follows a redirect, so that the token goes nowhere else.

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "api/fields.h"
#include "base/error.h"
#include "printer/auto_print.h"

namespace printer {

// The orders of GET /inventory/orders with these filters, created within
// the last calendar month; only the object elements of the reply's list.
base::Result<std::vector<api::Json>> fetchOrders(const std::string& shippingTimeTypes, int64_t pageSize,
                                                 const std::string& statuses, const std::string& packageStatuses);

// The query of that request, keys in ascending order, values escaped.
std::string ordersQuery(const std::string& shippingTimeTypes, int64_t pageSize, const std::string& statuses,
                        const std::string& packageStatuses, int64_t createTimeFrom, int64_t createTimeTo);

// Asks the service to build the batch's document and starts polling the
// task in a task of its own (until the stop is requested); returns once
// the service has taken the task. Nothing is asked for an empty batch.
base::Status createPrintingTask(const std::vector<int64_t>& orderIDs, const std::vector<std::string>& shopTypes,
                                const AutoPrintSettings& settings, std::stop_token stop);

// Whether the organisation's label watermark applies to one of the shop
// platforms.
base::Result<bool> isWatermarkEnabledForPlatforms(const std::string& token, const std::vector<std::string>& shopTypes);

// Queues the task's document as a local print job of one copy, with the
// watermark page of the task when the watermark applies.
void enqueueLocalPrintJob(int64_t taskID, const std::string& publicURL, const std::string& token,
                          const std::vector<std::string>& shopTypes, const AutoPrintSettings& settings);

}  // namespace printer
