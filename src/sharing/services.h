// What the sharing subsystem gives the web front end, made once at
// assembly over the store's connection pool: the session ends (installed
// for the guard), the live-view hub with its feed, and the share links.
//
// Thread safety: the members are set once and only read afterwards.
#pragma once

#include <memory>

#include "reql/pool.h"
#include "sharing/live_hub.h"
#include "sharing/session_ends.h"
#include "sharing/shares.h"

namespace plexora::sharing {

struct Services {
  std::shared_ptr<StoredSessionEnds> sessions;
  std::shared_ptr<LiveHub> live;
  std::shared_ptr<ShareStore> shares;

  // Ends the feeds (the process is stopping).
  void Stop() {
    if (sessions) sessions->Stop();
    if (live) live->Stop();
  }
};

// Opens both feeds and installs the session ends for the guard.
std::shared_ptr<Services> StartServices(std::shared_ptr<reql::Pool> pool);

}  // namespace plexora::sharing
