#pragma once
// Range expansion: a validated start and end become an ordered, lazily enumerated sequence of
// every address between them, so a page can stream millions of rows in constant memory.

#include "convert/ipv4.hpp"
#include "error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mapper {

// One entry of a range. The texts are views into the range's own buffers and stay valid
// until its next call to next().
struct addrPair {
  std::string_view IPv4;  // dotted decimal, no leading zeros
  std::string_view IPv6;  // embedIPv4 of IPv4
  IPv4Bytes address = {};
};

std::uint32_t ipToUint32(const IPv4Bytes& address);
IPv4Bytes uint32ToIP(std::uint32_t value);

// Every address from first to last, ascending; holds no list. Consecutive addresses share all
// but their last octet, so each entry rewrites only the texts' tails, and the rest once per
// 256 addresses.
class AddrRange {
 public:
  AddrRange(std::string_view prefix, std::uint32_t first, std::uint32_t last);

  std::uint64_t size() const { return std::uint64_t{last_} - first_ + 1; }

  // Fills the next entry; false once the last address has been produced.
  bool next(addrPair& out);

 private:
  // Writes the texts of the address with its last octet 0, and where that octet's text starts.
  void startBlock(std::uint32_t value);

  std::uint32_t first_;
  std::uint32_t last_;
  std::uint64_t next_;           // 64 bits, so the walk ends after 255.255.255.255 without wrapping
  std::array<char, 15> ipv4_{};  // "255.255.255.255"
  std::size_t ipv4Head_ = 0;     // up to and including the last "."
  std::string ipv6_;             // the prefix, then the two groups
  std::size_t prefixSize_;
  std::size_t ipv6Head_ = 0;  // what stays while only the last octet changes
};

// Validates both texts, their order and the count against the limit, in that order:
// "start oder ende ist keine gültige ipv4-adresse", "start darf nicht größer als ende sein",
// "bereich zu groß (<count> > <limit>)". The range keeps its own copy of the prefix.
std::expected<AddrRange, Error> convertRange(std::string_view prefix, std::string_view start,
                                             std::string_view end, std::int64_t limit);

}  // namespace mapper
