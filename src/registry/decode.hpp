#pragma once
// Decoding of a registration body. Kept free of std::expected so the fuzz target, built with
// clang, can include it.
#include "error/error.hpp"

#include "registry/registry.hpp"

#include <optional>
#include <string_view>

namespace mapper {

// The registration in the first JSON value of the body, or nothing when the body is not
// valid JSON, is not an object or null, or holds a member of the wrong type.
std::optional<payload> decodePayload(std::string_view body);

}  // namespace mapper
