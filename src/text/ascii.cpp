/*
 * Decodes in one pass, never looking at a decoded byte again, so %2B stays a plus sign.
 */
#include "text/ascii.hpp"

namespace mapper::text {

bool percentDecode(std::string_view text, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plusIsSpace) {
      c = ' ';
    } else if (c == '%') {
      // The sign and two digits need three bytes; on failure out keeps what was decoded so far.
      if (text.size() - i < 3) return false;
      const int high = hexDigitValue(text[i + 1]);
      const int low = hexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    out.push_back(c);
  }
  return true;
}

}  // namespace mapper::text
