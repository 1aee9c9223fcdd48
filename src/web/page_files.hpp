#pragma once
// The files of src/web/templates, embedded into the binary at build time.

#include "template/template.hpp"

#include <span>

namespace mapper::web {

std::span<const templating::TextFile> pageFiles();

}  // namespace mapper::web
