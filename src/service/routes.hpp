#pragma once
// The service's pages and routes in one table: each path with its handler and what it does
// with a body.

#include "error/error.hpp"
#include "http/router.hpp"
#include "registry/durable_store.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"
#include "template/template.hpp"
#include "web/converter_pages.hpp"

#include <expected>
#include <memory>

namespace mapper::service {

// Every page's template, prepared once at start.
struct Pages {
  web::ConverterPages converters;
  templating::Template dhcp6;
};

// Parses every page template; the error text names the template and the fault.
std::expected<std::shared_ptr<const Pages>, Error> preparePages();

// What a registration adds to the pages beyond its record in the registry: the weigher to
// build the registry with. The settings must outlive the registry.
registry::Registry::Weigher registrationWeigher(const settings::Settings& settings,
                                                const Pages& pages);

// Everything passed in must outlive the router. With a durable store, registrations are kept
// in it before they reach `clients`.
http::Router routeTable(const settings::Settings& settings, const Pages& pages,
                        registry::Registry& clients, registry::DurableStore* durable = nullptr);

}  // namespace mapper::service
