/*
 * Connects the page templates, the client registry and the request handlers. The calls build on
 * one another: preparePages yields the templates, registrationWeigher needs them to make the
 * weigher a registry is built with, and pageHandlers needs both templates and registry. The
 * handlers keep only references to the settings and templates.
 */
#include "web/site.hpp"

#include "web/dhcp6_view.hpp"
#include "web/pages.hpp"

#include <memory>

namespace mapper::web {

// Stops at the first template that fails, so one call reports one error even if several templates
// are faulty.
std::expected<std::shared_ptr<const Pages>, Error> preparePages() {
  auto single = prepareSinglePage();
  if (!single) return std::unexpected(single.error());
  auto range = prepareRangePage();
  if (!range) return std::unexpected(range.error());
  auto dhcp6 = prepareDhcp6Page();
  if (!dhcp6) return std::unexpected(dhcp6.error());
  return std::make_shared<const Pages>(std::move(*single), std::move(*range), std::move(*dhcp6));
}

// Built from the same kind of weigher, with the same arguments, as the view in pageHandlers; pass
// both the same settings and pages so that their weights agree.
Registry::Weigher registrationWeigher(const Settings& settings, const Pages& pages) {
  return Dhcp6Weigher(settings, pages.dhcp6);
}

PageHandlers pageHandlers(const Settings& settings, const Pages& pages, Registry& clients) {
  // The handlers are plain functions returning their coroutine, so nothing a lambda captures
  // has to live in a coroutine frame. The view is shared by every request of /dhcp6 and lives
  // as long as its handler.
  auto view = std::make_shared<Dhcp6View>(clients, Dhcp6Weigher(settings, pages.dhcp6));
  // Designated initializers must keep the order in which PageHandlers declares its members.
  return {
      .single =
          [&settings, &pages](const http::Request& request, http::Response& response) {
            return handleSingle(settings, pages.single, request, response);
          },
      .convert =
          [&settings, &pages](const http::Request& request, http::Response& response) {
            return handleSingleConvert(settings, pages.single, request, response);
          },
      .range =
          [&settings, &pages](const http::Request& request, http::Response& response) {
            return handleRange(settings, pages.range, request, response);
          },
      .dhcp6 =
          [&settings, &pages, view](const http::Request&, http::Response& response) {
            // The coroutine gets a plain reference to the view, so this handler's shared pointer
            // must outlast it.
            return getdhcp6(settings, pages.dhcp6, *view, response);
          },
      .dhcp6Script =
          [&settings, view](const http::Request& request, http::Response& response) {
            return getdhcp6Script(settings, *view, request, response);
          },
      .dhcp6Csv =
          [&settings, view](const http::Request& request, http::Response& response) {
            return getdhcp6Csv(settings, *view, request, response);
          },
  };
}

}  // namespace mapper::web
