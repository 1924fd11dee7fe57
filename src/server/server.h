// Server: the top-level object of the process, holding the web front end and
// the store it shares. One per process, alive until the process ends.
#pragma once

#include <memory>
#include <string>

#include "api/http_server.h"
#include "base/result.h"
#include "server/settings.h"
#include "stores/store.h"

namespace plexora::server {

struct Server {
  std::unique_ptr<api::HttpServer> HttpServer;
  std::shared_ptr<stores::Store> Store;  // the same store HttpServer holds

  // Serves until the listener fails; returns the listener's error.
  Error ListenAndServe() { return HttpServer->ListenAndServe(); }
};

// Assembles the Server from `settings`: the store (which ends the process
// with status 2 when the database cannot be reached), the renderer on
// `data_dir` + "/png" and "_vendor/phantomjs", and the HttpServer on the
// settings' port.
Result<std::unique_ptr<Server>> NewServer(const Settings& settings, std::string data_dir = "data");

}  // namespace plexora::server
