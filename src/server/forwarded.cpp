#include "server/forwarded.hpp"

#include "server/peers.hpp"

#include <charconv>

namespace mapper::server {

namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kSpace = " \t";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A literal address and nothing else: no port, no brackets, no zone (which would make the
// parser look up an interface by name).
std::optional<ip::address> literalAddress(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return plainAddress(address);
}

std::optional<unsigned short> prefixLength(std::string_view text, unsigned short most) {
  unsigned short length = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, length);
  if (text.empty() || text.front() == '+' || ec != std::errc{} || ptr != end || length > most)
    return std::nullopt;
  return length;
}

}  // namespace

std::optional<TrustedProxies> TrustedProxies::parse(std::string_view text) {
  TrustedProxies proxies;
  if (trimmed(text).empty()) return proxies;
  for (;;) {
    const auto comma = text.find(',');
    const std::string_view item = trimmed(text.substr(0, comma));
    const auto slash = item.find('/');
    const auto address = literalAddress(item.substr(0, slash));
    if (!address) return std::nullopt;
    const unsigned short most = address->is_v4() ? 32 : 128;
    std::optional<unsigned short> length = most;
    if (slash != std::string_view::npos) length = prefixLength(item.substr(slash + 1), most);
    if (!length) return std::nullopt;
    // A block written with host bits set stands for the block they lie in, as it reads.
    if (address->is_v4())
      proxies.v4_.push_back(ip::network_v4(address->to_v4(), *length).canonical());
    else
      proxies.v6_.push_back(ip::network_v6(address->to_v6(), *length).canonical());
    if (comma == std::string_view::npos) return proxies;
    text.remove_prefix(comma + 1);
  }
}

bool TrustedProxies::trusts(const ip::address& peer) const {
  const ip::address address = plainAddress(peer);
  if (address.is_v4()) {
    for (const auto& block : v4_)
      if (ip::network_v4(address.to_v4(), block.prefix_length()).canonical() == block) return true;
    return false;
  }
  for (const auto& block : v6_)
    if (ip::network_v6(address.to_v6(), block.prefix_length()).canonical() == block) return true;
  return false;
}

std::optional<ip::address> forwardedClient(const http::Fields& fields) {
  // Fields of one name read as one list joined by commas, so the last entry of all is the last
  // of the last field; a list ending in a comma ends in an empty entry, which names no one.
  if (const auto forwarded = fields.findLast("X-Forwarded-For")) {
    const auto comma = forwarded->rfind(',');
    return literalAddress(
        trimmed(comma == std::string_view::npos ? *forwarded : forwarded->substr(comma + 1)));
  }
  if (const auto real = fields.find("X-Real-IP")) return literalAddress(trimmed(*real));
  return std::nullopt;
}

}  // namespace mapper::server
