#include "dhcp6/dhcp6.hpp"

#include "dhcp6/cost.hpp"
#include "dhcp6/handlers.hpp"
#include "dhcp6/page_cache.hpp"

#include <memory>

namespace mapper::dhcp6 {

registry::Registry::Weigher registrationWeigher(const settings::Settings& settings,
                                                const templating::Template& page) {
  return RegistrationCost(settings, page);
}

Handlers handlers(const settings::Settings& settings, const templating::Template& page,
                  registry::Registry& clients) {
  // The handlers are plain functions returning their coroutine, so nothing a lambda captures
  // has to live in a coroutine frame. The cache is shared by every request of the three and
  // lives as long as their handlers.
  auto cache =
      std::make_shared<PageCache>(settings, page, clients, RegistrationCost(settings, page));
  clients.onReplace([weak = std::weak_ptr<PageCache>(cache)] {
    if (const auto held = weak.lock()) held->forget();
  });
  return {
      .page = [&settings, &page, cache](
                  const http::Request&,
                  http::Response& response) { return getdhcp6(settings, page, *cache, response); },
      .script =
          [&settings, cache](const http::Request&, http::Response& response) {
            return getdhcp6Script(settings, *cache, response);
          },
      .csv = [&settings, cache](
                 const http::Request&,
                 http::Response& response) { return getdhcp6Csv(settings, *cache, response); },
  };
}

}  // namespace mapper::dhcp6
