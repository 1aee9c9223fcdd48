/*
 * Escapes text for HTML by copying runs of ordinary bytes whole and swapping each byte marked in a
 * lookup table for its replacement.
 */
#include "html/escape.hpp"

#include <array>
#include <cstring>

namespace mapper::html {

namespace {

constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> special{};
  // The explicit length keeps the NUL in the set; without it the view would end before it.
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
      // Reached only by NUL, as the caller passes only bytes marked in kSpecial.
      return "\xEF\xBF\xBD";  // NUL
  }
}

}  // namespace

char* escapeInto(char* out, std::string_view text) {
  // Most values hold no special byte at all, so runs are copied in bulk.
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* run = p;
    while (p != end && !kSpecial[static_cast<unsigned char>(*p)]) ++p;
    std::memcpy(out, run, static_cast<std::size_t>(p - run));
    out += p - run;
    if (p == end) break;
    const auto entity = replacement(*p++);
    std::memcpy(out, entity.data(), entity.size());
    out += entity.size();
  }
  return out;
}

void appendEscaped(std::string& out, std::string_view text) {
  // Grows for the worst case, then cuts to what was written: "a<b" gets room for 15 bytes and
  // keeps 6. `text` must not point into `out`, whose bytes may move.
  out.resize_and_overwrite(out.size() + kEscapedMax * text.size(),
                           [size = out.size(), text](char* data, std::size_t) {
                             return static_cast<std::size_t>(escapeInto(data + size, text) - data);
                           });
}

}  // namespace mapper::html
