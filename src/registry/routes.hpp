#pragma once

#include "http/router.hpp"
#include "registry/durable_store.hpp"
#include "registry/registry.hpp"

#include <cstddef>

namespace mapper {

// The most a registration's body may hold.
inline constexpr std::size_t kRegisterBodyLimit = std::size_t{1} << 20;

// "/register", the JSON registration endpoint, for the route table, whose body policy reads a
// POST's body and checks the token first. With a durable store, registrations go through it
// into `clients`; without one, straight into `clients`. Both must outlive the handler.
http::Handler registerHandler(Registry& clients, DurableStore* durable = nullptr);

}  // namespace mapper
