#include "server/server.h"

#include "components/phantom_renderer.h"
#include "datasources/proxy.h"
#include "sharing/services.h"
#include "stores/rethink_store.h"

namespace plexora::server {

Result<std::unique_ptr<Server>> NewServer(const Settings& settings, std::string data_dir) {
  // Checked before the store is opened: a bad setting ends the start
  // without touching the database.
  if (auto checked = CheckSettings(settings); !checked) return checked.error();
  if (!settings.datasources) return settings.datasources.error();
  std::shared_ptr<stores::Store> store = stores::New(settings.database);
  auto renderer =
      std::make_shared<components::PhantomRenderer>(data_dir + "/png", "_vendor/phantomjs");
  auto server = std::make_unique<Server>();
  server->HttpServer = std::make_unique<api::HttpServer>(settings.port, store, std::move(renderer));
  server->HttpServer->SetProxy(std::make_shared<datasources::Proxy>(*settings.datasources));
  server->HttpServer->SetMetricsToken(*settings.metrics_token);
  server->HttpServer->SetListenerOptions(settings.listener);
  // Share links, live views and session ends watch the database's own
  // tables, so they need the RethinkDB store's pool.
  if (auto rethink = std::dynamic_pointer_cast<stores::rethinkStore>(store)) {
    server->HttpServer->SetSharing(sharing::StartServices(rethink->session));
  }
  server->Store = std::move(store);
  return server;
}

}  // namespace plexora::server
