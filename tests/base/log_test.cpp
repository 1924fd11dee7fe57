#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace plexora::log {
namespace {

TEST(LogFormat, VerbsTakeNaturalTextForms) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Format("Starting Http Listener on port %v", std::string("3838")), "Starting Http Listener on port 3838"},
      {Format("Inserted: %v, Errors: %v, Updated: %v", 1, 0, int64_t{-3}), "Inserted: 1, Errors: 0, Updated: -3"},
      {Format("%v and %v", true, 2.5), "true and 2.5"},
      {Format("100%% of %v", "x"), "100% of x"},
      {Format("email: %v, error: %v", "a@b", std::string_view("boom")), "email: a@b, error: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogLine, HasTimeZoneDateAndLevel) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2015-01-20 10:00:05 UTC
  std::string line = FormatLine(Level::kInfo, "hello %v", 1421748005);
  EXPECT_EQ(line, "[10:00:05 UTC 2015/01/20] [INFO] hello %v\n");
  EXPECT_EQ(FormatLine(Level::kError, "x", 1421748005), "[10:00:05 UTC 2015/01/20] [EROR] x\n");
  EXPECT_EQ(FormatLine(Level::kCritical, "x", 1421748005), "[10:00:05 UTC 2015/01/20] [CRIT] x\n");
}

TEST(LogLevels, FullScaleNames) {
  const char* names[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LevelName(static_cast<Level>(i)), names[i]);
}

TEST(LogCritical, WritesItsLineAndExitsWithStatusTwo) {
  EXPECT_EXIT(Critical("Failed to connect to rethink database %v", "refused"),
              testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace plexora::log
