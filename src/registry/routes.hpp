#pragma once

#include "http/router.hpp"
#include "registry/durable_store.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"

namespace mapper {

// Registers "/register" (the JSON registration endpoint) on the router. With a durable store,
// registrations go through it into `clients`; without one, straight into `clients`.
void addRegistryRoutes(http::Router& router, const Settings& settings, Registry& clients,
                       DurableStore* durable = nullptr);

}  // namespace mapper
