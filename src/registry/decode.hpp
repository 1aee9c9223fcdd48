#pragma once
// Decoding of a registration body.

#include "error/error.hpp"
#include "registry/registry.hpp"

#include <expected>
#include <string_view>

namespace mapper::registry {

// The registration in the first JSON value of the body; "ungültiges JSON" when the body is not
// valid JSON, is not an object or null, or holds a member of the wrong type.
std::expected<payload, Error> decodePayload(std::string_view body);

}  // namespace mapper::registry
