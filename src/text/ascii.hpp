#pragma once
// Byte-level text rules shared by the protocol, the form values and the JSON decoder: they are
// defined on ASCII alone, so no locale or Unicode table may change them.

#include <string>
#include <string_view>

namespace mapper::text {

constexpr bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal when only the case of ASCII letters differs; every other byte must match exactly.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// Replaces `out` with `text`, each %XX turned into its byte and, with `plusIsSpace`, each "+"
// into a space; false on a "%" not followed by two hexadecimal digits.
bool percentDecode(std::string_view text, std::string& out, bool plusIsSpace = false);

}  // namespace mapper::text
