#include "web/dhcp6_rows.hpp"

#include "convert/ipv4.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace mapper::web {

namespace {

// The hostname with each code point lower-cased by the simple one-to-one mapping; a byte
// that is not UTF-8 sorts as U+FFFD.
std::string lowerKey(std::string_view hostname) {
  std::string key;
  key.reserve(hostname.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(hostname.data());
  const auto length = static_cast<std::int32_t>(hostname.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    char encoded[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(encoded, n, u_tolower(c));
    key.append(encoded, n);
  }
  return key;
}

// Byte offset of the code point at `index` (counted from 0), or nothing past the end.
std::optional<std::size_t> codePointOffset(std::string_view text, std::size_t index) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (i >= length) return std::nullopt;
    U8_FWD_1(bytes, i, length);
  }
  return static_cast<std::size_t>(i);
}

// "172.16." followed by code points 3 and 4 of the hostname, ".", and the rest; empty when
// the hostname has fewer than four code points and so no third octet to give.
std::string derivedIPv4(std::string_view hostname) {
  const auto third = codePointOffset(hostname, 2);
  const auto fourth = codePointOffset(hostname, 4);
  if (!third || !fourth) return {};
  const auto base = octetsRaw("172.16.0.0");
  std::string ipv4;
  ipv4.append(base[0]).append(".").append(base[1]).append(".");
  ipv4.append(hostname.substr(*third, *fourth - *third)).append(".");
  ipv4.append(hostname.substr(*fourth));
  return ipv4;
}

bool plainName(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

bool plainDuid(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == '-' ||
           c == ':';
  });
}

// PowerShell ends a single-quoted string at any of these quote characters, so each one
// inside the value is doubled.
constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};

std::string singleQuoted(std::string_view text) {
  std::string quoted = "'";
  for (std::size_t i = 0; i < text.size();) {
    const auto quote =
        std::find_if(std::begin(kQuotes), std::end(kQuotes),
                     [&](std::string_view q) { return text.substr(i).starts_with(q); });
    const std::size_t n = quote == std::end(kQuotes) ? 1 : quote->size();
    quoted.append(text.substr(i, n));
    if (quote != std::end(kQuotes)) quoted.append(*quote);
    i += n;
  }
  quoted.push_back('\'');
  return quoted;
}

// A client value goes into the pasted command as it is when it cannot be anything but one
// plain word; a leading "-" would be read as a parameter name, so that is quoted as well.
std::string commandArgument(std::string_view text, bool plain) {
  if (plain && !text.starts_with('-')) return std::string(text);
  return singleQuoted(text);
}

void appendRows(std::vector<payloadHelper>& rows, const Settings& settings,
                std::string_view hostname, const std::vector<std::string>& duids,
                const std::vector<std::uint32_t>& iaids) {
  if (iaids.empty()) return;
  const std::string duid = duids.empty() ? std::string() : duids.front();
  const std::string ipv4 = derivedIPv4(hostname);
  const std::string ipv6 =
      ipv4.empty() ? std::string() : embedIPv4(settings.ulaPrefix, ipv4).value_or(std::string());
  std::string name;
  name.append(hostname).append(".").append(settings.dhcpDomain);
  const std::string nameArgument =
      commandArgument(name, plainName(hostname) && plainName(settings.dhcpDomain));
  const std::string duidArgument = commandArgument(duid, plainDuid(duid));
  for (std::uint32_t iaid : iaids) {
    char digits[10];
    auto end = std::to_chars(digits, digits + sizeof digits, iaid).ptr;
    rows.push_back(payloadHelper{
        .Hostname = std::string(hostname),
        .DomainName = settings.dhcpDomain,
        .DhcpServer = settings.dhcpServer,
        .DUID = duid,
        .IAID = std::string(digits, end),
        .CalculatedIPv4 = ipv4,
        .Dhcp4Scope = settings.dhcpScope,
        .CalculatedIPv6 = ipv6,
        .Dhcp6Scope = settings.ulaPrefix,
        .NameArgument = nameArgument,
        .DuidArgument = duidArgument,
    });
  }
}

}  // namespace

std::array<std::string_view, 4> octetsRaw(std::string_view text) {
  std::array<std::string_view, 4> parts;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) {
      parts[k] = text;
      return parts;
    }
    parts[k] = text.substr(0, dot);
    text.remove_prefix(dot + 1);
  }
  parts[3] = text;
  return parts;
}

void sortByHostname(std::vector<payload>& clients) {
  // Keys are mapped once per client, not in every comparison, and the sort moves small
  // (key, position) pairs instead of whole clients. std::string compares its bytes as
  // unsigned values and puts a prefix first; equal keys keep their order.
  std::vector<std::pair<std::string, std::size_t>> keyed;
  keyed.reserve(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i)
    keyed.emplace_back(lowerKey(clients[i].Hostname), i);
  // After the first view the list is sorted but for the registrations since.
  if (std::is_sorted(keyed.begin(), keyed.end())) return;
  std::sort(keyed.begin(), keyed.end());
  std::vector<payload> sorted;
  sorted.reserve(clients.size());
  for (const auto& entry : keyed) sorted.push_back(std::move(clients[entry.second]));
  clients = std::move(sorted);
}

std::vector<payloadHelper> DhcpHelperFunc(const Settings& settings, std::string_view hostname,
                                          const std::vector<std::string>& duids,
                                          const std::vector<std::uint32_t>& iaids) {
  std::vector<payloadHelper> rows;
  appendRows(rows, settings, hostname, duids, iaids);
  return rows;
}

std::vector<payloadHelper> getDhcp(const Settings& settings, Registry& clients) {
  // The lock covers the sort and a copy of the sorted list only; deriving the rows, most of
  // the work, runs after it is released, so concurrent views and registrations do not queue.
  const std::vector<payload> sorted = clients.withClients([](std::vector<payload>& list) {
    sortByHostname(list);
    return list;
  });
  std::vector<payloadHelper> rows;
  for (const auto& client : sorted)
    appendRows(rows, settings, client.Hostname, client.DUIDs, client.IAIDs);
  return rows;
}

}  // namespace mapper::web
