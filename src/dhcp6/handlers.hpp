#pragma once
// The DHCPv6 module's handlers, each over the shared page cache.

#include "dhcp6/page_cache.hpp"
#include "http/response.hpp"
#include "settings/settings.hpp"
#include "template/template.hpp"

#include <boost/asio/awaitable.hpp>

namespace mapper::dhcp6 {

// "/dhcp6", any method: one row per registered client and IAID. The name is fixed by the
// service's rules.
boost::asio::awaitable<void> getdhcp6(const settings::Settings& settings,
                                      const templating::Template& page, PageCache& cache,
                                      http::Response& response);

// "/dhcp6.ps1", any method: the page's commands as a PowerShell script, each exact repeat left
// out and a row without an IPv6 address named in a comment instead.
boost::asio::awaitable<void> getdhcp6Script(const settings::Settings& settings, PageCache& cache,
                                            http::Response& response);
// "/dhcp6.csv", any method: the script's commands as a table Import-Csv can pipe into
// Add-DhcpServerv6Reservation.
boost::asio::awaitable<void> getdhcp6Csv(const settings::Settings& settings, PageCache& cache,
                                         http::Response& response);

}  // namespace mapper::dhcp6
