#include "service/routes.hpp"

#include "dhcp6/dhcp6.hpp"
#include "http/bearer.hpp"
#include "limits/limits.hpp"
#include "register/register_handler.hpp"
#include "web/form.hpp"

namespace mapper::service {

// Stops at the first failure, so the caller gets either the full set of pages or one error, never
// a part of it.
std::expected<std::shared_ptr<const Pages>, Error> preparePages() {
  auto converters = web::prepareConverterPages();
  if (!converters) return std::unexpected(converters.error());
  auto dhcp6 = dhcp6::preparePage();
  if (!dhcp6) return std::unexpected(dhcp6.error());
  return std::make_shared<const Pages>(std::move(*converters), std::move(*dhcp6));
}

registry::Registry::Weigher registrationWeigher(const settings::Settings& settings,
                                                const Pages& pages) {
  return dhcp6::registrationWeigher(settings, pages.dhcp6);
}

http::Router routeTable(const settings::Settings& settings, const Pages& pages,
                        registry::Registry& clients, registry::DurableStore* durable) {
  const web::ConverterHandlers page = web::converterHandlers(settings, pages.converters);
  const dhcp6::Handlers dhcp6 = dhcp6::handlers(settings, pages.dhcp6, clients);
  const http::Handler registration = registration::registerHandler(clients, durable);
  const http::BodyPolicy form{.methods = {"POST", "PUT", "PATCH"},
                              .mediaType = web::kFormMediaType,
                              .limit = kLimits.bodies.form};
  // clang-format off
  return http::Router(
      {
          // path        handler                    body: which methods, media type, limit, check
          {"/",          page.single,               {}},
          {"/convert",   page.convert,              form},
          {"/range",     page.range,                {.methods = {"POST"},
                                                     .mediaType = web::kFormMediaType,
                                                     .limit = kLimits.bodies.form}},
          {"/register",  registration,              {.methods = {"POST"},
                                                     .limit = kLimits.bodies.registration,
                                                     .check = http::bearerTokenCheck(settings.registerToken)}},
          {"/dhcp6",     dhcp6.page,                {}},
          {"/dhcp6.ps1", dhcp6.script,              {}},
          {"/dhcp6.csv", dhcp6.csv,                 {}},
      },
      // every other path
      {"",               page.single,               {}});
  // clang-format on
}

}  // namespace mapper::service
