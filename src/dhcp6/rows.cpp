#include "dhcp6/rows.hpp"

#include "convert/ipv4.hpp"
#include "convert/range.hpp"
#include "dhcp6/powershell_quote.hpp"

#include <unicode/utf8.h>

#include <charconv>
#include <optional>

namespace mapper::dhcp6 {

namespace {

// Byte offset of the code point at `index` (counted from 0), or nothing past the end.
std::optional<std::size_t> codePointOffset(std::string_view text, std::size_t index) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  for (std::size_t k = 0; k < index; ++k) {
    // An offset equal to the text's size still counts: index 4 in "abcd" gives 4, index 5 gives
    // nothing.
    if (i >= length) return std::nullopt;
    U8_FWD_1(bytes, i, length);
  }
  return static_cast<std::size_t>(i);
}

// "172.16." followed by code points 3 and 4 of the hostname, ".", and the rest; nothing when
// the hostname has fewer than four code points and so no third octet to give.
void appendDerivedIPv4(std::string& out, std::string_view hostname) {
  const auto third = codePointOffset(hostname, 2);
  const auto fourth = codePointOffset(hostname, 4);
  if (!third || !fourth) return;
  const auto base = octetsRaw("172.16.0.0");
  out.append(base[0]).append(".").append(base[1]).append(".");
  out.append(hostname.substr(*third, *fourth - *third)).append(".");
  out.append(hostname.substr(*fourth));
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
  // The last part keeps any further dots: "1.2.3.4.5" ends in "4.5".
  parts[3] = text;
  return parts;
}

void DhcpHelperFunc(const settings::Settings& settings, std::string_view hostname,
                    std::string_view duid, ClientValues& values) {
  deriveAddresses(settings, hostname, values);
  values.NameArgument.clear();
  appendNameArgument(values.NameArgument, hostname, settings.dhcpDomain);
  values.DuidArgument.clear();
  appendDuidArgument(values.DuidArgument, duid);
}

void deriveAddresses(const settings::Settings& settings, std::string_view hostname,
                     ClientValues& values) {
  values.CalculatedIPv4.clear();
  appendDerivedIPv4(values.CalculatedIPv4, hostname);
  // embedIPv4's rule, appended to the reused buffer instead of returned as a new string.
  values.CalculatedIPv6.clear();
  values.Address.reset();
  if (const auto address = convert::parseIPv4(values.CalculatedIPv4)) {
    convert::appendEmbedded(values.CalculatedIPv6, settings.ulaPrefix, *address);
    values.Address = convert::ipToUint32(*address);
  }
}

std::string_view firstDuid(const registry::payload& client) {
  return client.DUIDs.empty() ? std::string_view() : std::string_view(client.DUIDs[0]);
}

Dhcp6Rows::Dhcp6Rows(const settings::Settings& settings,
                     std::span<const SortedClient* const> clients, bool arguments)
    : clients_(clients), settings_(settings), arguments_(arguments) {
  row_.DhcpServer = settings.dhcpServer;
  row_.Dhcp6Scope = settings.ulaPrefix;
}

const payloadHelper* Dhcp6Rows::next() {
  for (; client_ < clients_.size(); ++client_, iaid_ = 0) {
    const registry::payload& client = *clients_[client_]->client;
    if (iaid_ == client.IAIDs.size()) continue;
    if (derived_ != client_) {
      derived_ = client_;
      const std::string_view duid = firstDuid(client);
      if (arguments_) {
        DhcpHelperFunc(settings_, client.Hostname, duid, values_);
      } else {
        deriveAddresses(settings_, client.Hostname, values_);
      }
      row_.Hostname = client.Hostname;
      row_.DUID = duid;
      row_.NameArgument = values_.NameArgument;
      row_.DuidArgument = values_.DuidArgument;
    }
    if (iaid_ < client.IPv4s.size()) {
      const std::uint32_t address = client.IPv4s[iaid_];
      const convert::IPv4Bytes bytes = convert::uint32ToIP(address);
      sentIPv4_.clear();
      convert::appendDotted(sentIPv4_, bytes);
      sentIPv6_.clear();
      convert::appendEmbedded(sentIPv6_, settings_.ulaPrefix, bytes);
      row_.CalculatedIPv4 = sentIPv4_;
      row_.CalculatedIPv6 = sentIPv6_;
      row_.Address = address;
    } else {
      row_.CalculatedIPv4 = values_.CalculatedIPv4;
      row_.CalculatedIPv6 = values_.CalculatedIPv6;
      row_.Address = values_.Address;
    }
    const auto end = std::to_chars(digits_, digits_ + sizeof digits_, client.IAIDs[iaid_++]).ptr;
    row_.IAID = std::string_view(digits_, static_cast<std::size_t>(end - digits_));
    return &row_;
  }
  return nullptr;
}

}  // namespace mapper::dhcp6
