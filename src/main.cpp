// The process entry: read PORT, announce the start, assemble the Server and
// serve until the listener fails.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "auth/session_store.h"
#include "base/log.h"
#include "server/server.h"

namespace {

std::string PortFromEnvironment() {
  const char* port = std::getenv("PORT");
  if (port == nullptr || *port == '\0') return "3838";
  return port;
}

}  // namespace

int main() {
  using namespace plexora;

  // The signing key belongs to the session store, which is ready before
  // anything is served; a missing or unusable key stops the start here.
  if (auto key = auth::InitSessionStore(); !key) {
    std::fprintf(stderr, "%s\n", key.error().message().c_str());
    return 2;
  }

  std::string port = PortFromEnvironment();
  log::Info("Starting Plexora-Pro v.1-alpha");

  auto server = server::NewServer(port);
  if (!server) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    log::Flush();
    return 2;
  }

  Error err = (*server)->ListenAndServe();
  log::Error("ListenAndServe failed: " + err.message());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  log::Flush();
  // A server that could not listen, or stopped listening, has failed: its
  // supervisor must not read this end as success.
  return 1;
}
