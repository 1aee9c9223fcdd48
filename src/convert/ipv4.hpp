#pragma once
// Which texts count as IPv4 addresses, and the one embedding rule: the 32 bits of the
// address become the last two groups of an IPv6 address under the configured /96 prefix.

#include "error/error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mapper::convert {

using IPv4Bytes = std::array<std::uint8_t, 4>;

// Dotted decimal without leading zeros, or an IPv4-mapped IPv6 text without a zone.
std::optional<IPv4Bytes> parseIPv4(std::string_view text);

// Appends prefix + "%x:%x" of the two 16-bit halves, without allocating beyond `out`.
void appendEmbedded(std::string& out, std::string_view prefix, const IPv4Bytes& address);

// The IPv6 text for an accepted address, or "<text> ist keine gültige IPv4-Adresse".
std::expected<std::string, Error> embedIPv4(std::string_view prefix, std::string_view text);

// Appends the dotted-decimal text of the address.
void appendDotted(std::string& out, const IPv4Bytes& address);

}  // namespace mapper::convert
