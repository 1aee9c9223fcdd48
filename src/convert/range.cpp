/*
 * Turns two address texts into a range that is walked in blocks sharing three octets. convertRange
 * compares both ends as 32-bit numbers, so order and count are plain arithmetic. Each next() then
 * cuts one block and overwrites the two head buffers, so a block's views must be used before the
 * following call.
 */
#include "convert/range.hpp"

#include <algorithm>
#include <string>

namespace mapper::convert {

std::uint32_t ipToUint32(const IPv4Bytes& address) {
  return std::uint32_t{address[0]} << 24 | std::uint32_t{address[1]} << 16 |
         std::uint32_t{address[2]} << 8 | std::uint32_t{address[3]};
}

IPv4Bytes uint32ToIP(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

bool AddrRange::next(addrBlock& out) {
  if (next_ > last_) return false;
  const auto first = static_cast<std::uint32_t>(next_);
  const std::uint32_t last = std::min(last_, first | 0xffu);
  // Widened before adding, so 0xffffffff becomes 2^32, which exceeds last_ and ends the walk.
  next_ = std::uint64_t{last} + 1;

  out.first = uint32ToIP(first);
  out.lastOctet = static_cast<std::uint8_t>(last);
  IPv4Bytes zero = out.first;
  zero[3] = 0;
  // Both texts are short enough to stay in the string's own storage.
  std::string text;
  appendDotted(text, zero);
  const std::size_t dotted = text.size() - 1;  // without the last octet's "0"
  std::copy_n(text.data(), dotted, ipv4Head_.data());
  out.IPv4Head = {ipv4Head_.data(), dotted};

  text.clear();
  appendEmbedded(text, {}, zero);
  const bool leading = zero[2] == 0;
  const std::size_t groups = text.size() - (leading ? 1 : 2);  // without the last octet's zeros
  std::copy_n(text.data(), groups, groupsHead_.data());
  out.GroupsHead = {groupsHead_.data(), groups};

  out.lastOctetLeadsGroup = leading;
  return true;
}

std::expected<AddrRange, Error> convertRange(std::string_view start, std::string_view end,
                                             std::int64_t limit) {
  const auto first = parseIPv4(start);
  const auto last = parseIPv4(end);
  if (!first || !last)
    return std::unexpected(Error{"start oder ende ist keine gültige ipv4-adresse"});

  const std::uint32_t s = ipToUint32(*first);
  const std::uint32_t e = ipToUint32(*last);
  // Must precede the limit check, which a zero or negative count could pass.
  if (e < s) return std::unexpected(Error{"start darf nicht größer als ende sein"});

  // The count is at most 2^32, so it compares exactly as a signed 64-bit number.
  const auto count = std::int64_t{e} - s + 1;
  if (count > limit) {
    return std::unexpected(
        Error{"bereich zu groß (" + std::to_string(count) + " > " + std::to_string(limit) + ")"});
  }
  return AddrRange(s, e);
}

}  // namespace mapper::convert
