#include "web/range_rows.hpp"

#include "html/escape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace mapper::web {
namespace {

using Layout = templating::RowWriter::Layout;

// The row fields of one address by name, each formatted on its own from the address's number.
std::map<std::string_view, std::string> plainFields(std::uint32_t value) {
  const convert::IPv4Bytes a = convert::uint32ToIP(value);
  std::array<char, 32> text{};
  std::map<std::string_view, std::string> fields;
  std::snprintf(text.data(), text.size(), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  fields["IPv4"] = text.data();
  std::snprintf(text.data(), text.size(), "%x:%x", value >> 16, value & 0xffff);
  fields["IPv6Groups"] = text.data();
  std::snprintf(text.data(), text.size(), "%02u%02u", a[2], a[3]);
  fields["NameOctets"] = text.data();
  return fields;
}

// The slot of the row field `name` before offset `at`.
Layout::Slot slot(std::uint32_t at, std::string_view name) {
  const auto names = RangeRows::fieldNames();
  const auto found = std::find(names.begin(), names.end(), name);
  EXPECT_NE(found, names.end()) << name;
  return {at, static_cast<std::uint32_t>(found - names.begin())};
}

std::string plainRow(const Layout& row, const std::map<std::string_view, std::string>& fields) {
  const auto names = RangeRows::fieldNames();
  std::string out;
  std::size_t from = 0;
  for (const Layout::Slot& slot : row.slots) {
    out.append(row.text.substr(from, slot.at - from)).append(fields.at(names.at(slot.field)));
    from = slot.at;
  }
  return out.append(row.text.substr(from));
}

std::string plainRows(const Layout& row, std::uint32_t first, std::uint32_t last) {
  std::string out;
  for (std::uint64_t value = first; value <= last; ++value)
    out += plainRow(row, plainFields(static_cast<std::uint32_t>(value)));
  return out;
}

// The template's side of a row with `layout`: a row the rows hand back as fields is written
// here from the same layout, so both ways give the same text.
class LaidOutRow final : public templating::RowWriter {
 public:
  explicit LaidOutRow(const Layout& layout) : layout_(layout) {}
  const Layout* layout() override { return &layout_; }
  std::span<std::string_view> fields() override { return fields_; }
  bool append(std::string& out) override {
    ++appended;
    std::map<std::string_view, std::string> byName;
    const auto names = RangeRows::fieldNames();
    for (std::size_t i = 0; i < names.size(); ++i) byName[names[i]] = fields_[i];
    out += plainRow(layout_, byName);
    return true;
  }
  std::size_t appended = 0;

 private:
  Layout layout_;
  std::array<std::string_view, 3> fields_;
};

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
  const std::vector<Layout::Slot> kPageSlots = {slot(8, "IPv4"), slot(25, "IPv6Groups"),
                                                slot(49, "IPv4"), slot(57, "NameOctets")};
  const std::vector<Layout::Slot> kTouching = {slot(0, "NameOctets"), slot(0, "IPv4"),
                                               slot(0, "IPv6Groups"), slot(1, "IPv6Groups"),
                                               slot(1, "IPv4")};
  const std::vector<Layout::Slot> kBare = {slot(0, "IPv4"), slot(0, "NameOctets"),
                                           slot(0, "IPv6Groups")};
  // More slots than the rows lay out themselves: they hand each row back as fields.
  const std::vector<Layout::Slot> kMany(RangeRows::kSlotsMax + 1, slot(1, "IPv4"));
  const Layout layouts[] = {{kRow, kPageSlots}, {"|", kTouching}, {"", kBare}, {"<>", kMany}};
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
        LaidOutRow row(layout);
        std::string out = "held";
        std::size_t calls = 0;
        while (rows.write(row, out, out.size() + step)) ASSERT_LT(++calls, 1u << 20);
        EXPECT_FALSE(rows.write(row, out, out.size() + step));  // stays finished
        ASSERT_EQ(out, "held" + expected);
        EXPECT_EQ(row.appended, layout.slots.size() > RangeRows::kSlotsMax ? last - first + 1 : 0);
      }

      // The same rows as fields handed out one row at a time.
      RangeRows rows(*convert::convertRange(r.start, r.end, INT64_MAX));
      std::array<std::string_view, 3> fields;
      const auto names = RangeRows::fieldNames();
      for (std::uint64_t value = first; value <= last; ++value) {
        ASSERT_TRUE(rows.next(fields));
        const auto plain = plainFields(static_cast<std::uint32_t>(value));
        for (std::size_t i = 0; i < names.size(); ++i)
          ASSERT_EQ(fields[i], plain.at(names[i])) << names[i];
      }
      EXPECT_FALSE(rows.next(fields));
    }
  }
}

}  // namespace
}  // namespace mapper::web
