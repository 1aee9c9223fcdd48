#pragma once
// The pages: the three templates prepared once at start, and the routes that render them.

#include "error.hpp"
#include "http/router.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"

#include <expected>
#include <memory>

namespace mapper::web {

struct Pages;  // the prepared templates of the single, range and DHCPv6 pages

// Parses the three page templates; the error text names the template and the fault.
std::expected<std::shared_ptr<const Pages>, Error> preparePages(const Settings& settings);

// What a registration adds to the pages beyond its record in the registry: the weigher to
// build the registry with, so that no set of registrations makes a page larger than its
// budget. The settings must outlive the registry.
Registry::Weigher registrationWeigher(const Settings& settings, const Pages& pages);

// Registers "/" (also the fallback for every unmatched path), "/convert", "/range", "/dhcp6"
// and its files "/dhcp6.ps1" and "/dhcp6.csv", the last three with the state their views share.
// Everything passed in must outlive the router.
void addPageRoutes(http::Router& router, const Settings& settings, const Pages& pages,
                   Registry& clients);

}  // namespace mapper::web
