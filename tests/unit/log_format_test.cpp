#include "log/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>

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

TEST_F(LogTest, LineGoesToStandardErrorWithTheCurrentTime) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int savedStderr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ASSERT_EQ(::dup2(pipeFds[1], STDERR_FILENO), STDERR_FILENO);
  const std::time_t before = std::time(nullptr);
  log::line("hallo");
  const std::time_t after = std::time(nullptr);
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(pipeFds[1]);

  char buffer[256];
  const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
  ::close(pipeFds[0]);
  ASSERT_GT(n, 0);
  const std::string got(buffer, static_cast<std::size_t>(n));
  EXPECT_TRUE(got == log::format(before, "hallo") || got == log::format(after, "hallo")) << got;
}

}  // namespace
}  // namespace mapper
