#pragma once
// The media type of a Content-Type value (RFC 9110 §8.3.1), the one place it is parsed.

#include <optional>
#include <string_view>

namespace mapper::http {

// "type/subtype" as sent, parameters dropped; nothing when the value is malformed.
// media-type = token "/" token *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] )
std::optional<std::string_view> mediaType(std::string_view contentType);

}  // namespace mapper::http
