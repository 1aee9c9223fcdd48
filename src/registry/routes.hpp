#pragma once

#include "http/router.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"

namespace mapper {

// Registers "/register" (the JSON registration endpoint) on the router.
void addRegistryRoutes(http::Router& router, const Settings& settings, Registry& clients);

}  // namespace mapper
