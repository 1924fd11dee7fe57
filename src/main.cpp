// The process entry: read the settings, announce the start, assemble the
// Server and serve until the listener fails or a stop signal comes.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "auth/session_store.h"
#include "base/log.h"
#include "base/service_notify.h"
#include "components/running_children.h"
#include "http/middleware.h"
#include "server/server.h"
#include "server/settings.h"
#include "server/stop_signals.h"

namespace {

std::string PortFromEnvironment() {
  const char* port = std::getenv("PORT");
  if (port == nullptr || *port == '\0') return "3838";
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace plexora;

  if (argc > 1) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
      std::fputs(server::HelpText().c_str(), stdout);
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::printf("Plexora-Pro %.*s\n", static_cast<int>(server::kVersion.size()),
                  server::kVersion.data());
      return 0;
    }
    std::fprintf(stderr, "plexora: unknown argument \"%s\"\n\n%s", argv[1],
                 server::HelpText().c_str());
    return 2;
  }

  // Big buffers (request bodies, dashboards, query answers) are mapped for
  // themselves and given back to the system when freed. The C library
  // would otherwise raise this bound after the first such free and serve
  // later big buffers from its heaps, which keep what is freed: a few big
  // requests would leave the process at several times their size, idle.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  TakeNotifySocket();

  // Colour codes are for a terminal; a journal or a file would keep them
  // as noise. Under journald each line carries its priority instead.
  http::SetAccessLogColours(::isatty(STDOUT_FILENO) == 1);
  log::SetPriorityPrefixes(log::StdoutIsJournal());

  // Before any thread starts, so that every thread inherits the block.
  server::BlockStopSignals();
  server::IgnoreBrokenPipes();

  if (auto checked = server::CheckSettings(); !checked) {
    std::fprintf(stderr, "%s\n", checked.error().message().c_str());
    return 2;
  }

  auto dirs = server::EnterDirectories();
  if (!dirs) {
    std::fprintf(stderr, "%s\n", dirs.error().message().c_str());
    return 2;
  }

  // The signing key belongs to the session store, which is ready before
  // anything is served; a missing or unusable key stops the start here.
  if (auto key = auth::InitSessionStore(dirs->data + "/session.key"); !key) {
    std::fprintf(stderr, "%s\n", key.error().message().c_str());
    return 2;
  }

  std::string port = PortFromEnvironment();
  log::Info("Starting Plexora-Pro v.1-alpha");

  auto server = server::NewServer(port, dirs->data);
  if (!server) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    log::Flush();
    return 2;
  }

  // A stop: no new connections, the requests in progress get up to 10 s,
  // renders end at once as at their time limit (a browser is the one thing
  // that could hold the stop up), and the log is written out before the
  // process ends by the signal.
  api::HttpServer* http_server = (*server)->HttpServer.get();
  server::WatchStopSignals([http_server](int sig) {
    NotifyServiceManager("STOPPING=1");
    log::Info("Stopping on signal %v: finishing the requests in progress", sig);
    http_server->Shutdown(std::chrono::seconds(10));
    components::EndAllChildren();
  });

  Error err = (*server)->ListenAndServe();
  if (int sig = server::StopSignal(); sig != 0) {
    components::EndAllChildren();
    log::Info("Stopped");
    log::Flush();
    server::EndBySignal(sig);
  }
  log::Error("ListenAndServe failed: " + err.message());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  log::Flush();
  // A server that could not listen, or stopped listening, has failed: its
  // supervisor must not read this end as success.
  return 1;
}
