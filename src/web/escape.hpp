#pragma once

#include <string>
#include <string_view>

namespace mapper::web {

// Appends the text with & < > " ' + escaped as HTML character references and NUL replaced by
// U+FFFD, which makes it safe in element text and in double-quoted attribute values alike.
void appendEscaped(std::string& out, std::string_view text);

}  // namespace mapper::web
