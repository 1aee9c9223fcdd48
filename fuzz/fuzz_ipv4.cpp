// IPv4 acceptance: no text may fault the parser, and an accepted address must survive the trip
// through its dotted text and agree with the embedding of the same text.
#include "convert/ipv4.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kPrefix = "fd00:1:2:3::";

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto address = mapper::convert::parseIPv4(text);
  const auto embedded = mapper::convert::embedIPv4(kPrefix, text);
  require(address.has_value() == embedded.has_value());
  if (!address) {
    require(embedded.error().message == std::string(text) + " ist keine gültige IPv4-Adresse");
    return 0;
  }

  std::string dotted;
  mapper::convert::appendDotted(dotted, *address);
  require(mapper::convert::parseIPv4(dotted) == address);
  // Dotted input is accepted only in its one canonical spelling.
  if (text.find(':') == std::string_view::npos) require(dotted == text);

  std::string expected;
  mapper::convert::appendEmbedded(expected, kPrefix, *address);
  require(*embedded == expected);
  return 0;
}
