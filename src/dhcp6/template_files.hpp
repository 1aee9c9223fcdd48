#pragma once
// The files of src/dhcp6/templates (the DHCPv6 page), embedded into the binary at build time.

#include "template/template.hpp"

#include <span>

namespace mapper::dhcp6 {

std::span<const templating::TextFile> templateFiles();

}  // namespace mapper::dhcp6
