// The settings as the start reads them: what an empty environment gives
// (the libraries' own defaults), values that are taken, and values that
// are refused, each by the part it belongs to, with a message naming the
// variable.
#include "server/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>

namespace plexora::server {
namespace {

using namespace std::chrono_literals;

TEST(Settings, AnEmptyEnvironmentGivesTheDefaultsTheLibrariesKeep) {
  const Settings s = ParseSettings({});
  EXPECT_EQ(s.port, "3838");
  EXPECT_EQ(s.home, "");
  EXPECT_EQ(s.data, "data");
  EXPECT_FALSE(s.render_dir_set);
  ASSERT_TRUE(s.metrics_token.ok());
  EXPECT_EQ(*s.metrics_token, "");
  EXPECT_TRUE(CheckSettings(s).ok());

  ASSERT_TRUE(s.session.ok());
  EXPECT_FALSE(s.session->key.has_value());
  EXPECT_EQ(s.session->cookie_secure, auth::SessionOptions{}.cookie_secure);

  ASSERT_TRUE(s.database.ok()) << s.database.error().message();
  const stores::RethinkOptions db_defaults;
  ASSERT_EQ(s.database->addresses.size(), 1u);
  EXPECT_EQ(s.database->addresses[0].ToString(), db_defaults.addresses[0].ToString());
  EXPECT_EQ(s.database->auth_key, "");
  EXPECT_EQ(s.database->timeouts.query, db_defaults.timeouts.query);
  EXPECT_EQ(s.database->timeouts.connect, db_defaults.timeouts.connect);
  EXPECT_EQ(s.database->shape.replicas, db_defaults.shape.replicas);
  EXPECT_EQ(s.database->shape.shards, db_defaults.shape.shards);

  ASSERT_TRUE(s.listener.ok()) << s.listener.error().message();
  const http::ListenerOptions listener_defaults;
  EXPECT_EQ(s.listener->body_memory, listener_defaults.body_memory);
  EXPECT_EQ(s.listener->directory_listing, listener_defaults.directory_listing);
  EXPECT_EQ(s.listener->trusted_proxies, "");

  ASSERT_TRUE(s.datasources.ok()) << s.datasources.error().message();
  const datasources::ProxySettings proxy_defaults;
  EXPECT_EQ(s.datasources->connect_timeout, proxy_defaults.connect_timeout);
  EXPECT_EQ(s.datasources->total_timeout, proxy_defaults.total_timeout);
  EXPECT_EQ(s.datasources->max_bytes, proxy_defaults.max_bytes);
  EXPECT_EQ(s.datasources->max_points, proxy_defaults.max_points);
  EXPECT_EQ(s.datasources->max_running, proxy_defaults.max_running);
  // The default deny list: link-local, where clouds serve credentials.
  EXPECT_TRUE(s.datasources->deny.Denied(std::string_view("169.254.169.254")));
  EXPECT_FALSE(s.datasources->deny.Denied(std::string_view("10.0.0.1")));
}

TEST(Settings, GivenValuesAreTakenAndEmptyOnesCountAsUnsetWhereTheListSaysSo) {
  const Settings s = ParseSettings({
      {"PORT", ""},
      {"PLEXORA_HOME", "assets"},
      {"PLEXORA_DATA", ""},
      {"PLEXORA_RENDER_DIR", "/run/render"},
      {"PLEXORA_METRICS_TOKEN", "t0ken"},
      {"PLEXORA_SESSION_KEY", ""},  // set: refused later as too short, not replaced by the file
      {"PLEXORA_COOKIE_SECURE", "on"},
      {"PLEXORA_DB_ADDRESS", " db1:28016 ,\tdb2:28017"},
      {"PLEXORA_DB_TIMEOUT", "0.25"},
      {"PLEXORA_DB_CONNECT_TIMEOUT", ""},
      {"PLEXORA_DB_AUTH_KEY", "secret"},
      {"PLEXORA_DB_REPLICAS", "3"},
      {"PLEXORA_DB_SHARDS", "64"},
      {"PLEXORA_BODY_MEMORY", "2K"},
      {"PLEXORA_DIRECTORY_LISTING", "on"},
      {"PLEXORA_TRUSTED_PROXIES", "10.0.0.0/8 127.0.0.1"},
      {"PLEXORA_DATASOURCE_DENY", "none"},
      {"PLEXORA_DATASOURCE_CONNECT_TIMEOUT", "0.5"},
      {"PLEXORA_DATASOURCE_TIMEOUT", "3600"},
      {"PLEXORA_DATASOURCE_MAX_BYTES", "1M"},
      {"PLEXORA_DATASOURCE_MAX_POINTS", "500"},
      {"PLEXORA_DATASOURCE_QUERIES", "7"},
  });
  EXPECT_EQ(s.port, "3838");
  EXPECT_EQ(s.home, "assets");
  EXPECT_EQ(s.data, "data");
  EXPECT_TRUE(s.render_dir_set);
  EXPECT_EQ(*s.metrics_token, "t0ken");
  ASSERT_TRUE(s.session.ok());
  EXPECT_EQ(s.session->key, std::optional<std::string>(""));
  EXPECT_TRUE(s.session->cookie_secure);
  ASSERT_TRUE(s.database.ok()) << s.database.error().message();
  ASSERT_EQ(s.database->addresses.size(), 2u);
  EXPECT_EQ(s.database->addresses[0].ToString(), "db1:28016");
  EXPECT_EQ(s.database->addresses[1].ToString(), "db2:28017");
  EXPECT_EQ(s.database->timeouts.query, 250ms);
  EXPECT_EQ(s.database->timeouts.connect, 2s);
  EXPECT_EQ(s.database->auth_key, "secret");
  EXPECT_EQ(s.database->shape.replicas, 3);
  EXPECT_EQ(s.database->shape.shards, 64);
  ASSERT_TRUE(s.listener.ok()) << s.listener.error().message();
  EXPECT_EQ(s.listener->body_memory, 2048u);
  EXPECT_TRUE(s.listener->directory_listing);
  EXPECT_EQ(s.listener->trusted_proxies, "10.0.0.0/8 127.0.0.1");
  ASSERT_TRUE(s.datasources.ok()) << s.datasources.error().message();
  EXPECT_FALSE(s.datasources->deny.Denied(std::string_view("169.254.169.254")));
  EXPECT_EQ(s.datasources->connect_timeout, 500ms);
  EXPECT_EQ(s.datasources->total_timeout, 3600s);
  EXPECT_EQ(s.datasources->max_bytes, 1u << 20);
  EXPECT_EQ(s.datasources->max_points, 500u);
  EXPECT_EQ(s.datasources->max_running, 7);
}

// Which part of the settings a case expects to fail; every other part must
// still read.
enum class Part { kMetricsToken, kSession, kDatabase, kListener, kDataSources };

std::string ErrorOf(const Settings& s, Part part) {
  auto of = [](const auto& r) { return r.ok() ? std::string("(read)") : r.error().message(); };
  switch (part) {
    case Part::kMetricsToken:
      return of(s.metrics_token);
    case Part::kSession:
      return of(s.session);
    case Part::kDatabase:
      return of(s.database);
    case Part::kListener:
      return of(s.listener);
    case Part::kDataSources:
      return of(s.datasources);
  }
  return "";
}

TEST(Settings, ABadValueFailsOnlyItsPartWithAMessageNamingTheVariable) {
  const struct {
    const char* name;
    const char* value;
    Part part;
    std::string message;
  } cases[] = {
      {"PLEXORA_METRICS_TOKEN", "", Part::kMetricsToken,
       "PLEXORA_METRICS_TOKEN is set but empty: give it a token, or unset it to leave /metrics "
       "open"},
      {"PLEXORA_COOKIE_SECURE", "yes", Part::kSession,
       "PLEXORA_COOKIE_SECURE: neither on nor off: yes"},
      {"PLEXORA_DB_ADDRESS", "db1:28015,,", Part::kDatabase,
       "database address \"\" is not host:port"},
      {"PLEXORA_DB_TIMEOUT", "0", Part::kDatabase,
       "PLEXORA_DB_TIMEOUT must be a number of seconds from 0.001 to 86400, not \"0\""},
      {"PLEXORA_DB_CONNECT_TIMEOUT", "5s", Part::kDatabase,
       "PLEXORA_DB_CONNECT_TIMEOUT must be a number of seconds from 0.001 to 86400, not \"5s\""},
      {"PLEXORA_DB_REPLICAS", "0", Part::kDatabase,
       "PLEXORA_DB_REPLICAS must be a whole number from 1 to 64, not \"0\""},
      {"PLEXORA_DB_SHARDS", "65", Part::kDatabase,
       "PLEXORA_DB_SHARDS must be a whole number from 1 to 64, not \"65\""},
      {"PLEXORA_BODY_MEMORY", "lots", Part::kListener,
       "PLEXORA_BODY_MEMORY: not a byte count (digits with an optional K, M or G): lots"},
      {"PLEXORA_DIRECTORY_LISTING", "maybe", Part::kListener,
       "PLEXORA_DIRECTORY_LISTING: neither on nor off: maybe"},
      {"PLEXORA_DATASOURCE_DENY", "10.0.0.0/8,bogus", Part::kDataSources,
       "PLEXORA_DATASOURCE_DENY: \"bogus\" is not an address or a CIDR range"},
      {"PLEXORA_DATASOURCE_CONNECT_TIMEOUT", "3601", Part::kDataSources,
       "PLEXORA_DATASOURCE_CONNECT_TIMEOUT must be a number of seconds from 0.001 to 3600, not "
       "\"3601\""},
      {"PLEXORA_DATASOURCE_TIMEOUT", "-1", Part::kDataSources,
       "PLEXORA_DATASOURCE_TIMEOUT must be a number of seconds from 0.001 to 3600, not \"-1\""},
      {"PLEXORA_DATASOURCE_MAX_BYTES", "0", Part::kDataSources,
       "PLEXORA_DATASOURCE_MAX_BYTES must be a number of bytes (K, M or G suffix), not \"0\""},
      {"PLEXORA_DATASOURCE_MAX_POINTS", "10000001", Part::kDataSources,
       "PLEXORA_DATASOURCE_MAX_POINTS must be a whole number from 1 to 10000000, not "
       "\"10000001\""},
      {"PLEXORA_DATASOURCE_QUERIES", "many", Part::kDataSources,
       "PLEXORA_DATASOURCE_QUERIES must be a whole number from 1 to 100000, not \"many\""},
  };
  const Part parts[] = {Part::kMetricsToken, Part::kSession, Part::kDatabase, Part::kListener,
                        Part::kDataSources};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const Settings s = ParseSettings({{c.name, c.value}});
    for (Part p : parts) {
      EXPECT_EQ(ErrorOf(s, p), p == c.part ? c.message : "(read)");
    }
    EXPECT_EQ(CheckSettings(s).ok(), c.part != Part::kMetricsToken);
  }
}

TEST(Settings, TheEnvironmentIsReadForTheListedVariablesOnly) {
  ::setenv("PLEXORA_DB_SHARDS", "", 1);
  ::setenv("PLEXORA_NOT_A_SETTING", "x", 1);
  ::unsetenv("PLEXORA_DB_REPLICAS");
  const Environment env = ReadEnvironment();
  ::unsetenv("PLEXORA_DB_SHARDS");
  ::unsetenv("PLEXORA_NOT_A_SETTING");
  ASSERT_EQ(env.count("PLEXORA_DB_SHARDS"), 1u);  // set, though empty
  EXPECT_EQ(env.at("PLEXORA_DB_SHARDS"), "");
  EXPECT_EQ(env.count("PLEXORA_DB_REPLICAS"), 0u);
  EXPECT_EQ(env.count("PLEXORA_NOT_A_SETTING"), 0u);
}

TEST(Settings, HelpShowsEverySettingInLinesATerminalHolds) {
  const std::string help = HelpText();
  for (const SettingRow& r : SettingRows()) {
    EXPECT_NE(help.find("\n  " + std::string(r.name) + "  (default: "), std::string::npos)
        << r.name;
  }
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 100u) << line;
    EXPECT_EQ(line.find('`'), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace plexora::server
