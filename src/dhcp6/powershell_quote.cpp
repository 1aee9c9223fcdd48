#include "dhcp6/powershell_quote.hpp"

#include "text/ascii.hpp"
#include "text/code_points.hpp"
#include "text/hex.hpp"

#include <algorithm>
#include <initializer_list>

namespace mapper::dhcp6 {

namespace {

bool nameCharacters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return text::isAsciiLetter(c) || text::isAsciiDigit(c) || c == '.' || c == '-' || c == '_';
  });
}

// PowerShell's argument mode reads such a word as exactly its text: a leading letter rules out
// a number, a parameter name ("-") and every expression, and none of its characters is special.
bool bareHostname(std::string_view text) {
  return !text.empty() && text::isAsciiLetter(text.front()) && nameCharacters(text);
}

// Hex pairs joined by "-" or ":", at least two of them, since a lone pair such as 12 or 1d is
// a number. A number ends only where a token must end and an exponent's sign is the only "-" it
// holds, so 1e-05 and 1e-0d, which would arrive as 1E-05 and 1, are the words left to quote.
bool bareDuid(std::string_view text) {
  if (text.size() < 5 || text.size() % 3 != 2) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok =
        i % 3 == 2 ? text[i] == '-' || text[i] == ':' : text::hexDigitValue(text[i]) >= 0;
    if (!ok) return false;
  }
  return !(text::isAsciiDigit(text[0]) && (text[1] == 'e' || text[1] == 'E') && text[2] == '-');
}

// PowerShell ends a single-quoted string at any of these, so each one inside it is doubled.
bool isQuote(char32_t c) {
  return c == U'\'' || (c >= U'\u2018' && c <= U'\u201B');
}

// Appends the parts, joined, as one command argument: as they are when `bare`, otherwise as a
// single-quoted literal. A character that must not stand raw in a pasted line is built by
// [char] instead, which makes the argument a parenthesised concatenation such as
// ('PC1015' + [char]0x08 + '; calc #.lan'); it starts with a literal, even '', so that "+"
// joins strings rather than adding numbers. Handling part by part equals handling the joined
// text: every part boundary here touches an ASCII "." that no code point spans.
void appendArgument(std::string& out, std::initializer_list<std::string_view> parts, bool bare) {
  if (bare) {
    for (std::string_view part : parts) out.append(part);
    return;
  }
  const std::size_t start = out.size();
  bool inLiteral = true;
  bool built = false;
  out.push_back('\'');
  for (std::string_view part : parts) {
    for (std::size_t i = 0; i < part.size();) {
      const text::CodePoint c = text::codePointAt(part, i);
      if (c.mustEscape) {
        out.append(inLiteral ? "' + [char]0x" : " + [char]0x");
        text::writeHex(out, c.value, c.value < 0x100 ? 2 : 4);
        inLiteral = false;
        built = true;
      } else {
        if (!inLiteral) out.append(" + '");
        inLiteral = true;
        out.append(part.substr(i, c.length));
        if (isQuote(c.value)) out.append(part.substr(i, c.length));
      }
      i += c.length;
    }
  }
  if (inLiteral) out.push_back('\'');
  if (built) {
    out.insert(start, 1, '(');
    out.push_back(')');
  }
}

}  // namespace

void appendNameArgument(std::string& out, std::string_view hostname, std::string_view domain) {
  appendArgument(out, {hostname, ".", domain}, bareHostname(hostname) && nameCharacters(domain));
}

void appendDuidArgument(std::string& out, std::string_view duid) {
  appendArgument(out, {duid}, bareDuid(duid));
}

void appendCommentText(std::string& out, std::string_view text) {
  for (auto end = text.find("#>"); end != std::string_view::npos; end = text.find("#>")) {
    text::appendVisible(out, text.substr(0, end));
    out.append("\\x23");
    text.remove_prefix(end + 1);
  }
  text::appendVisible(out, text);
}

bool standsRaw(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const text::CodePoint c = text::codePointAt(text, i);
    if (c.mustEscape && c.value != '\r' && c.value != '\n') return false;
    i += c.length;
  }
  return true;
}

}  // namespace mapper::dhcp6
