/*
 * Registers the module's two routes with their handlers. Members accepts only GET, order notes
 * accepts GET and POST, and any other method gets METHOD_NOT_ALLOWED.
 */
#include "externalapi/externalapi.h"

#include "api/route_table.h"
#include "externalapi/routes.h"

namespace externalapi {

void Init() {
  api::HandleRoutes({
      {"/api/external/organization/members", api::only({"GET"}, "METHOD_NOT_ALLOWED", "method not allowed"),
       organizationMembersHandler},
      {"/api/external/order/notes", api::only({"GET", "POST"}, "METHOD_NOT_ALLOWED", "method not allowed"),
       orderNotesHandler},
  });
}

}  // namespace externalapi
