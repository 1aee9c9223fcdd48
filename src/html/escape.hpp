#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mapper::html {

// The most bytes one input byte can become ("&amp;", "&#34;", "&#39;", "&#43;").
inline constexpr std::size_t kEscapedMax = 5;

// Writes the text with & < > " ' + escaped as HTML character references and NUL replaced by
// U+FFFD, which makes it safe in element text and in double-quoted attribute values alike.
// `out` must have room for kEscapedMax bytes per input byte; returns the end of what was written.
char* escapeInto(char* out, std::string_view text);

// escapeInto, appended to a string.
void appendEscaped(std::string& out, std::string_view text);

}  // namespace mapper::html
