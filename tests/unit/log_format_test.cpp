#include "log/log.hpp"

#include "log/cached_second.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mapper {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(LogTest, StampSpaceMessageAndOneNewline) {
  constexpr std::time_t kWhen = 1709622489;  // 2024-03-05 07:08:09 UTC: every field padded
  const struct {
    std::string message, line;
  } cases[] = {
      {"Server läuft", "2024/03/05 07:08:09 Server läuft\n"},
      {"ends in newline\n", "2024/03/05 07:08:09 ends in newline\n"},
      {"two\n\n", "2024/03/05 07:08:09 two\n\n"},
      {"", "2024/03/05 07:08:09 \n"},
      {"inner\nline", "2024/03/05 07:08:09 inner\nline\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::format(kWhen, c.message), c.line) << c.message;
}

TEST_F(LogTest, StampFollowsEverySecondChange) {
  // The stamp is kept per second, so going forward, back and across a day must each show.
  const struct {
    std::time_t when;
    std::string line;
  } cases[] = {
      {1709622489, "2024/03/05 07:08:09 x\n"}, {1709622490, "2024/03/05 07:08:10 x\n"},
      {1709622489, "2024/03/05 07:08:09 x\n"}, {1709683199, "2024/03/05 23:59:59 x\n"},
      {1709683200, "2024/03/06 00:00:00 x\n"}, {0, "1970/01/01 00:00:00 x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::format(c.when, "x"), c.line) << c.when;
}

// The HTTP Date is UTC and the log local time, each cached by the second it was asked for.
TEST_F(LogTest, ACachedSecondKeepsToItsZoneAndFollowsTheSecond) {
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  using Zone = log::CachedSecond::Zone;
  log::CachedSecond utc("%a, %d %b %Y %H:%M:%S GMT", Zone::utc);
  log::CachedSecond local("%H:%M:%S", Zone::local);
  EXPECT_EQ(utc.at(1709622489), "Tue, 05 Mar 2024 07:08:09 GMT");
  EXPECT_EQ(local.at(1709622489), "08:08:09");
  EXPECT_EQ(utc.at(1709622490), "Tue, 05 Mar 2024 07:08:10 GMT");
  EXPECT_EQ(utc.at(1709622489), "Tue, 05 Mar 2024 07:08:09 GMT");
}

// What `write` sends to standard error, read from a pipe while it runs.
std::string writtenToStderr(const std::function<void()>& write) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  const int savedStderr = ::dup(STDERR_FILENO);
  EXPECT_EQ(::dup2(pipeFds[1], STDERR_FILENO), STDERR_FILENO);
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
  });
  write();
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(pipeFds[1]);
  reader.join();
  ::close(pipeFds[0]);
  return got;
}

TEST_F(LogTest, LineGoesToStandardErrorWithTheCurrentTime) {
  std::time_t before = 0, after = 0;
  const std::string got = writtenToStderr([&] {
    before = std::time(nullptr);
    log::line("hallo");
    after = std::time(nullptr);
  });
  EXPECT_TRUE(got == log::format(before, "hallo") || got == log::format(after, "hallo")) << got;
}

// A pipe takes a write longer than its buffer in pieces, and lets other writers in between:
// neither another long line nor a short one may land inside a long one.
TEST_F(LogTest, LongLinesOfConcurrentThreadsStayWhole) {
  constexpr std::size_t kLong = 256 * 1024, kShort = 100;
  constexpr int kThreads = 4, kLines = 8;
  const std::string got = writtenToStderr([] {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          log::line(std::string((i + t) % 2 ? kShort : kLong, static_cast<char>('a' + t)));
      });
  });

  std::istringstream lines(got);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const std::string message = line.substr(std::min(line.size(), std::size_t{20}));
    ASSERT_TRUE(message.size() == kLong || message.size() == kShort) << "line " << count;
    ASSERT_EQ(message.find_first_not_of(message[0]), std::string::npos) << "line " << count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace mapper
