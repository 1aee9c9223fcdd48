#pragma once
// Range expansion: a validated start and end become an ordered, lazily enumerated sequence of
// every address between them, so a page can stream millions of rows in constant memory.

#include "convert/ipv4.hpp"
#include "error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mapper {

struct addrPair {
  std::string Name;  // host name; filled by the range page
  std::string IPv4;  // dotted decimal, no leading zeros
  std::string IPv6;  // embedIPv4 of IPv4
};

std::uint32_t ipToUint32(const IPv4Bytes& address);
IPv4Bytes uint32ToIP(std::uint32_t value);

// Every address from first to last, ascending; holds no list.
class AddrRange {
 public:
  AddrRange(std::string_view prefix, std::uint32_t first, std::uint32_t last)
      : prefix_(prefix), first_(first), last_(last), next_(first) {}

  std::uint64_t size() const { return std::uint64_t{last_} - first_ + 1; }

  // Fills the next entry (IPv4 and IPv6; Name cleared), reusing the strings' capacity;
  // false once the last address has been produced.
  bool next(addrPair& out);

 private:
  std::string_view prefix_;  // the settings' prefix, which outlives every request
  std::uint32_t first_;
  std::uint32_t last_;
  std::uint64_t next_;  // 64 bits, so the walk ends after 255.255.255.255 without wrapping
};

// Validates both texts, their order and the count against the limit, in that order:
// "start oder ende ist keine gültige ipv4-adresse", "start darf nicht größer als ende sein",
// "bereich zu groß (<count> > <limit>)".
std::expected<AddrRange, Error> convertRange(std::string_view prefix, std::string_view start,
                                             std::string_view end, std::int64_t limit);

}  // namespace mapper
