// Which client an address counts as, and the caps a client's connections meet.

#include "server/peers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mapper::server {
namespace {

boost::asio::ip::address key(const char* address) {
  return net::clientKey(boost::asio::ip::make_address(address));
}

TEST(ClientKey, AnIPv6NetworkIsOneClientAndAnIPv4AddressIsOneOfItsOwn) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"fd00:1::1", "fd00:1::ffff:ffff:ffff:ffff", true},  // privacy addresses of one /64
      {"fd00:1::1", "fd00:1:0:1::1", false},               // the next /64
      {"2001:db8::1", "2001:db8::2", true},
      {"::ffff:192.0.2.7", "192.0.2.7", true},  // IPv4 on the dual-stack socket
      {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
      {"192.0.2.7", "192.0.2.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(key(c.a) == key(c.b), c.same);
  }
  EXPECT_EQ(key("fd00:1::abcd:1").to_string(), "fd00:1::");
  EXPECT_EQ(key("::ffff:192.0.2.7").to_string(), "192.0.2.7");
}

TEST(Peers, CapsCountAClientsConnectionsTogetherAndMakeRoomWhenAsked) {
  Peers peers;
  peers.setCaps(4, 2);
  std::vector<Peers::Ticket> held;
  const auto admit = [&](const char* address, std::size_t beyond = 0) {
    auto ticket = peers.admit(key(address), server::Peers::Cap::clientAndTotal, beyond);
    if (!ticket) return ticket.error() == Peers::Full::client ? std::string("client") : "all";
    held.push_back(std::move(*ticket));
    return std::string("in");
  };
  EXPECT_EQ(admit("fd00:1::1"), "in");
  EXPECT_EQ(admit("fd00:1::2"), "in");
  EXPECT_FALSE(peers.crowded());
  EXPECT_EQ(admit("fd00:1::3"), "client");  // the same /64
  EXPECT_EQ(admit("192.0.2.7"), "in");
  EXPECT_TRUE(peers.crowded());
  EXPECT_EQ(admit("::ffff:192.0.2.7"), "in");
  EXPECT_EQ(admit("192.0.2.8"), "all");
  EXPECT_EQ(admit("192.0.2.8", 1), "in");   // in place of a connection being closed
  EXPECT_EQ(admit("192.0.2.9", 1), "all");  // five are open, all that one more place allows

  // A client's bytes stay its own while any of its connections or holders live.
  held[0].bytes().requests = 7;
  EXPECT_EQ(peers.client(key("fd00:1::9")).bytes().requests.load(), 7u);
  held.clear();
  EXPECT_FALSE(peers.crowded());
  EXPECT_EQ(peers.client(key("fd00:1::9")).bytes().requests.load(), 0u);
  // Every place is free again: four new clients fit, a fifth does not.
  for (const char* address : {"fd00:2::1", "fd00:3::1", "192.0.2.10", "192.0.2.11"})
    EXPECT_EQ(admit(address), "in") << address;
  EXPECT_EQ(admit("192.0.2.12"), "all");
}

}  // namespace
}  // namespace mapper::server
