#pragma once

#include "http/router.hpp"
#include "registry/registry.hpp"

#include <cstddef>

namespace mapper {

// The most a registration's body may hold.
inline constexpr std::size_t kRegisterBodyLimit = std::size_t{1} << 20;

// "/register", the JSON registration endpoint, for the route table, whose body policy reads a
// POST's body and checks the token first. The registry must outlive the handler.
http::Handler registerHandler(Registry& clients);

}  // namespace mapper
