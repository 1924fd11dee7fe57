#include "docserver/net/options.h"

#include <gtest/gtest.h>

namespace plexora::docserver {
namespace {

TEST(CommandLine, DefaultsAreRethinkDbs) {
  auto cl = ParseCommandLine({});
  ASSERT_TRUE(cl.ok());
  EXPECT_EQ(cl->server.bind, "127.0.0.1");
  EXPECT_EQ(cl->server.port, 28015);
  EXPECT_EQ(cl->server.directory, "data/db");
  EXPECT_EQ(cl->server.initial_password, "");
  EXPECT_FALSE(cl->help);
}

TEST(CommandLine, ReadsEachFlagInBothForms) {
  auto cl = ParseCommandLine(
      {"--bind", "all", "--driver-port=29015", "--directory", "/tmp/x", "--initial-password=p w"});
  ASSERT_TRUE(cl.ok()) << cl.error().message();
  EXPECT_EQ(cl->server.bind, "0.0.0.0");
  EXPECT_EQ(cl->server.port, 29015);
  EXPECT_EQ(cl->server.directory, "/tmp/x");
  EXPECT_EQ(cl->server.initial_password, "p w");
  auto help = ParseCommandLine({"--help"});
  ASSERT_TRUE(help.ok());
  EXPECT_TRUE(help->help);
  EXPECT_NE(UsageText().find("--driver-port"), std::string::npos);
}

TEST(CommandLine, RefusesWhatItCannotUse) {
  // In turn: a port above 65535, trailing letters, a missing value, an empty value, an unknown
  // flag, a bare word.
  const std::vector<std::vector<std::string>> bad = {
      {"--driver-port", "70000"}, {"--driver-port", "12ab"}, {"--driver-port"},
      {"--directory="},           {"--cache-size", "100"},   {"stray"},
  };
  for (const auto& args : bad) {
    auto cl = ParseCommandLine(args);
    EXPECT_FALSE(cl.ok()) << args[0];
    // The error is read only when there is one.
    if (!cl.ok()) {
      EXPECT_EQ(cl.error().code(), ErrorCode::kInvalid);
    }
  }
}

}  // namespace
}  // namespace plexora::docserver
