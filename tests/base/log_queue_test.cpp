// The ordered queue behind every log line and access-log entry: whole
// entries, in call order per caller, and Flush() as a barrier.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace plexora::log {
namespace {

// Sends standard output to a file while it lives.
class StdoutToFile {
 public:
  StdoutToFile() {
    // Entries queued earlier must still go to the old output, not into the file.
    Flush();
    char name[] = "/tmp/plexora-log-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutToFile() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Opens the file by path, so the offset at which the log writes does not move. Call Flush()
  // first, or entries still in the queue may be missing from the text.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

TEST(LogQueue, EntriesStayWholeAndInOrderUnderConcurrentCallers) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 500;
  StdoutToFile out;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        // Three lines that must stay together, like an entry with an error.
        std::string n = std::to_string(t) + ":" + std::to_string(i);
        Raw("[E " + n + "]\nError #01: " + n + " \n     Meta: " + n + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  Info("after %v entries", kThreads * kEntries);
  Flush();  // everything above is out once this returns
  std::string text = out.Text();

  std::istringstream lines(text);
  std::string head, error, meta;
  // next[t] is the entry number expected next from thread t. Threads may interleave freely, but
  // the entries of each one must count up from 0.
  std::vector<int> next(kThreads, 0);
  int entries = 0;
  while (std::getline(lines, head)) {
    // The only line outside the three-line entries is the one from Info, whose number is 8 * 500 =
    // 4000.
    if (head.rfind("[E ", 0) != 0) {
      EXPECT_NE(head.find("[INFO] after 4000 entries"), std::string::npos) << head;
      continue;
    }
    ASSERT_TRUE(std::getline(lines, error) && std::getline(lines, meta)) << head;
    // Cuts off "[E " and "]": "[E 3:17]" has 8 characters, so substr(3, 4) gives "3:17". If
    // another caller's text had come in between, the two lines after it would carry a different
    // number.
    std::string n = head.substr(3, head.size() - 4);
    EXPECT_EQ(error, "Error #01: " + n + " ");
    EXPECT_EQ(meta, "     Meta: " + n);
    int t = std::stoi(n.substr(0, n.find(':')));
    int i = std::stoi(n.substr(n.find(':') + 1));
    EXPECT_EQ(i, next[t]) << "entries of one caller out of order";
    next[t] = i + 1;
    ++entries;
  }
  EXPECT_EQ(entries, kThreads * kEntries);
  EXPECT_EQ(text.substr(text.size() - 1), "\n");
}

TEST(LogQueue, FlushWaitsForWhatWasPutBeforeIt) {
  StdoutToFile out;
  for (int i = 0; i < 100; ++i) Raw("line " + std::to_string(i) + "\n");
  Flush();
  std::string text = out.Text();
  EXPECT_EQ(text.rfind("line 0\n", 0), 0u);
  EXPECT_NE(text.find("line 99\n"), std::string::npos);
}

TEST(LogQueue, TryRawQueuesInOrderWithRaw) {
  StdoutToFile out;
  Raw("first\n");
  int queued = 0;
  for (int i = 0; i < 200; ++i) {
    std::string text = "try " + std::to_string(i) + "\n";
    // TryRaw may refuse a text. Raw then puts the same text in its place, so the expected output
    // does not depend on how many were refused.
    if (TryRaw(text)) {
      ++queued;
    } else {
      EXPECT_EQ(text, "try " + std::to_string(i) + "\n") << "a refused text was changed";
      Raw(std::move(text));
    }
  }
  Raw("last\n");
  Flush();
  std::string want = "first\n";
  for (int i = 0; i < 200; ++i) want += "try " + std::to_string(i) + "\n";
  want += "last\n";
  EXPECT_EQ(out.Text(), want);
  // Without this check the test would pass even if TryRaw refused every text.
  EXPECT_GT(queued, 0);
}

}  // namespace
}  // namespace plexora::log
