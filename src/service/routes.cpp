#include "service/routes.hpp"

#include "http/bearer.hpp"
#include "register/register_handler.hpp"
#include "web/form.hpp"

namespace mapper {

http::Router routeTable(const Settings& settings, const web::Pages& pages, Registry& clients,
                        DurableStore* durable) {
  const web::PageHandlers page = web::pageHandlers(settings, pages, clients);
  const http::Handler registration = registerHandler(clients, durable);
  const http::BodyPolicy form{.methods = {"POST", "PUT", "PATCH"},
                              .mediaType = web::kFormMediaType,
                              .limit = web::kFormBodyLimit};
  // clang-format off
  return http::Router(
      {
          // path        handler                    body: which methods, media type, limit, check
          {"/",          page.single,               {}},
          {"/convert",   page.convert,              form},
          {"/range",     page.range,                {.methods = {"POST"},
                                                     .mediaType = web::kFormMediaType,
                                                     .limit = web::kFormBodyLimit}},
          {"/register",  registration,              {.methods = {"POST"},
                                                     .limit = kRegisterBodyLimit,
                                                     .check = http::bearerTokenCheck(settings.registerToken)}},
          {"/dhcp6",     page.dhcp6,                {}},
          {"/dhcp6.ps1", page.dhcp6Script,          {}},
          {"/dhcp6.csv", page.dhcp6Csv,             {}},
      },
      // every other path
      {"",               page.single,               {}});
  // clang-format on
}

}  // namespace mapper
