#include "convert/range.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mapper {
namespace {

constexpr std::string_view kPrefix = "fd00:1:2:3::";

TEST(ConvertRange, ValidatesInOrderAndEnumeratesEveryAddress) {
  const std::string kRefused = "start oder ende ist keine gültige ipv4-adresse";
  const std::string kReversed = "start darf nicht größer als ende sein";
  const struct {
    std::string_view start, end;
    std::int64_t limit;
    std::string error;  // empty: accepted
    std::uint64_t count;
    std::string first, last;
  } cases[] = {
      {"10.0.0.7", "10.0.0.7", 1024, "", 1, "10.0.0.7", "10.0.0.7"},
      {"10.0.0.254", "10.0.1.1", 1024, "", 4, "10.0.0.254", "10.0.1.1"},
      {"255.255.255.255", "255.255.255.255", 1024, "", 1, "255.255.255.255", "255.255.255.255"},
      {"255.255.255.250", "255.255.255.255", 1024, "", 6, "255.255.255.250", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.1", 1024, "", 2, "0.0.0.0", "0.0.0.1"},
      {"10.0.0.0", "10.0.3.255", 1024, "", 1024, "10.0.0.0", "10.0.3.255"},
      {"::ffff:10.0.0.1", "10.0.0.2", 1024, "", 2, "10.0.0.1", "10.0.0.2"},
      {"10.0.0.1", "10.0.0.3", 3, "", 3, "10.0.0.1", "10.0.0.3"},
      {"10.0.0.0", "10.0.4.0", 1024, "bereich zu groß (1025 > 1024)", 0, "", ""},
      {"10.0.0.1", "10.0.0.3", 2, "bereich zu groß (3 > 2)", 0, "", ""},
      {"0.0.0.0", "255.255.255.255", 1024, "bereich zu groß (4294967296 > 1024)", 0, "", ""},
      {"10.0.0.5", "10.0.0.4", 1024, kReversed, 0, "", ""},
      {"10.0.0.5", "10.0.0.4", 0, kReversed, 0, "", ""},  // order wins over the limit
      {"", "10.0.0.4", 1024, kRefused, 0, "", ""},
      {"10.0.0.4", "", 1024, kRefused, 0, "", ""},
      {"10.0.0.256", "10.0.0.1", 1024, kRefused, 0, "", ""},  // refusal wins over order
      {"fe80::1", "10.0.0.1", 1024, kRefused, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " - " + std::string(c.end));
    auto range = convertRange(kPrefix, c.start, c.end, c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(range.has_value());
      EXPECT_EQ(range.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(range.has_value()) << range.error().message;
    EXPECT_EQ(range->size(), c.count);

    const std::uint32_t s = ipToUint32(*parseIPv4(c.first));
    std::vector<addrPair> rows;
    addrPair row{"stale", "stale", "stale"};
    while (range->next(row)) rows.push_back(row);
    EXPECT_FALSE(range->next(row));  // stays finished, never wraps to 0.0.0.0
    ASSERT_EQ(rows.size(), c.count);
    EXPECT_EQ(rows.front().IPv4, c.first);
    EXPECT_EQ(rows.back().IPv4, c.last);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].Name, "");
      EXPECT_EQ(parseIPv4(rows[i].IPv4), uint32ToIP(s + static_cast<std::uint32_t>(i)));
      EXPECT_EQ(rows[i].IPv6, embedIPv4(kPrefix, rows[i].IPv4).value());
    }
  }
}

TEST(ConvertRange, WholeAddressSpaceCountsWithoutWrapping) {
  auto range = convertRange(kPrefix, "0.0.0.0", "255.255.255.255", INT64_MAX);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->size(), std::uint64_t{1} << 32);
}

TEST(ConvertRange, BytesAndNumbersRoundTrip) {
  const struct {
    IPv4Bytes bytes;
    std::uint32_t number;
  } cases[] = {
      {{0, 0, 0, 0}, 0},
      {{10, 0, 1, 2}, 0x0a000102},
      {{255, 255, 255, 255}, 0xffffffff},
      {{1, 2, 3, 4}, 16909060},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipToUint32(c.bytes), c.number);
    EXPECT_EQ(uint32ToIP(c.number), c.bytes);
  }
}

}  // namespace
}  // namespace mapper
