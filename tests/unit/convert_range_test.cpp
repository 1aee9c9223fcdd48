/*
 * Checks that convertRange either refuses a pair of addresses with a message or hands out its
 * addresses in blocks that differ only in the last octet. The main test joins each block's heads
 * with tails from the web tables and compares the rows with what appendDotted and embedIPv4 write
 * for the same number. Blocks, tables and formatting functions must therefore change together.
 */
#include "convert/range.hpp"
#include "web/octet_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace mapper {
namespace {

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
      // Starts inside a block; crosses 255 to 0 in the third and in the second octet.
      {"9.255.254.200", "10.0.1.20", 1024, "", 589, "9.255.254.200", "10.0.1.20"},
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
    auto range = convert::convertRange(c.start, c.end, c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(range.has_value());
      EXPECT_EQ(range.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(range.has_value()) << range.error().message;

    // Row i must be address s + i, so the start is kept as a number.
    const std::uint32_t s = convert::ipToUint32(*convert::parseIPv4(c.first));
    std::vector<std::pair<std::string, std::string>> rows;
    convert::addrBlock block;
    while (range->next(block)) {
      ASSERT_EQ(convert::ipToUint32(block.first), s + rows.size());
      // The counter is wider than a byte, because an 8-bit one could never exceed a lastOctet of
      // 255 and the loop would not end.
      for (unsigned octet = block.first[3]; octet <= block.lastOctet; ++octet) {
        const web::OctetText& ipv4 = web::ipv4Tails()[octet];
        // The last group holds the third octet as well as the fourth, so its text depends on the
        // block: 0.20 is "14" but 1.20 is "114".
        const web::OctetText& groups = web::groupsTails(block)[octet];
        rows.emplace_back(std::string(block.IPv4Head).append(ipv4.digits.data(), ipv4.size),
                          std::string(block.GroupsHead).append(groups.digits.data(), groups.size));
      }
    }
    EXPECT_FALSE(range->next(block));  // stays finished, never wraps to 0.0.0.0
    ASSERT_EQ(rows.size(), c.count);
    EXPECT_EQ(rows.front().first, c.first);
    EXPECT_EQ(rows.back().first, c.last);
    // Each text is checked whole, against the one formatting rule, however it was advanced.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const convert::IPv4Bytes address = convert::uint32ToIP(s + static_cast<std::uint32_t>(i));
      std::string ipv4;
      convert::appendDotted(ipv4, address);
      ASSERT_EQ(rows[i].first, ipv4);
      // An empty prefix leaves just the two groups, which is what GroupsHead and its tail spell
      // together.
      ASSERT_EQ(rows[i].second, convert::embedIPv4("", ipv4).value());
    }
  }
}

TEST(ConvertRange, WholeAddressSpaceIsOneRangeOfBlocks) {
  auto range = convert::convertRange("0.0.0.0", "255.255.255.255", INT64_MAX);
  ASSERT_TRUE(range.has_value());
  convert::addrBlock block;
  ASSERT_TRUE(range->next(block));
  EXPECT_EQ(block.first, (convert::IPv4Bytes{0, 0, 0, 0}));
  EXPECT_EQ(block.lastOctet, 255);
}

TEST(ConvertRange, BytesAndNumbersRoundTrip) {
  const struct {
    convert::IPv4Bytes bytes;
    std::uint32_t number;
  } cases[] = {
      {{0, 0, 0, 0}, 0},
      {{10, 0, 1, 2}, 0x0a000102},
      {{255, 255, 255, 255}, 0xffffffff},
      {{1, 2, 3, 4}, 16909060},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert::ipToUint32(c.bytes), c.number);
    EXPECT_EQ(convert::uint32ToIP(c.number), c.bytes);
  }
}

}  // namespace
}  // namespace mapper
