#pragma once
// Range expansion: a validated start and end become an ordered, lazily enumerated sequence of
// every address between them, so a page can stream millions of rows in constant memory.

#include "convert/ipv4.hpp"
#include "error/error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

namespace mapper::convert {

std::uint32_t ipToUint32(const IPv4Bytes& address);
IPv4Bytes uint32ToIP(std::uint32_t value);

// Consecutive addresses of a range that share their first three octets, at most 256 of them.
// Each address's texts are a head shared by the block followed by its last octet's text:
//   dotted decimal      IPv4Head + the octet in decimal
//   embedded groups     GroupsHead + the octet in lower-case hex, two digits unless it leads
//                       its group   (what embedIPv4 puts after the prefix, e.g. "ac10:105")
// The heads hold decimal digits, lower-case hex digits, "." and ":" only. They are views into
// the range and stay valid until its next call to next().
struct addrBlock {
  IPv4Bytes first = {};        // the block's first address
  std::uint8_t lastOctet = 0;  // the last octet of its last address
  std::string_view IPv4Head;   // "a.b.c."
  std::string_view GroupsHead;
  // Whether the last octet leads the low group (the third octet is 0), so its hex text is as
  // short as it can be rather than always two digits.
  bool lastOctetLeadsGroup = false;
};

// Every address from first to last, ascending, one block at a time; holds no list.
class AddrRange {
 public:
  AddrRange(std::uint32_t first, std::uint32_t last) : next_(first), last_(last) {}

  // Fills the next block; false once the last address has been produced.
  bool next(addrBlock& out);

 private:
  std::uint64_t next_;  // 64 bits, so the walk ends after 255.255.255.255 without wrapping
  std::uint32_t last_;
  std::array<char, 12> ipv4Head_{};   // "255.255.255."
  std::array<char, 7> groupsHead_{};  // "ffff:ff"
};

// Validates both texts, their order and the count against the limit, in that order:
// "start oder ende ist keine gültige ipv4-adresse", "start darf nicht größer als ende sein",
// "bereich zu groß (<count> > <limit>)".
std::expected<AddrRange, Error> convertRange(std::string_view start, std::string_view end,
                                             std::int64_t limit);

}  // namespace mapper::convert
