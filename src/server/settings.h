// The process's settings: what `plexora --help` prints, the version, and
// where the assets and the data live.
//
//   PLEXORA_HOME  the directory holding public/, views/ and _vendor/; the
//                 process runs there (default: the working directory)
//   PLEXORA_DATA  where the images, the session key (and, by convention,
//                 the document server's directory) go (default "data");
//                 a relative path is taken from the starting directory
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/version.h"

namespace plexora::server {

using plexora::kVersion;

// The usage line and the settings table, one setting a row.
std::string HelpText();

struct Directories {
  std::string home;  // absolute
  std::string data;  // absolute
};

// Refuses settings that would quietly weaken the server: a
// PLEXORA_METRICS_TOKEN that is set but empty would leave /metrics open
// while its operator believes it is closed.
Result<void> CheckSettings();

// Reads PLEXORA_HOME and PLEXORA_DATA (empty counts as unset), makes the
// data directory when it is missing, points the renderer's
// PLEXORA_RENDER_DIR into it unless that is set, and moves the process into
// the home directory. Errors name the setting and the path. Call it before
// any thread starts (it sets the environment).
Result<Directories> EnterDirectories();

}  // namespace plexora::server
