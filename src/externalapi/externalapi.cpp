#include "externalapi/externalapi.h"

#include "api/api.h"
#include "externalapi/routes.h"

namespace externalapi {

void Init() {
  api::HandleFunc("api/external/organization/members", organizationMembersHandler);
  api::HandleFunc("api/external/order/notes", orderNotesHandler);
}

}  // namespace externalapi
