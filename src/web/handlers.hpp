#pragma once
// The two converter pages inside the web module: how each prepares its template and its
// handlers.

#include "error/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "settings/settings.hpp"
#include "template/template.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>

namespace mapper::web {

std::expected<templating::Template, Error> prepareSinglePage();
std::expected<templating::Template, Error> prepareRangePage();

// The handlers' names are fixed by the service's rules.

// "/" and every unmatched path, any method: the empty form.
boost::asio::awaitable<void> handleSingle(const settings::Settings& settings,
                                          const templating::Template& page,
                                          const http::Request& request, http::Response& response);
// "/convert", any method: the form's "ipv4" converted, or the error under the form.
boost::asio::awaitable<void> handleSingleConvert(const settings::Settings& settings,
                                                 const templating::Template& page,
                                                 const http::Request& request,
                                                 http::Response& response);
// "/range": GET the empty form, POST the table or the error, anything else 405.
boost::asio::awaitable<void> handleRange(const settings::Settings& settings,
                                         const templating::Template& page,
                                         const http::Request& request, http::Response& response);

}  // namespace mapper::web
