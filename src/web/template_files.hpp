#pragma once
// The files of src/web/templates (the single and range pages), embedded into the binary at build
// time.

#include "template/template.hpp"

#include <span>

namespace mapper::web {

std::span<const templating::TextFile> templateFiles();

}  // namespace mapper::web
