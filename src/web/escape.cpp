/*
 * Escapes text for HTML in one pass: a compile-time table marks the bytes to replace, and unmarked
 * runs are copied whole.
 */
#include "web/escape.hpp"

#include <array>

namespace mapper::web {

namespace {

constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> special{};
  // The explicit length 7 takes in the NUL, where a plain C string would end.
  for (unsigned char c : std::string_view("&<>\"'+\0", 7)) special[c] = true;
  return special;
}();

std::string_view replacement(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '+':
      return "&#43;";
    default:
      return "\xEF\xBF\xBD";  // NUL
  }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  // Most values hold no special byte at all, so runs are copied in bulk.
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* run = p;
    while (p != end && !kSpecial[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    // The run may have reached the end, where *p must not be read.
    if (p == end) break;
    out.append(replacement(*p));
    ++p;
  }
}

}  // namespace mapper::web
