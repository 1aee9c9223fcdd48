#pragma once
// The rows of the DHCPv6 page: every registered client and IAID with the addresses derived
// from the client's hostname and the arguments of its PowerShell reservation command.

#include "registry/registry.hpp"
#include "settings/settings.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mapper::web {

struct payloadHelper {
  std::string Hostname;
  std::string DomainName;
  std::string DhcpServer;
  std::string DUID;
  std::string IAID;
  std::string CalculatedIPv4;
  std::string Dhcp4Scope;
  std::string CalculatedIPv6;
  std::string Dhcp6Scope;
  // The command's -Name and -ClientDuid arguments: the values as they are when they are
  // plainly safe, otherwise one PowerShell single-quoted literal, so pasting the command can
  // never run anything a client sent.
  std::string NameArgument;
  std::string DuidArgument;
};

// Splits a dotted text at "." into four parts (missing parts are empty).
std::array<std::string_view, 4> octetsRaw(std::string_view text);

// Sorts in place by the hostname's simple Unicode lower-case mapping, compared as UTF-8 bytes.
void sortByHostname(std::vector<payload>& clients);

// The rows of one client, one per IAID in the order sent.
std::vector<payloadHelper> DhcpHelperFunc(const Settings& settings, std::string_view hostname,
                                          const std::vector<std::string>& duids,
                                          const std::vector<std::uint32_t>& iaids);

// Sorts the registry itself under its lock and returns every row in page order.
std::vector<payloadHelper> getDhcp(const Settings& settings, Registry& clients);

}  // namespace mapper::web
