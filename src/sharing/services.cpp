#include "sharing/services.h"

#include "auth/session_ends.h"

namespace plexora::sharing {

std::shared_ptr<Services> StartServices(std::shared_ptr<reql::Pool> pool) {
  auto services = std::make_shared<Services>();
  services->sessions = std::make_shared<StoredSessionEnds>(pool);
  services->live = std::make_shared<LiveHub>();
  services->live->StartFeed(pool->options());
  services->shares = std::make_shared<ShareStore>(pool);
  auth::SetSessionEnds(services->sessions);
  return services;
}

}  // namespace plexora::sharing
