#pragma once
// The three pages inside the web module: how each prepares its template and its handlers.

#include "error/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"
#include "template/template.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <vector>

namespace mapper::web {

class Dhcp6View;

struct Pages {
  templating::Template single;
  templating::Template range;
  templating::Template dhcp6;
};

std::expected<templating::Template, Error> prepareSinglePage();
std::expected<templating::Template, Error> prepareRangePage();
std::expected<templating::Template, Error> prepareDhcp6Page();

// What a client adds to the DHCPv6 page, measured once on the page's template with the
// settings' values in it, so the figures follow the template and the settings.
class Dhcp6Weigher {
 public:
  Dhcp6Weigher(const Settings& settings, const templating::Template& page);

  // The page with no rows.
  std::size_t frameBytes() const { return frame_; }
  // The client's rows.
  std::size_t rowBytes(const payload& client) const;
  // rowBytes and what the client costs the view's snapshots: the weight of a registration
  // beyond its record.
  std::size_t operator()(const payload& client) const;

 private:
  const Settings& settings_;
  std::size_t frame_ = 0;
  std::size_t fixedRow_ = 0;       // a row's markup and page values
  std::vector<std::size_t> uses_;  // how often a row shows each row field
};

// "/" and every unmatched path, any method: the empty form.
boost::asio::awaitable<void> handleSingle(const Settings& settings,
                                          const templating::Template& page,
                                          const http::Request& request, http::Response& response);
// "/convert", any method: the form's "ipv4" converted, or the error under the form.
boost::asio::awaitable<void> handleSingleConvert(const Settings& settings,
                                                 const templating::Template& page,
                                                 const http::Request& request,
                                                 http::Response& response);
// "/range": GET the empty form, POST the table or the error, anything else 405.
boost::asio::awaitable<void> handleRange(const Settings& settings, const templating::Template& page,
                                         const http::Request& request, http::Response& response);
// "/dhcp6", any method: one row per registered client and IAID.
boost::asio::awaitable<void> getdhcp6(const Settings& settings, const templating::Template& page,
                                      Dhcp6View& view, http::Response& response);

// "/dhcp6.ps1", any method: the page's commands as a PowerShell script, each exact repeat left
// out and a row without an IPv6 address named in a comment instead.
boost::asio::awaitable<void> getdhcp6Script(const Settings& settings, Dhcp6View& view,
                                            const http::Request& request, http::Response& response);
// "/dhcp6.csv", any method: the script's commands as a table Import-Csv can pipe into
// Add-DhcpServerv6Reservation.
boost::asio::awaitable<void> getdhcp6Csv(const Settings& settings, Dhcp6View& view,
                                         const http::Request& request, http::Response& response);

}  // namespace mapper::web
