#include "registry/stored_row.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string_view>

namespace mapper {
namespace {

// last_seen is whatever an administrator wrote: a time the clock cannot hold still gives a
// second within what a row can say, and a text that names no time gives none.
TEST(StoredRow, ReadsLastSeenWithinWhatARowCanSay) {
  const struct {
    std::string_view text;
    registry::Seen seen;
  } cases[] = {
      {"2024-01-01T00:00:00.000Z", 1704067200},
      {"2024-01-01T00:00:00", 1704067200},
      {"1970-01-01T00:00:01.000Z", 1},
      {"1969-12-31T23:59:59.000Z", 0},
      {"2420-01-01T00:00:00.000Z", std::numeric_limits<registry::Seen>::max()},
      {"2024-01-01", 0},
      {"", 0},
      {"gestern", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(registry::seenOf(c.text), c.seen) << c.text;
  const auto when =
      std::chrono::sys_days(std::chrono::year(2024) / 1 / 1) + std::chrono::milliseconds(1500);
  EXPECT_EQ(registry::utcText(when), "2024-01-01T00:00:01.500Z");
  EXPECT_EQ(registry::seenOf(registry::utcText(when)), registry::seenAt(when));
}

}  // namespace
}  // namespace mapper
