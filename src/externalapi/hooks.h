#pragma once

#include <cstdint>
#include <functional>

namespace externalapi {

// The organisation of the signed-in account (0 when unknown): the
// configuration store's GetOrganizationID, installed by camera's Init. Written
// once during start-up, then only read. Called from the request task of every
// order-service call, with no lock held; it takes the store lock itself.
inline std::function<int64_t()> OrganizationIDProvider;

}  // namespace externalapi
