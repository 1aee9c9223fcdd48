#pragma once
// The page templates, embedded into the binary from src/web/templates at build time.

#include <string_view>

namespace mapper::web {

extern const std::string_view kSinglePageText;
extern const std::string_view kRangePageText;
extern const std::string_view kDhcp6PageText;

}  // namespace mapper::web
