#include "web/site.hpp"

#include "web/dhcp6_view.hpp"
#include "web/form.hpp"
#include "web/pages.hpp"

#include <memory>

namespace mapper::web {

std::expected<std::shared_ptr<const Pages>, Error> preparePages(const Settings&) {
  auto single = prepareSinglePage();
  if (!single) return std::unexpected(single.error());
  auto range = prepareRangePage();
  if (!range) return std::unexpected(range.error());
  auto dhcp6 = prepareDhcp6Page();
  if (!dhcp6) return std::unexpected(dhcp6.error());
  return std::make_shared<const Pages>(std::move(*single), std::move(*range), std::move(*dhcp6));
}

Registry::Weigher registrationWeigher(const Settings& settings, const Pages& pages) {
  return Dhcp6Weigher(settings, pages.dhcp6);
}

void addPageRoutes(http::Router& router, const Settings& settings, const Pages& pages,
                   Registry& clients) {
  // The handlers are plain functions returning their coroutine, so nothing a lambda captures
  // has to live in a coroutine frame.
  router.setFallback([&settings, &pages](const http::Request& request, http::Response& response) {
    return handleSingle(settings, pages.single, request, response);
  });
  router.add("/", [&settings, &pages](const http::Request& request, http::Response& response) {
    return handleSingle(settings, pages.single, request, response);
  });
  router.add(
      "/convert",
      [&settings, &pages](const http::Request& request, http::Response& response) {
        return handleSingleConvert(settings, pages.single, request, response);
      },
      formBodyLimit);
  router.add(
      "/range",
      [&settings, &pages](const http::Request& request, http::Response& response) {
        return handleRange(settings, pages.range, request, response);
      },
      // Only a POST is answered with its form; any other method gets 405 unread.
      [](const http::Request& request) {
        return request.method == "POST" ? formBodyLimit(request) : 0;
      });
  // The router owns the view, so it lives as long as the route does.
  auto view = std::make_shared<Dhcp6View>(clients, Dhcp6Weigher(settings, pages.dhcp6));
  router.add("/dhcp6",
             [&settings, &pages, view](const http::Request& request, http::Response& response) {
               return getdhcp6(settings, pages.dhcp6, *view, request, response);
             });
  router.add("/dhcp6.ps1",
             [&settings, view](const http::Request& request, http::Response& response) {
               return getdhcp6Script(settings, *view, request, response);
             });
  router.add("/dhcp6.csv",
             [&settings, view](const http::Request& request, http::Response& response) {
               return getdhcp6Csv(settings, *view, request, response);
             });
}

}  // namespace mapper::web
