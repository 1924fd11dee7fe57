#include "api/http_server.h"

namespace plexora::api {

// Fixed at load time and never changed: the order is part of the routing
// contract (groups register their rows in this order).
const std::vector<routeHandlerRegisterFn>& routeHandlers() {
  static const std::vector<routeHandlerRegisterFn> kGroups = {
      registerDashboardRoutes, registerLoginRoutes,      registerRegisterRoutes,
      registerRenderRoutes,    registerDataSourceRoutes,
  };
  return kGroups;
}

}  // namespace plexora::api
