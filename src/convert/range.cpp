#include "convert/range.hpp"

#include <algorithm>
#include <cstring>

namespace mapper {

namespace {

// Every octet's decimal text, so a row's last octet is one copy.
constexpr std::array<OctetText, 256> kDecimal = octetTexts(false);

constexpr std::string_view kHexDigits = "0123456789abcdef";

}  // namespace

std::uint32_t ipToUint32(const IPv4Bytes& address) {
  return std::uint32_t{address[0]} << 24 | std::uint32_t{address[1]} << 16 |
         std::uint32_t{address[2]} << 8 | std::uint32_t{address[3]};
}

IPv4Bytes uint32ToIP(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

AddrRange::AddrRange(std::string_view prefix, std::uint32_t first, std::uint32_t last)
    : first_(first), last_(last), next_(first), ipv6_(prefix), prefixSize_(prefix.size()) {}

void AddrRange::startBlock(std::uint32_t value) {
  const IPv4Bytes address = uint32ToIP(value & ~0xffu);
  std::string dotted;  // at most 15 bytes, so it stays in the string's own storage
  appendDotted(dotted, address);
  ipv4Head_ = dotted.size() - 1;
  std::copy_n(dotted.data(), ipv4Head_, ipv4_.data());

  ipv6_.resize(prefixSize_);
  appendEmbedded(ipv6_, {}, address);
  // With a third octet of 0 the low group is the last octet's own digits; otherwise the last
  // octet is its final two digits.
  ipv6Head_ = ipv6_.size() - (address[2] == 0 ? 1 : 2);
  ipv6_.resize(ipv6Head_ + 2);
}

bool AddrRange::next(addrPair& out) {
  if (next_ > last_) return false;
  const auto value = static_cast<std::uint32_t>(next_);
  const unsigned last = value & 0xff;
  if (next_ == first_ || last == 0) startBlock(value);
  ++next_;

  const OctetText& decimal = kDecimal[last];
  std::memcpy(ipv4_.data() + ipv4Head_, decimal.digits.data(), decimal.digits.size());
  out.IPv4 = {ipv4_.data(), ipv4Head_ + decimal.size};

  char* tail = ipv6_.data() + ipv6Head_;
  const bool twoDigits = (value & 0xff00) != 0 || last >= 16;
  if (twoDigits) {
    tail[0] = kHexDigits[last >> 4];
    tail[1] = kHexDigits[last & 15];
  } else {
    tail[0] = kHexDigits[last];
  }
  out.IPv6 = {ipv6_.data(), ipv6Head_ + (twoDigits ? 2 : 1)};
  out.address = uint32ToIP(value);
  return true;
}

std::expected<AddrRange, Error> convertRange(std::string_view prefix, std::string_view start,
                                             std::string_view end, std::int64_t limit) {
  const auto first = parseIPv4(start);
  const auto last = parseIPv4(end);
  if (!first || !last)
    return std::unexpected(Error{"start oder ende ist keine gültige ipv4-adresse"});

  const std::uint32_t s = ipToUint32(*first);
  const std::uint32_t e = ipToUint32(*last);
  if (e < s) return std::unexpected(Error{"start darf nicht größer als ende sein"});

  // The count is at most 2^32, so it compares exactly as a signed 64-bit number.
  const auto count = std::int64_t{e} - s + 1;
  if (count > limit) {
    return std::unexpected(
        Error{"bereich zu groß (" + std::to_string(count) + " > " + std::to_string(limit) + ")"});
  }
  return AddrRange(prefix, s, e);
}

}  // namespace mapper
