// The registration decoder: any body must give either nothing or a registration whose texts
// are valid UTF-8, whose addresses, if any, pair with its IAIDs, and whose log message stays on
// one line, with no control or bidi character.
#include "registry/decode.hpp"
#include "registry/log_message.hpp"
#include "text/code_points.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto client = mapper::registry::decodePayload(body);
  if (!client) return 0;
  if (!mapper::text::wellFormedUtf8(client->Hostname)) std::abort();
  for (const auto& duid : client->DUIDs)
    if (!mapper::text::wellFormedUtf8(duid)) std::abort();
  if (!client->IPv4s.empty() && client->IPv4s.size() != client->IAIDs.size()) std::abort();
  const std::string message = mapper::registry::registrationMessage(*client);
  for (std::size_t i = 0; i < message.size();) {
    const mapper::text::CodePoint c = mapper::text::codePointAt(message, i);
    if (c.mustEscape) std::abort();
    i += c.length;
  }
  return 0;
}
