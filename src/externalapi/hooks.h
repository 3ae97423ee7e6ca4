#pragma once

#include <cstdint>
#include <functional>

namespace externalapi {

// The organisation of the signed-in account (0 when unknown), provided by the
// configuration store. Written once during start-up, then only read.
inline std::function<int64_t()> OrganizationIDProvider;

}  // namespace externalapi
