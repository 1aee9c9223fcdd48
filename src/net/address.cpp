#include "net/address.hpp"

#include <algorithm>
#include <cstddef>

namespace mapper::net {

namespace {

// The bits of an IPv6 address that name its network, the rest being the host's own choice.
constexpr std::size_t kIPv6NetworkBytes = 8;

}  // namespace

boost::asio::ip::address plainAddress(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}

boost::asio::ip::address clientKey(const boost::asio::ip::address& address) {
  const auto plain = plainAddress(address);
  if (!plain.is_v6()) return plain;
  auto bytes = plain.to_v6().to_bytes();
  std::fill(bytes.begin() + kIPv6NetworkBytes, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace mapper::net
