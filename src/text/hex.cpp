/*
 * Fills a buffer from its end, lowest digit first, so the digits come out in reading order.
 */
#include "text/hex.hpp"

namespace mapper::text {

void writeHex(std::string& out, std::uint64_t value, std::size_t width, HexCase letters) {
  const char* digits = letters == HexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
  // Sixteen digits hold any 64-bit value.
  char text[16];
  std::size_t count = 0;
  // Runs at least once, so zero gives one digit.
  do {
    text[sizeof text - ++count] = digits[value & 15];
    value >>= 4;
  } while (value != 0);
  if (count < width) out.append(width - count, '0');
  out.append(text + sizeof text - count, count);
}

}  // namespace mapper::text
