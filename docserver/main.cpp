// The document server: RethinkDB's client protocol over a durable SQLite
// store. See docserver/net/options.h for the command line.
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "base/log.h"
#include "base/service_notify.h"
#include "docserver/net/options.h"
#include "docserver/net/server.h"

int main(int argc, char** argv) {
  using namespace plexora;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = docserver::ParseCommandLine(args);
  if (!cl.ok()) {
    std::cerr << cl.error().message() << "\n\n" << docserver::UsageText();
    return 1;
  }
  if (cl->help) {
    std::cout << docserver::UsageText();
    return 0;
  }
  TakeNotifySocket();
  if (!cl->password_given) {
    if (const char* key = std::getenv(docserver::kPasswordVariable))
      cl->server.initial_password = key;
  }

  // SIGTERM and SIGINT stay blocked in every thread the server starts; the
  // event loop unblocks them on its own thread once it handles them, so a
  // signal never ends the process half-way through opening the data.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Large blocks (stored documents' text, big results) come from and go
  // back to the system at once, and freed memory at the top of a heap is
  // returned early, so memory falls back after a burst of big queries
  // instead of staying at its peak.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);

  log::Info("Running docserver (RethinkDB protocol %v)", "V0_3, V0_4, V1_0");
  log::Info("Using data directory %v", cl->server.directory);
  auto server = docserver::DocServer::Start(cl->server);
  if (!server.ok()) {
    log::Error("%v", server.error().message());
    log::Flush();
    return 1;
  }
  log::Info("Listening for client driver connections on %v:%v", cl->server.bind, (*server)->port());
  log::Info("Server ready");
  NotifyServiceManager("READY=1");
  (*server)->Run();
  log::Info("Storage closed; exiting.");
  log::Flush();
  return 0;
}
