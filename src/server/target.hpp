#pragma once
// The request-target: origin-form ("/path?query") or absolute-form
// ("scheme://authority/path?query"); the "*" of OPTIONS is recognised by the caller.

#include <optional>
#include <string_view>

namespace mapper::server {

struct TargetParts {
  std::string_view path;   // still %-encoded; "/" when an absolute-form target has none
  std::string_view query;  // raw, without the "?"
};

// Nothing when the target is in neither form.
std::optional<TargetParts> splitTarget(std::string_view target);

}  // namespace mapper::server
