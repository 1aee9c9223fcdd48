/*
 * Validates a Content-Type value by consuming it from the front: the helpers shorten the view they
 * are given, and mediaType() works out the type's length from what is left. Nothing is copied, so
 * the result points into the caller's text. A malformed parameter rejects the whole value,
 * although parameters are not returned.
 */
#include "http/media_type.hpp"

namespace mapper::http {

namespace {

bool isTchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isOws(char c) {
  return c == ' ' || c == '\t';
}

// Removes the leading run of token characters from `s` and returns it; when there is none, the
// result is empty and `s` is unchanged.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTchar(s[n])) ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void skipOws(std::string_view& s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
}

// quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE
bool takeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  std::size_t i = 1;
  for (; i < s.size(); ++i) {
    // Unsigned, so bytes from 0x80 up pass the control-character test instead of comparing as
    // negative.
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // Steps over the backslash, so an escaped quote does not end the string.
      if (++i == s.size()) return false;
      c = static_cast<unsigned char>(s[i]);
    }
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return false;
}

}  // namespace

// Written by hand because Beast's param_list stops silently at the first invalid character and
// takes a parameter without "=", so it cannot tell a malformed value from a well-formed one.
std::optional<std::string_view> mediaType(std::string_view value) {
  skipOws(value);
  while (!value.empty() && isOws(value.back())) value.remove_suffix(1);
  const auto whole = value;
  if (takeToken(value).empty() || value.empty() || value.front() != '/') return std::nullopt;
  value.remove_prefix(1);
  if (takeToken(value).empty()) return std::nullopt;
  // For "text/html; charset=utf-8", 24 bytes with 15 left, this keeps the first 9.
  const auto type = whole.substr(0, whole.size() - value.size());
  for (;;) {
    skipOws(value);
    if (value.empty()) return type;
    if (value.front() != ';') return std::nullopt;
    value.remove_prefix(1);
    skipOws(value);
    // Empty parameters are allowed, as in "text/html;" or "text/html;;a=b".
    if (value.empty() || value.front() == ';') continue;
    if (takeToken(value).empty() || value.empty() || value.front() != '=') return std::nullopt;
    value.remove_prefix(1);
    if (takeToken(value).empty() && !takeQuoted(value)) return std::nullopt;
  }
}

}  // namespace mapper::http
