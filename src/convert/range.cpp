#include "convert/range.hpp"

namespace mapper {

std::uint32_t ipToUint32(const IPv4Bytes& address) {
  return std::uint32_t{address[0]} << 24 | std::uint32_t{address[1]} << 16 |
         std::uint32_t{address[2]} << 8 | std::uint32_t{address[3]};
}

IPv4Bytes uint32ToIP(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

bool AddrRange::next(addrPair& out) {
  if (next_ > last_) return false;
  const IPv4Bytes address = uint32ToIP(static_cast<std::uint32_t>(next_++));
  out.Name.clear();
  out.IPv4.clear();
  appendDotted(out.IPv4, address);
  out.IPv6.clear();
  appendEmbedded(out.IPv6, prefix_, address);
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

  AddrRange range(prefix, s, e);
  // The count is at most 2^32, so it compares exactly as a signed 64-bit number.
  const auto count = static_cast<std::int64_t>(range.size());
  if (count > limit) {
    return std::unexpected(
        Error{"bereich zu groß (" + std::to_string(count) + " > " + std::to_string(limit) + ")"});
  }
  return range;
}

}  // namespace mapper
