/*
 * Checks two halves of finding out who sent a request that came through a proxy: which peers count
 * as trusted proxies, and which client address the forwarding fields name. The tests drive them
 * separately: a list is parsed and then asked about single peers, while header fields are filled
 * in and read back as an address or nothing. Both treat an IPv4 address mapped into IPv6 as the
 * plain IPv4 one.
 */
#include "http/fields.hpp"
#include "server/forwarded.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mapper {
namespace {

using server::TrustedProxies;

// make_address throws on text that is no address, so a mistyped table entry ends the test instead
// of comparing a wrong peer.
boost::asio::ip::address address(const char* text) {
  return boost::asio::ip::make_address(text);
}

TEST(TrustedProxies, AddressesAndBlocksOfBothFamiliesAreTrustedAsWritten) {
  // Blanks around an item are dropped. The prefix decides the match: fd00:1::/64 fixes the first
  // four groups, so fd00:1:0:1::1, whose fourth group is 1, lies outside.
  const auto proxies =
      TrustedProxies::parse(" 127.0.0.1, 10.1.0.0/16,fd00:1::/64 ,::1,192.0.2.9/24");
  ASSERT_TRUE(proxies);
  const struct {
    const char* peer;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", true},       {"127.0.0.2", false}, {"::ffff:127.0.0.1", true},
      {"10.1.255.3", true},      {"10.2.0.1", false},  {"fd00:1::abcd:1", true},
      {"fd00:1:0:1::1", false},  {"::1", true},        {"::2", false},
      {"192.0.2.200", true},  // host bits set: the /24 they lie in
      {"::ffff:10.1.0.1", true}, {"192.0.3.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proxies->trusts(address(c.peer)), c.trusted) << c.peer;

  // A blank list is valid and trusts nobody, not even loopback; an empty item beside a comma is an
  // error.
  for (const char* none : {"", " "}) {
    const auto empty = TrustedProxies::parse(none);
    ASSERT_TRUE(empty) << '"' << none << '"';
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(empty->trusts(address("127.0.0.1")));
  }
  // Mapped addresses in the list are the IPv4 ones.
  EXPECT_TRUE(TrustedProxies::parse("::ffff:127.0.0.1")->trusts(address("127.0.0.1")));
}

// /33 and /129 are one past the width of their family, and a blank alone does not separate two
// items.
TEST(TrustedProxies, AnyMalformedItemRefusesTheWholeList) {
  for (const char* text :
       {"localhost", "127.0.0.1,", ",127.0.0.1", "127.0.0.1,,::1", "127.0.0.1 ::1", "10.0.0.0/33",
        "::/129", "10.0.0.0/", "10.0.0.0/+8", "10.0.0.0/-1", "10.0.0.0/8/8", "10.0.0.0/ 8",
        "127.0.0.1:8080", "[::1]", "fe80::1%lo", "300.0.0.1", "127.1", "*"})
    EXPECT_FALSE(TrustedProxies::parse(text)) << text;
}

TEST(ForwardedClient, TheLastEntryTheNearestProxyAppendedNamesTheClient) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const struct {
    // A vector of pairs keeps repeated names and their order, which decide the last entry.
    Fields fields;
    std::optional<std::string> client;
  } cases[] = {
      {{{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      // What the client wrote itself comes first, the proxy's entry last.
      {{{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}}, "203.0.113.9"},
      {{{"X-Forwarded-For", "198.51.100.1"}, {"x-forwarded-for", " 203.0.113.9 "}}, "203.0.113.9"},
      {{{"X-Forwarded-For", "2001:db8::1"}}, "2001:db8::1"},
      {{{"X-Forwarded-For", "::ffff:192.0.2.1"}}, "192.0.2.1"},
      {{{"X-Real-IP", "198.51.100.7"}}, "198.51.100.7"},
      {{{"X-Real-IP", "198.51.100.7"}, {"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
      // A field that names no address leaves the peer the client; X-Real-IP is not consulted
      // once X-Forwarded-For is there.
      {{{"X-Forwarded-For", "unknown"}, {"X-Real-IP", "198.51.100.7"}}, std::nullopt},
      {{{"X-Forwarded-For", "203.0.113.9,"}}, std::nullopt},
      {{{"X-Forwarded-For", "203.0.113.9:4711"}}, std::nullopt},
      {{{"X-Forwarded-For", "[2001:db8::1]"}}, std::nullopt},
      {{{"X-Forwarded-For", "fe80::1%eth0"}}, std::nullopt},
      {{{"X-Forwarded-For", ""}}, std::nullopt},
      {{{"Forwarded", "for=203.0.113.9"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Fields fields;
    fields.reset(1024, 8);
    std::string trace;
    for (const auto& [name, value] : c.fields) {
      fields.add(name, value);
      trace += name + ": " + value + "; ";
    }
    const auto client = server::forwardedClient(fields);
    EXPECT_EQ(client ? std::optional(client->to_string()) : std::nullopt, c.client) << trace;
  }
}

}  // namespace
}  // namespace mapper
