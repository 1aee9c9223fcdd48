#include "convert/ipv4.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace mapper::convert {
namespace {

// Four fields of one to three digits, 0 to 255, no leading zero, and nothing else.
std::optional<IPv4Bytes> parseDotted(std::string_view text) {
  IPv4Bytes address{};
  const char* p = text.data();
  const char* const end = p + text.size();
  for (std::size_t field = 0; field < address.size(); ++field) {
    if (field > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    const char* const first = p;
    unsigned value = 0;
    while (p != end && p - first < 3 && *p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
    const auto digits = p - first;
    if (digits == 0 || value > 255 || (digits > 1 && *first == '0')) return std::nullopt;
    address[field] = static_cast<std::uint8_t>(value);
  }
  if (p != end) return std::nullopt;
  return address;
}

// glibc's inet_pton takes exactly the IPv6 text forms wanted here: one to four hex digits per
// group in either case, at most one "::" for one or more zero groups, a dotted tail (without
// leading zeros) after "::" or six groups, and no zone.
std::optional<IPv4Bytes> parseMapped(std::string_view text) {
  // The longest valid form is six four-digit groups and a dotted tail: 45 characters.
  char buffer[INET6_ADDRSTRLEN];
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';

  in6_addr address{};
  if (inet_pton(AF_INET6, buffer, &address) != 1) return std::nullopt;
  const std::uint8_t* bytes = address.s6_addr;
  constexpr std::uint8_t kMappedMarker[] = {0xff, 0xff};
  if (std::any_of(bytes, bytes + 10, [](std::uint8_t b) { return b != 0; }) ||
      !std::equal(bytes + 10, bytes + 12, kMappedMarker))
    return std::nullopt;
  return IPv4Bytes{bytes[12], bytes[13], bytes[14], bytes[15]};
}

void appendHex(char*& out, unsigned value) {
  out = std::to_chars(out, out + 4, value, 16).ptr;
}

}  // namespace

std::optional<IPv4Bytes> parseIPv4(std::string_view text) {
  const std::size_t mark = text.find_first_of(".:%");
  if (mark == std::string_view::npos) return std::nullopt;
  switch (text[mark]) {
    case '.':
      return parseDotted(text);
    case ':':
      return parseMapped(text);
    default:
      return std::nullopt;
  }
}

void appendEmbedded(std::string& out, std::string_view prefix, const IPv4Bytes& address) {
  char groups[9];  // "ffff:ffff"
  char* end = groups;
  appendHex(end, address[0] * 256u + address[1]);
  *end++ = ':';
  appendHex(end, address[2] * 256u + address[3]);
  out.append(prefix);
  out.append(groups, end);
}

std::expected<std::string, Error> embedIPv4(std::string_view prefix, std::string_view text) {
  const auto address = parseIPv4(text);
  if (!address) {
    // Sized once: the text may be a form field of megabytes, and growing would double it.
    constexpr std::string_view kNotAddress = " ist keine gültige IPv4-Adresse";
    std::string message;
    message.reserve(text.size() + kNotAddress.size());
    message.append(text).append(kNotAddress);
    return std::unexpected(Error{std::move(message)});
  }
  std::string ipv6;
  ipv6.reserve(prefix.size() + 9);
  appendEmbedded(ipv6, prefix, *address);
  return ipv6;
}

void appendDotted(std::string& out, const IPv4Bytes& address) {
  char text[15];  // "255.255.255.255"
  char* end = std::to_chars(text, text + 3, address[0]).ptr;
  for (std::size_t i = 1; i < address.size(); ++i) {
    *end++ = '.';
    end = std::to_chars(end, end + 3, address[i]).ptr;
  }
  out.append(text, end);
}

}  // namespace mapper::convert
