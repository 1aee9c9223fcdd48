#pragma once
// The files of src/page/templates (the style sheets and scripts every page's template includes),
// embedded into the binary at build time.

#include "template/template.hpp"

#include <span>

namespace mapper::page {

std::span<const templating::TextFile> templateFiles();

}  // namespace mapper::page
