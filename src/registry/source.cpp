/*
 * Parses address text, without throwing, into its plain form and client key, leaving both empty
 * when that fails.
 */
#include "registry/source.hpp"

#include "net/address.hpp"

namespace mapper::registry {

Source sourceOf(std::string_view peer) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(peer, ec);
  if (ec) return {};
  return {net::plainAddress(address).to_string(), net::clientKey(address)};
}

}  // namespace mapper::registry
