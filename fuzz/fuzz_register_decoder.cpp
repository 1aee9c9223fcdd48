// The registration decoder: any body must give either nothing or a registration whose texts
// are valid UTF-8 and whose log message stays on one line, with no control or bidi character.
#include "registry/decode.hpp"
#include "registry/log_message.hpp"
#include "text/code_points.hpp"

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool validUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto client = mapper::registry::decodePayload(body);
  if (!client) return 0;
  if (!validUtf8(client->Hostname)) std::abort();
  for (const auto& duid : client->DUIDs)
    if (!validUtf8(duid)) std::abort();
  const std::string message = mapper::registry::registrationMessage(*client);
  for (std::size_t i = 0; i < message.size();) {
    const mapper::text::CodePoint c = mapper::text::codePointAt(message, i);
    if (c.mustEscape) std::abort();
    i += c.length;
  }
  return 0;
}
