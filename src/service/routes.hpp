#pragma once
// The service's routes in one table: each path with its handler and what it does with a body.

#include "http/router.hpp"
#include "registry/durable_store.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"
#include "web/site.hpp"

namespace mapper {

// Everything passed in must outlive the router. With a durable store, registrations are kept
// in it before they reach `clients`.
http::Router routeTable(const Settings& settings, const web::Pages& pages, Registry& clients,
                        DurableStore* durable = nullptr);

}  // namespace mapper
