// The document server's command line, shaped like RethinkDB's own:
//   --bind ADDR            address to listen on (default 127.0.0.1; "all" for every interface)
//   --driver-port N        client driver port (default 28015)
//   --directory DIR        data directory (default data/db)
//   --initial-password P   the admin's password for a new directory (default
//                          $PLEXORA_DB_AUTH_KEY, the key the web server sends, else empty)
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
  bool password_given = false;  // --initial-password was on the command line
};

// The password for a new directory when the command line gave none: the
// web server's PLEXORA_DB_AUTH_KEY, so that one settings file serves both
// (and the password stays off the command line, which other users can read).
inline constexpr const char* kPasswordVariable = "PLEXORA_DB_AUTH_KEY";

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);
std::string UsageText();

}  // namespace plexora::docserver
