#pragma once
// The three pages inside the web module: how each prepares its template and its handlers.

#include "error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"
#include "web/template.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>

namespace mapper::web {

struct Pages {
  Template single;
  Template range;
  Template dhcp6;
};

std::expected<Template, Error> prepareSinglePage();
std::expected<Template, Error> prepareRangePage();
std::expected<Template, Error> prepareDhcp6Page();

// "/" and every unmatched path, any method: the empty form.
boost::asio::awaitable<void> handleSingle(const Settings& settings, const Template& page,
                                          const http::Request& request, http::Response& response);
// "/convert", any method: the form's "ipv4" converted, or the error under the form.
boost::asio::awaitable<void> handleSingleConvert(const Settings& settings, const Template& page,
                                                 const http::Request& request,
                                                 http::Response& response);
// "/range": GET the empty form, POST the table or the error, anything else 405.
boost::asio::awaitable<void> handleRange(const Settings& settings, const Template& page,
                                         const http::Request& request, http::Response& response);
// "/dhcp6", any method: one row per registered client and IAID.
boost::asio::awaitable<void> getdhcp6(const Settings& settings, const Template& page,
                                      Registry& clients, const http::Request& request,
                                      http::Response& response);

}  // namespace mapper::web
