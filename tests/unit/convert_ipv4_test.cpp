/*
 * Checks how IPv4 text becomes four bytes and how those bytes become the last two groups of an
 * IPv6 address. Tables of accepted and refused texts go through parseIPv4 first. embedIPv4 is then
 * held to the same input forms with a prefix in front, and the append functions are checked on
 * bytes directly, without any parsing.
 */
#include "convert/ipv4.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mapper {
namespace {

// Mixed case on purpose: the expected results keep these capitals while the appended groups are
// lowercase, which shows that the prefix is copied and not normalised.
constexpr std::string_view kPrefix = "fd12:3456:789A:BCDE::";

// A mapped form is five zero groups, then ffff in either case, then 32 bits written dotted or as
// two hex groups. In "::ffff:ac10:1" the groups are 0xac10 and 0x0001, giving 172.16.0.1.
TEST(ParseIPv4, AcceptsDottedAndEveryMappedForm) {
  const struct {
    std::string_view text;
    convert::IPv4Bytes address;
  } cases[] = {
      {"172.16.0.1", {172, 16, 0, 1}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"1.22.103.250", {1, 22, 103, 250}},
      {"::ffff:172.16.0.1", {172, 16, 0, 1}},
      {"::FFFF:AC10:0001", {172, 16, 0, 1}},
      {"::ffff:ac10:1", {172, 16, 0, 1}},
      {"0:0:0:0:0:ffff:172.16.0.1", {172, 16, 0, 1}},
      {"0:0:0:0:0:FfFf:ac10:1", {172, 16, 0, 1}},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255", {255, 255, 255, 255}},
      {"0::ffff:10.0.0.1", {10, 0, 0, 1}},
      {"0:0:0:0::ffff:10.0.0.1", {10, 0, 0, 1}},  // "::" standing for a single group
      {"::0:ffff:a00:1", {10, 0, 0, 1}},
      {"::ffff:0.0.0.0", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto got = convert::parseIPv4(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.address) << c.text;
  }
}

TEST(ParseIPv4, RefusesEverythingElse) {
  using namespace std::string_view_literals;
  const std::string_view cases[] = {
      // dotted decimal
      "",
      "17",
      "172.16.0.010",
      "172.16.00.1",
      "01.2.3.4",
      " 172.16.0.1",
      "172.16.0.1 ",
      "172.16.0",
      "172.16.0.1.5",
      "172.16.0.256",
      "172.16.0.1/24",
      "172.16.0.1.",
      ".172.16.0.1",
      "1..2.3",
      "+1.2.3.4",
      "1.2.3.-4",
      "1234.1.1.1",
      "0x1.2.3.4",
      "1.2.3.4:80",
      "1.2.3.4%eth0",
      "%1.2.3.4",
      "1.2.3.4\0"sv,
      // IPv6 that is not IPv4-mapped
      "fe80::1",
      "::1",
      "::",
      "::172.16.0.1",
      "::fffe:1.2.3.4",
      "1::ffff:1.2.3.4",
      "0:0:0:0:1:ffff:ac10:1",
      // zones
      "fe80::1%eth0",
      "::ffff:172.16.0.1%eth0",
      "::ffff:ac10:1%1",
      "%eth0",
      // malformed IPv6 text
      ":::ffff:1.2.3.4",
      "::ffff::1.2.3.4",
      ":0:0:0:0:0:ffff:ac10:1",
      "::ffff:ac10:1:",
      "0:0:0:0:0:ffff:ac10:1::",
      "0:0:0:0:0::ffff:10.0.0.1",
      "0:0:0:0:0:ffff:ac10",
      "0:0:0:0:0:ffff:ac10:1:0",
      "::ffff:ac10:00001",
      "::ffff:ac1g:1",
      "::ffff:ac10:1 ",
      " ::ffff:ac10:1",
      "::ffff:ac10:1\0"sv,
      // dotted tails in the wrong place or form
      "::ffff:172.16.0.01",
      "::ffff:172.16.0",
      "::ffff:1.2.3.4.5",
      "::ffff:1.2.3.4:5",
      "0:0:0:0:0:0:ffff:1.2.3.4",
      "0:0:0:0:ffff:1.2.3.4",
      "::ffff:1.2.3.4.",
      "::ffff:0x1.2.3.4",
      // longer than any valid form
      "0000:0000:0000:0000:0000:ffff:255.255.255.2555",
  };
  for (const auto text : cases)
    EXPECT_FALSE(convert::parseIPv4(text).has_value()) << '"' << text << '"';
}

// Two octets share one group, written without leading zeros: 171.205 is 0xab and 0xcd, so "abcd",
// while 0.1 is just "1". An all-zero half still needs its digit, hence "0:0".
TEST(EmbedIPv4, AppendsTheTwoLowerHalvesInLowercaseHex) {
  const struct {
    std::string_view prefix, text, result;
  } cases[] = {
      {kPrefix, "172.16.0.10", "fd12:3456:789A:BCDE::ac10:a"},
      {kPrefix, "10.0.0.1", "fd12:3456:789A:BCDE::a00:1"},
      {kPrefix, "0.0.0.0", "fd12:3456:789A:BCDE::0:0"},
      {kPrefix, "255.255.255.255", "fd12:3456:789A:BCDE::ffff:ffff"},
      {kPrefix, "::ffff:192.168.1.2", "fd12:3456:789A:BCDE::c0a8:102"},
      {kPrefix, "::FFFF:AC10:0001", "fd12:3456:789A:BCDE::ac10:1"},
      {"fd00:1:2:3::", "172.16.0.1", "fd00:1:2:3::ac10:1"},
      {"FD00:ABCD::", "171.205.0.1", "FD00:ABCD::abcd:1"},
  };
  for (const auto& c : cases) {
    const auto got = convert::embedIPv4(c.prefix, c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.result);
  }
}

// The message starts with the input as it came, with blanks, zone and markup kept, so it is not
// yet escaped for HTML.
TEST(EmbedIPv4, RefusalNamesTheInputUnchanged) {
  const struct {
    std::string_view text, message;
  } cases[] = {
      {"1.2.3", "1.2.3 ist keine gültige IPv4-Adresse"},
      {"", " ist keine gültige IPv4-Adresse"},
      {" 10.0.0.1", " 10.0.0.1 ist keine gültige IPv4-Adresse"},
      {"<b>x</b>", "<b>x</b> ist keine gültige IPv4-Adresse"},
      {"fe80::1%eth0", "fe80::1%eth0 ist keine gültige IPv4-Adresse"},
  };
  for (const auto& c : cases) {
    const auto got = convert::embedIPv4(kPrefix, c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message, c.message);
  }
}

// Both functions must leave the existing "ip " in place. Octets 0 and 10 give "a", 100 and 255
// give "64ff"; "p::" is no real prefix, yet it is copied unchecked.
TEST(AppendText, AppendsAfterWhatIsThere) {
  std::string dotted = "ip ";
  convert::appendDotted(dotted, {0, 10, 100, 255});
  EXPECT_EQ(dotted, "ip 0.10.100.255");
  std::string embedded = "ip ";
  convert::appendEmbedded(embedded, "p::", {0, 10, 100, 255});
  EXPECT_EQ(embedded, "ip p::a:64ff");
}

}  // namespace
}  // namespace mapper
