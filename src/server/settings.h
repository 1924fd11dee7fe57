// The process's settings: the one list of them (name, default, meaning),
// from which `plexora --help` and README's settings table are made, and the
// one read of the environment, at start, into a Settings value whose parts
// go down to the libraries as their own option structs.
//
//   Settings settings = ParseSettings(ReadEnvironment());
//   if (auto checked = CheckSettings(settings); !checked) ...  // exit 2
//
// A part that cannot be read holds its error, with a message naming the
// variable, and the start reports it at the step that needs that part: the
// metrics token and the session's before the banner, on standard error;
// the data sources' before the store is made; the database's as the
// store's critical line (exit 2), as an unreachable server is; the
// listener's as the listener's error (exit 1), as a port it cannot bind is.
//
// The renderer's settings (PLEXORA_CHROMIUM, PLEXORA_RENDER_*) are listed
// here but read by _vendor/phantomjs, which inherits the environment; the
// server only points PLEXORA_RENDER_DIR into the data directory. The
// service manager's NOTIFY_SOCKET and JOURNAL_STREAM are its protocol, not
// settings, and stay with the code that speaks it (base/).
//
// Thread safety: read once on the main thread before any other starts;
// only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "auth/session_store.h"
#include "base/result.h"
#include "base/version.h"
#include "datasources/settings.h"
#include "http/connection.h"
#include "stores/rethink_store.h"

namespace plexora::server {

using plexora::kVersion;

// One setting: its variable, the value taken when it is unset (or empty,
// for every setting where empty counts as unset), the default as the
// table shows it when that is not simply `fallback`, and what it means.
// `shown` and `meaning` are Markdown: `code` marks names and values.
struct SettingRow {
  std::string_view name;
  std::string_view fallback;
  std::string_view shown;  // empty: `fallback`, as code
  std::string_view meaning;
};

// Every setting, in the order README and --help list them.
std::span<const SettingRow> SettingRows();

// The usage line and the settings, one setting a paragraph.
std::string HelpText();
// README's settings table: the header, the rule and one row a setting.
std::string SettingsTable();

// The listed variables that are set, with their values (empty ones too).
using Environment = std::map<std::string, std::string, std::less<>>;
// The one place the process reads its settings from the environment.
Environment ReadEnvironment();

struct Settings {
  std::string port;             // PORT as given: the listener resolves it
  std::string home;             // PLEXORA_HOME; empty: the starting directory
  std::string data;             // PLEXORA_DATA, relative to the starting directory
  bool render_dir_set = false;  // PLEXORA_RENDER_DIR given
  // PLEXORA_METRICS_TOKEN; empty leaves /metrics open. Set but empty is
  // refused: it would leave /metrics open while its operator believes it
  // is closed.
  Result<std::string> metrics_token = std::string();
  Result<auth::SessionOptions> session = auth::SessionOptions{};
  Result<stores::RethinkOptions> database = stores::RethinkOptions{};
  Result<http::ListenerOptions> listener = http::ListenerOptions{};
  Result<datasources::ProxySettings> datasources = datasources::ProxySettings{};
};

// Settings from `env`: each part, or the first error reading it met.
Settings ParseSettings(const Environment& env);

// Refuses settings that would quietly weaken the server (an empty
// PLEXORA_METRICS_TOKEN).
Result<void> CheckSettings(const Settings& settings);

struct Directories {
  std::string home;  // absolute
  std::string data;  // absolute
};

// Makes the data directory when it is missing, points the renderer's
// PLEXORA_RENDER_DIR into it unless that was given, and moves the process
// into the home directory. Errors name the setting and the path. Call it
// before any thread starts (it sets the environment).
Result<Directories> EnterDirectories(const Settings& settings);

}  // namespace plexora::server
