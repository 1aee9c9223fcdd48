#pragma once

#include "http/router.hpp"
#include "registry/durable_store.hpp"
#include "registry/registry.hpp"

namespace mapper::registration {

// "/register", the JSON registration endpoint, for the route table, whose body policy reads a
// POST's body and checks the token first. With a durable store, registrations go through it
// into `clients`; without one, straight into `clients`. Both must outlive the handler.
http::Handler registerHandler(registry::Registry& clients,
                              registry::DurableStore* durable = nullptr);

}  // namespace mapper::registration
