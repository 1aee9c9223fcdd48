#pragma once
// Reading a client's UTF-8 text code point by code point, with the characters that must never
// reach a log line or a pasted command raw picked out.

#include <cstddef>
#include <string>
#include <string_view>

namespace mapper::text {

struct CodePoint {
  // U+FFFD where the text is not well-formed UTF-8: then it stands for the bytes of a sequence
  // up to where it breaks (E2 82 before an ASCII letter is one, of length 2), or for one byte
  // that starts none.
  char32_t value;
  std::size_t length;  // bytes it takes in the text, at least 1
  // C0 and C1 controls, DEL, the line and paragraph separators and the bidirectional
  // controls: a terminal or console may act on them, and they change how a line reads.
  bool mustEscape;
};

// The code point that starts at byte `offset` of `text` (offset < text.size()).
CodePoint codePointAt(std::string_view text, std::size_t offset);

// Whether the text is UTF-8 throughout, as everything decoding stores is.
bool wellFormedUtf8(std::string_view text);

// Appends the text with every character that must not stand raw written as an escape: \n, \r,
// \t, \x1b for C0 controls and DEL, \u0085, \u2028, \u202e for the others. What is written
// is always one line that reads as it is; all other text is kept as it is.
void appendVisible(std::string& out, std::string_view text);

}  // namespace mapper::text
