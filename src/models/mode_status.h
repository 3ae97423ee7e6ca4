#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "api/fields.h"
#include "base/time.h"

namespace models {

// One running capture mode of one camera ("record", "view" or "qr"), as
// routes and the "camera/mode/status" message show it.
struct ModeStatus {
  std::string name;
  base::Time expiration;
  api::Int64 remainingSec = 0;  // whole seconds left when the list was built
  // Only on "record": whether the capture delivers.
  std::optional<bool> isHealthy;

  static constexpr auto jsonFields() {
    using api::field;
    return std::tuple{field("name", &ModeStatus::name), field("expiration", &ModeStatus::expiration),
                      field("remainingSec", &ModeStatus::remainingSec),
                      field("isHealthy", &ModeStatus::isHealthy, api::kOmitEmpty)};
  }
};

}  // namespace models
