#pragma once
// Which client a request comes from when a reverse proxy passes it on. Only a proxy the
// administrator trusts may name the client, in the fields it appends; from anyone else those
// fields are the client's own words and change nothing.

#include "http/fields.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace mapper::server {

class TrustedProxies {
 public:
  // Addresses or CIDR blocks of either family, separated by commas, with spaces around each
  // allowed; the empty text trusts none. Nothing when any item is not one: a list read wrongly
  // would let another host name the clients.
  static std::optional<TrustedProxies> parse(std::string_view text);

  bool empty() const { return v4_.empty() && v6_.empty(); }
  // An IPv4 peer on the dual-stack socket (::ffff:a.b.c.d) is matched as the IPv4 address.
  bool trusts(const boost::asio::ip::address& peer) const;

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// The client a trusted proxy names: the last address of all X-Forwarded-For fields together,
// which the nearest proxy appended, or where there is none the X-Real-IP; nothing when the
// field is absent or its address does not parse, and the peer stays the client.
std::optional<boost::asio::ip::address> forwardedClient(const http::Fields& fields);

}  // namespace mapper::server
