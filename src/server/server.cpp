/*
 * Builds the process's object graph: one store, shared by the web front end and the Server, and a
 * renderer handed to the front end.
 */
#include "server/server.h"

#include "components/phantom_renderer.h"

namespace plexora::server {

Result<std::unique_ptr<Server>> NewServer(std::string port, std::string data_dir) {
  std::shared_ptr<stores::Store> store = stores::New();
  auto renderer =
      std::make_shared<components::PhantomRenderer>(data_dir + "/png", "_vendor/phantomjs");
  auto server = std::make_unique<Server>();
  server->HttpServer =
      std::make_unique<api::HttpServer>(std::move(port), store, std::move(renderer));
  // Moved only now, because HttpServer needed its own copy first.
  server->Store = std::move(store);
  return server;
}

}  // namespace plexora::server
