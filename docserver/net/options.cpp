#include "docserver/net/options.h"

#include <charconv>

namespace plexora::docserver {

std::string UsageText() {
  return "Usage: docserver [OPTIONS]\n"
         "A document server that speaks RethinkDB's client protocol.\n"
         "\n"
         "  --bind ADDR            address to listen on; \"all\" for every interface\n"
         "                         (default 127.0.0.1)\n"
         "  --driver-port N        port for client driver connections (default 28015)\n"
         "  --directory DIR        where the data lives (default data/db)\n"
         "  --initial-password P   the admin's password when the directory is new\n"
         "                         (default $PLEXORA_DB_AUTH_KEY, else empty)\n"
         "  --help                 print this text\n";
}

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool has_value = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "--help" || arg == "-h") {
      cl.help = true;
      continue;
    }
    if (arg != "--bind" && arg != "--driver-port" && arg != "--directory" &&
        arg != "--initial-password") {
      return Error("Unrecognized option: " + args[i], ErrorCode::kInvalid);
    }
    if (!has_value) {
      if (i + 1 >= args.size())
        return Error("Option " + arg + " needs a value", ErrorCode::kInvalid);
      value = args[++i];
    }
    if (arg == "--bind") {
      cl.server.bind = value == "all" ? "0.0.0.0" : value;
    } else if (arg == "--driver-port") {
      int port = -1;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || p != value.data() + value.size() || port < 0 || port > 65535) {
        return Error("Invalid --driver-port: " + value, ErrorCode::kInvalid);
      }
      cl.server.port = port;
    } else if (arg == "--directory") {
      if (value.empty()) return Error("--directory needs a path", ErrorCode::kInvalid);
      cl.server.directory = value;
    } else {
      cl.server.initial_password = value;
      cl.password_given = true;
    }
  }
  return cl;
}

}  // namespace plexora::docserver
