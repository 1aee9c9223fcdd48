#include "web/range_rows.hpp"

#include "html/escape.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace mapper::web {
namespace {

// The row fields of one address, each formatted on its own from the address's number.
std::array<std::string, 3> plainFields(std::uint32_t value) {
  const convert::IPv4Bytes a = convert::uint32ToIP(value);
  std::array<char, 32> text{};
  std::array<std::string, 3> fields;
  std::snprintf(text.data(), text.size(), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  fields[0] = text.data();
  std::snprintf(text.data(), text.size(), "%x:%x", value >> 16, value & 0xffff);
  fields[1] = text.data();
  std::snprintf(text.data(), text.size(), "%02u%02u", a[2], a[3]);
  fields[2] = text.data();
  return fields;
}

std::string plainRows(const templating::RowLayout& row, std::uint32_t first, std::uint32_t last) {
  std::string out;
  for (std::uint64_t value = first; value <= last; ++value) {
    const auto fields = plainFields(static_cast<std::uint32_t>(value));
    std::size_t from = 0;
    for (const templating::RowLayout::Slot& slot : row.slots) {
      out.append(row.text.substr(from, slot.at - from)).append(fields[slot.field]);
      from = slot.at;
    }
    out.append(row.text.substr(from));
  }
  return out;
}

// Rows written into their layout skip the escaper, which is right only while it leaves every
// character of an address text as it is.
TEST(WebRangeRows, AddressTextsAreTheirOwnEscapedText) {
  constexpr std::string_view kAddressCharacters = "0123456789abcdef.:";
  std::string escaped;
  html::appendEscaped(escaped, kAddressCharacters);
  EXPECT_EQ(escaped, kAddressCharacters);
}

// Rows written into their layout, in calls that each ask for `step` more bytes, must be the rows
// written field by field: across every change of a text's width, block ends, the address space's
// end, and in layouts where fields touch each other or the row's ends.
TEST(WebRangeRows, RowsWrittenIntoTheirLayoutAreTheRowsWrittenFieldByField) {
  const std::string_view kRow =
      "<tr><td></td><td>fd&lt;::</td><td>Add reservedip  \"&#34;n.d\"</td></tr>\n";
  const std::vector<templating::RowLayout::Slot> kPageSlots = {{8, 0}, {25, 1}, {49, 0}, {57, 2}};
  const std::vector<templating::RowLayout::Slot> kTouching = {
      {0, 2}, {0, 0}, {0, 1}, {1, 1}, {1, 0}};
  const std::vector<templating::RowLayout::Slot> kBare = {{0, 0}, {0, 2}, {0, 1}};
  const templating::RowLayout layouts[] = {{kRow, kPageSlots}, {"|", kTouching}, {"", kBare}};
  const struct {
    std::string_view start, end;
  } ranges[] = {
      {"10.1.2.250", "10.1.3.5"},
      {"10.1.255.250", "10.2.0.5"},
      {"255.255.255.250", "255.255.255.255"},
      {"172.16.0.7", "172.16.0.7"},
      {"0.0.0.0", "0.0.1.20"},
      {"9.255.254.200", "10.0.1.20"},
      {"10.0.0.5", "10.0.0.12"},
      {"10.0.0.95", "10.0.0.105"},
      {"10.0.9.0", "10.0.10.255"},
      {"10.99.99.99", "10.100.100.100"},
  };
  for (const auto& layout : layouts) {
    for (const auto& r : ranges) {
      const std::uint32_t first = convert::ipToUint32(*convert::parseIPv4(r.start));
      const std::uint32_t last = convert::ipToUint32(*convert::parseIPv4(r.end));
      const std::string expected = plainRows(layout, first, last);
      for (const std::size_t step : {std::size_t{1}, std::size_t{157}, std::size_t{1} << 24}) {
        SCOPED_TRACE(std::string(r.start) + " - " + std::string(r.end) + " in steps of " +
                     std::to_string(step) + ", row \"" + std::string(layout.text) + "\"");
        RangeRows rows(*convert::convertRange(r.start, r.end, INT64_MAX));
        std::string out = "held";
        std::size_t calls = 0;
        while (rows.write(layout, out, out.size() + step)) ASSERT_LT(++calls, 1u << 20);
        EXPECT_FALSE(rows.write(layout, out, out.size() + step));  // stays finished
        ASSERT_EQ(out, "held" + expected);
      }

      // The same rows as fields handed out one row at a time.
      RangeRows rows(*convert::convertRange(r.start, r.end, INT64_MAX));
      std::array<std::string_view, 3> fields;
      for (std::uint64_t value = first; value <= last; ++value) {
        ASSERT_TRUE(rows.next(fields));
        const auto plain = plainFields(static_cast<std::uint32_t>(value));
        ASSERT_EQ(fields[0], plain[0]);
        ASSERT_EQ(fields[1], plain[1]);
        ASSERT_EQ(fields[2], plain[2]);
      }
      EXPECT_FALSE(rows.next(fields));
    }
  }
}

}  // namespace
}  // namespace mapper::web
