#include "registry/routes.hpp"

#include "http/plain_error.hpp"

namespace mapper {

void addRegistryRoutes(http::Router& router, const Settings& /*settings*/, Registry& /*clients*/) {
  router.add("/register",
             [](const http::Request&, http::Response& response) -> boost::asio::awaitable<void> {
               http::plainError(response, 503, "Registrierung voll");
               co_return;
             });
}

}  // namespace mapper
