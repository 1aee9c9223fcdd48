#pragma once
// The rows of the DHCPv6 page: every registered client and IAID with its addresses (the one
// the client sent for the IAID, else the one its hostname gives) and the arguments of its
// PowerShell reservation command.

#include "dhcp6/snapshot.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mapper::dhcp6 {

// One row of the page. The texts point into the client, the settings and the buffers of the
// Dhcp6Rows that made it, and stay valid until its next row. The record's name and its fields'
// names (the template's) are fixed by the service's rules.
struct payloadHelper {
  std::string_view Hostname;
  std::string_view DhcpServer;
  std::string_view DUID;
  std::string_view IAID;
  std::string_view CalculatedIPv4;
  std::string_view CalculatedIPv6;
  std::string_view Dhcp6Scope;
  std::string_view NameArgument;
  std::string_view DuidArgument;
  // The IPv4 address whose IPv6 address the row reserves, none when CalculatedIPv6 is empty:
  // rows of one number reserve one address, which the downloads give to one row only.
  std::optional<std::uint32_t> Address;
};

// What all rows of one client share, but for the addresses of IAIDs the client sent one for.
struct ClientValues {
  std::string CalculatedIPv4;
  std::string CalculatedIPv6;
  std::optional<std::uint32_t> Address;
  // The command's -Name and -ClientDuid arguments, quoted as powershell_quote.hpp says.
  std::string NameArgument;
  std::string DuidArgument;
};

// Splits a dotted text at "." into four parts (missing parts are empty). The name is fixed by
// the service's rules.
std::array<std::string_view, 4> octetsRaw(std::string_view text);

// The DUID a client's rows are derived from: its first, or none.
std::string_view firstDuid(const registry::payload& client);

// Derives one client's values from its hostname and first DUID into `values`, reusing its
// buffers. The name is fixed by the service's rules.
void DhcpHelperFunc(const settings::Settings& settings, std::string_view hostname,
                    std::string_view duid, ClientValues& values);

// The addresses of DhcpHelperFunc alone, for a walk that needs no command.
void deriveAddresses(const settings::Settings& settings, std::string_view hostname,
                     ClientValues& values);

// The rows of clients in their order, one per IAID in the order sent; each client is derived
// once, however many IAIDs it has, and a row with an address of the client's only writes that
// address's two texts into buffers the rows reuse.
class Dhcp6Rows {
 public:
  // Without `arguments` the rows hold no NameArgument and DuidArgument, which only the
  // command shows.
  Dhcp6Rows(const settings::Settings& settings, std::span<const SortedClient* const> clients,
            bool arguments = true);

  // The next row, or nullptr after the last.
  const payloadHelper* next();
  // Makes the row of the client at `client` and its IAID at `iaid` the one next() returns,
  // deriving that client unless it is the one derived last.
  void seek(std::size_t client, std::size_t iaid) {
    client_ = client;
    iaid_ = iaid;
  }
  // The client of the row next() returned last, its place among the clients, and the index of
  // the row's IAID.
  const SortedClient& client() const { return *clients_[client_]; }
  std::size_t clientIndex() const { return client_; }
  std::size_t iaidIndex() const { return iaid_ - 1; }
  // What the hostname of that client gives, which its rows without an address of their own show.
  const ClientValues& clientValues() const { return values_; }

 private:
  std::span<const SortedClient* const> clients_;
  const settings::Settings& settings_;
  bool arguments_;
  std::size_t client_ = 0;
  std::size_t iaid_ = 0;
  std::size_t derived_ = static_cast<std::size_t>(-1);  // the client values_ holds
  ClientValues values_;
  std::string sentIPv4_;
  std::string sentIPv6_;
  char digits_[10];
  payloadHelper row_;
};

}  // namespace mapper::dhcp6
