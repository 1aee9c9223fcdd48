#pragma once
// Where a registration came from: what the registrations file records of it, and the client
// whose share of the registry it counts against.

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace mapper::registry {

// The client a registration counts against (an IPv4 address, an IPv6 /64); none when it is not
// known, as for rows stored before sources were recorded.
using ClientKey = std::optional<boost::asio::ip::address>;

struct Source {
  std::string address;  // the plain address ("192.0.2.7"), empty when not known
  ClientKey client;
};

// The source of the address text `peer` (a connection's peer, or what a row records); not known
// when the text is not an address.
Source sourceOf(std::string_view peer);

}  // namespace mapper::registry
