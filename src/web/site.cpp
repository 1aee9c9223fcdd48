#include "web/site.hpp"

namespace mapper::web {

struct Pages {};

std::expected<std::shared_ptr<const Pages>, Error> preparePages(const Settings&) {
  return std::make_shared<const Pages>();
}

void addPageRoutes(http::Router&, const Settings&, const Pages&, Registry&) {}

}  // namespace mapper::web
