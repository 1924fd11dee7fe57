#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
      {Format("Starting Http Listener on port %v", std::string("3838")),
       "Starting Http Listener on port 3838"},
      {Format("Inserted: %v, Errors: %v, Updated: %v", 1, 0, int64_t{-3}),
       "Inserted: 1, Errors: 0, Updated: -3"},
      {Format("%v and %v", true, 2.5), "true and 2.5"},
      {Format("100%% of %v", "x"), "100% of x"},
      {Format("email: %v, error: %v", "a@b", std::string_view("boom")), "email: a@b, error: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogLine, HasTimeZoneDateAndLevel) {
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new TZ value before a line is built.
  tzset();
  // 2015-01-20 10:00:05 UTC
  std::string line = FormatLine(Level::kInfo, "hello %v", 1421748005);
  // The %v stays as it is: FormatLine takes a finished message and fills no verbs, so a percent
  // sign from an inserted value is not read again.
  EXPECT_EQ(line, "[10:00:05 UTC 2015/01/20] [INFO] hello %v\n");
  EXPECT_EQ(FormatLine(Level::kError, "x", 1421748005), "[10:00:05 UTC 2015/01/20] [EROR] x\n");
  EXPECT_EQ(FormatLine(Level::kCritical, "x", 1421748005), "[10:00:05 UTC 2015/01/20] [CRIT] x\n");
}

TEST(LogLine, UnderJournaldEachLineCarriesItsSyslogPriority) {
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    Level level;
    const char* want;
  } cases[] = {
      {Level::kCritical, "<2>[10:00:05 UTC 2015/01/20] [CRIT] x\n"},
      {Level::kError, "<3>[10:00:05 UTC 2015/01/20] [EROR] x\n"},
      {Level::kWarning, "<4>[10:00:05 UTC 2015/01/20] [WARN] x\n"},
      {Level::kInfo, "<6>[10:00:05 UTC 2015/01/20] [INFO] x\n"},
      {Level::kDebug, "<7>[10:00:05 UTC 2015/01/20] [DEBG] x\n"},
  };
  SetPriorityPrefixes(true);
  for (const auto& c : cases) EXPECT_EQ(FormatLine(c.level, "x", 1421748005), c.want);
  SetPriorityPrefixes(false);
  EXPECT_EQ(FormatLine(Level::kError, "x", 1421748005), "[10:00:05 UTC 2015/01/20] [EROR] x\n");

  // Only the stream systemd connected counts, not a leftover variable.
  setenv("JOURNAL_STREAM", "1:1", 1);
  EXPECT_FALSE(StdoutIsJournal());
  struct stat st {};
  ASSERT_EQ(::fstat(STDOUT_FILENO, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  setenv("JOURNAL_STREAM", mine.c_str(), 1);
  EXPECT_TRUE(StdoutIsJournal());
  unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(StdoutIsJournal());
}

TEST(LogLine, ControlCharactersInAMessageCannotForgeLines) {
  setenv("TZ", "UTC", 1);
  tzset();
  // The zero byte in one case needs the explicit length 2, since a plain C string would end before
  // it.
  struct Case {
    std::string message;
    const char* want;  // what stands between "] " and the line end
  } cases[] = {
      // A render URL with an encoded line end, as the log would show it.
      {Format("render failed for %v", "http://x/\n[11:11:11 UTC 2026/01/01] [INFO] FORGED"),
       "render failed for http://x/\\n[11:11:11 UTC 2026/01/01] [INFO] FORGED"},
      {Format("register: %v", "evil@x\r\n"), "register: evil@x\\r\\n"},
      {Format("%v", "\x1b[2J\x1b[31mred"), "\\x1b[2J\\x1b[31mred"},
      {Format("%v|%v", std::string("a\tb"), std::string("\x7f\x00", 2)), "a\\tb|\\x7f\\x00"},
      // A text alone is checked the same way; printable UTF-8 is left as it is.
      {"First error: Duplicate\nprimary key", "First error: Duplicate\\nprimary key"},
      {"µs and ü stay", "µs and ü stay"},
  };
  for (const auto& c : cases) {
    std::string line = FormatLine(Level::kError, c.message, 1421748005);
    EXPECT_EQ(line, std::string("[10:00:05 UTC 2015/01/20] [EROR] ") + c.want + "\n");
    // The first line end is also the last character, so one message makes exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(LogLevels, FullScaleNames) {
  const char* names[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};
  // The cast ties each name to the numeric value of its level, so reordering Level fails here.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LevelName(static_cast<Level>(i)), names[i]);
}

TEST(LogCritical, WritesItsLineAndExitsWithStatusTwo) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program.
  EXPECT_EXIT(Critical("Failed to connect to rethink database %v", "refused"),
              testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace plexora::log
