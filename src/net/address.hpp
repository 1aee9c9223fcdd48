#pragma once
// Who a peer address is: its plain form, as administrators write it, and the client it belongs
// to, which every per-client share counts against.

#include <boost/asio/ip/address.hpp>

namespace mapper::net {

// An IPv4 client on the dual-stack socket arrives as ::ffff:a.b.c.d: it is the same peer, and
// administrators know it by its IPv4 address.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address);

// The client an address belongs to, as shares and caps count it. An IPv6 host picks any
// address of its /64 at will (privacy addresses), so the /64 is the client; an IPv4 address,
// mapped or not, is one client of its own.
boost::asio::ip::address clientKey(const boost::asio::ip::address& address);

}  // namespace mapper::net
