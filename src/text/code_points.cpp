/*
 * Decodes UTF-8 with ICU and classifies what it finds. appendVisible walks the text through
 * codePointAt, moving on by the length each call reports, while wellFormedUtf8 runs its own loop
 * and stops at the first fault.
 */
#include "text/code_points.hpp"

#include "text/hex.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace mapper::text {

namespace {

bool mustEscape(char32_t c) {
  // The control category covers C0, DEL and C1; the bidirectional controls are spread over
  // categories, so they need the property test.
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_BIDI_CONTROL);
}

}  // namespace

CodePoint codePointAt(std::string_view text, std::size_t offset) {
  const auto first = static_cast<unsigned char>(text[offset]);
  if (first < 0x80) return {first, 1, first < 0x20 || first == 0x7f};
  // At most one code point's bytes, so the offsets ICU works with stay small.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + offset);
  const auto length =
      static_cast<std::int32_t>(std::min<std::size_t>(text.size() - offset, U8_MAX_LENGTH));
  std::int32_t end = 0;
  UChar32 c;
  // The macro moves end past the bytes it took even when they are malformed, and then makes c
  // negative.
  U8_NEXT(bytes, end, length, c);
  const auto consumed = static_cast<std::size_t>(end);
  if (c < 0) return {U'\uFFFD', consumed, false};
  return {static_cast<char32_t>(c), consumed, mustEscape(static_cast<char32_t>(c))};
}

bool wellFormedUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // A 64-bit index keeps texts beyond 2 GiB in range.
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

void appendVisible(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = codePointAt(text, i);
    if (!c.mustEscape) {
      // Copies the source bytes, so malformed ones go out unchanged and not as U+FFFD.
      out.append(text.substr(i, c.length));
    } else if (c.value == '\n') {
      out.append("\\n");
    } else if (c.value == '\r') {
      out.append("\\r");
    } else if (c.value == '\t') {
      out.append("\\t");
    } else if (c.value < 0x80) {
      out.append("\\x");
      writeHex(out, c.value, 2);
    } else {
      // Four digits are enough, as the characters escaped here all lie below U+10000.
      out.append("\\u");
      writeHex(out, c.value, 4);
    }
    i += c.length;
  }
}

}  // namespace mapper::text
