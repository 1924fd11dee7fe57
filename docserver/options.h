// The document server's command line, shaped like RethinkDB's own:
//   --bind ADDR            address to listen on (default 127.0.0.1; "all" for every interface)
//   --driver-port N        client driver port (default 28015)
//   --directory DIR        data directory (default data/db)
//   --initial-password P   the admin's password for a new directory (default empty)
//   --help
// Both "--flag value" and "--flag=value" are accepted.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "docserver/net/server.h"

namespace plexora::docserver {

struct CommandLine {
  ServerOptions server;
  bool help = false;
};

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);
std::string UsageText();

}  // namespace plexora::docserver
