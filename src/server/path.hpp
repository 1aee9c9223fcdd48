#pragma once
// Clean form of a decoded request path: no empty segment ("//") and no "." or ".." segment.
// Paths not in clean form are redirected to their clean form before any handler runs.

#include <string>
#include <string_view>

namespace mapper::server {

// Whether the path (starting with "/") is already in clean form; never allocates.
bool isCleanPath(std::string_view path);

// The path with empty and "." segments dropped and each ".." removing the segment before it
// (never climbing above the root). A trailing "/" survives; the root is "/".
std::string cleanPath(std::string_view path);

}  // namespace mapper::server
