#pragma once
// The files of src/web/templates, embedded into the binary at build time.

#include "web/template.hpp"

#include <span>

namespace mapper::web {

std::span<const TextFile> pageFiles();

}  // namespace mapper::web
