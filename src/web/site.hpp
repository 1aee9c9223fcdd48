#pragma once
// The pages: the three templates prepared once at start, and the handlers that render them.

#include "error/error.hpp"
#include "http/router.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"

#include <expected>
#include <memory>

namespace mapper::web {

struct Pages;  // the prepared templates of the single, range and DHCPv6 pages

// Parses the three page templates; the error text names the template and the fault.
std::expected<std::shared_ptr<const Pages>, Error> preparePages();

// What a registration adds to the pages beyond its record in the registry: the weigher to
// build the registry with, so that no set of registrations makes a page larger than its
// budget. The settings must outlive the registry.
Registry::Weigher registrationWeigher(const Settings& settings, const Pages& pages);

// The page handlers for the route table; everything passed in must outlive them.
struct PageHandlers {
  http::Handler single;   // the empty form, any method
  http::Handler convert;  // the form's "ipv4" converted, or the error under the form
  http::Handler range;    // GET the empty form, POST the table or the error, others 405
  http::Handler dhcp6;    // one row per registered client and IAID, any method
  // The page's commands as a script and as CSV to download, from the same view, any method
  http::Handler dhcp6Script;
  http::Handler dhcp6Csv;
};
PageHandlers pageHandlers(const Settings& settings, const Pages& pages, Registry& clients);

}  // namespace mapper::web
