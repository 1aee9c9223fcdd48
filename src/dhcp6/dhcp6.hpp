#pragma once
// The DHCPv6 page and its files to download: the page's template prepared once at start, what a
// registration weighs on them, and their handlers.

#include "error/error.hpp"
#include "http/router.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"
#include "template/template.hpp"

#include <expected>

namespace mapper::dhcp6 {

// Parses the page's template; the error text names the template and the fault.
std::expected<templating::Template, Error> preparePage();

// What a registration adds to the page beyond its record in the registry: the weigher to build
// the registry with, so that no set of registrations makes the page larger than its budget.
// The settings must outlive the registry.
registry::Registry::Weigher registrationWeigher(const settings::Settings& settings,
                                                const templating::Template& page);

// The handlers for the route table, all serving from one shared page cache; everything passed
// in must outlive them.
struct Handlers {
  http::Handler page;    // one row per registered client and IAID, any method
  http::Handler script;  // the page's commands as a PowerShell script to download, any method
  http::Handler csv;     // the same reservations as CSV, any method
};
Handlers handlers(const settings::Settings& settings, const templating::Template& page,
                  registry::Registry& clients);

}  // namespace mapper::dhcp6
