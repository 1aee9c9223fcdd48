#pragma once
// The texts of all 256 values of an address's last octet, as the range rows write them after
// their block's heads: tables made at compile time, so a row's tail is one lookup.

#include "convert/range.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace mapper::web {

// The text of an octet value in a table of all 256: `size` digits, padded to four bytes so a
// row writer moves an entry in one four-byte copy and then keeps `size` of it.
struct OctetText {
  std::array<char, 4> digits;
  std::size_t size;
};

// The decimal texts, with one "0" in front of a single digit when two digits are asked for.
constexpr std::array<OctetText, 256> decimalOctets(bool twoDigits) {
  std::array<OctetText, 256> table{};
  for (unsigned value = 0; value < table.size(); ++value) {
    auto& text = table[value];
    if (value >= 100) text.digits[text.size++] = static_cast<char>('0' + value / 100);
    if (value >= 10 || twoDigits)
      text.digits[text.size++] = static_cast<char>('0' + value / 10 % 10);
    text.digits[text.size++] = static_cast<char>('0' + value % 10);
  }
  return table;
}

// The lower-case hex texts, with a "0" in front of a single digit when two digits are asked for.
constexpr std::array<OctetText, 256> hexOctets(bool twoDigits) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::array<OctetText, 256> table{};
  for (unsigned value = 0; value < table.size(); ++value) {
    auto& text = table[value];
    if (value >= 16 || twoDigits) text.digits[text.size++] = kHexDigits[value >> 4];
    text.digits[text.size++] = kHexDigits[value & 15];
  }
  return table;
}

inline constexpr std::array<OctetText, 256> kDecimalOctets = decimalOctets(false);
inline constexpr std::array<OctetText, 256> kHexLeadingOctets = hexOctets(false);
inline constexpr std::array<OctetText, 256> kHexPairOctets = hexOctets(true);

// The tails after a block's IPv4Head.
inline const OctetText* ipv4Tails() {
  return kDecimalOctets.data();
}

// The tails after a block's GroupsHead: the last octet's hex digits in the low group, as few as
// it needs when it leads the group, otherwise always two.
inline const OctetText* groupsTails(const convert::addrBlock& block) {
  return block.lastOctetLeadsGroup ? kHexLeadingOctets.data() : kHexPairOctets.data();
}

}  // namespace mapper::web
