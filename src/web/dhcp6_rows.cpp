#include "web/dhcp6_rows.hpp"

namespace mapper::web {

std::array<std::string_view, 4> octetsRaw(std::string_view) {
  return {};
}

void sortByHostname(std::vector<payload>&) {}

std::vector<payloadHelper> DhcpHelperFunc(const Settings&, std::string_view,
                                          const std::vector<std::string>&,
                                          const std::vector<std::uint32_t>&) {
  return {};
}

std::vector<payloadHelper> getDhcp(const Settings&, Registry&) {
  return {};
}

}  // namespace mapper::web
