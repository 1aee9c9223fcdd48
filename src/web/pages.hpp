#pragma once
// The three pages inside the web module: how each prepares its template and its handlers.

#include "error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"
#include "web/template.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mapper::web {

// The DHCPv6 page depends on nothing but the registry's contents, the settings and the
// template, and only the registry changes while serving, so the last page rendered is kept with
// the registry generation it shows and sent again until a registration changes it.
class Dhcp6PageCache {
 public:
  struct Page {
    std::uint64_t generation = 0;
    std::shared_ptr<const std::string> body;  // none: the page outgrew what may be kept
  };

  // None before the first view.
  std::optional<Page> last() const;
  // A page of an older generation than the one kept, rendered by a slower view, is dropped.
  void keep(Page page);

 private:
  mutable std::mutex mutex_;
  std::optional<Page> kept_;
};

struct Pages {
  Template single;
  Template range;
  Template dhcp6;
  // The pages are shared read-only by every worker; the kept DHCPv6 page is the one thing views
  // change, under its own lock. It holds pages of the one Settings these pages are routed with.
  mutable Dhcp6PageCache dhcp6Kept;
};

std::expected<Template, Error> prepareSinglePage();
std::expected<Template, Error> prepareRangePage();
std::expected<Template, Error> prepareDhcp6Page();

// "/" and every unmatched path, any method: the empty form.
boost::asio::awaitable<void> handleSingle(const Settings& settings, const Template& page,
                                          const http::Request& request, http::Response& response);
// "/convert", any method: the form's "ipv4" converted, or the error under the form.
boost::asio::awaitable<void> handleSingleConvert(const Settings& settings, const Template& page,
                                                 const http::Request& request,
                                                 http::Response& response);
// "/range": GET the empty form, POST the table or the error, anything else 405.
boost::asio::awaitable<void> handleRange(const Settings& settings, const Template& page,
                                         const http::Request& request, http::Response& response);
// "/dhcp6", any method: one row per registered client and IAID.
boost::asio::awaitable<void> getdhcp6(const Settings& settings, const Template& page,
                                      Dhcp6PageCache& kept, Registry& clients,
                                      const http::Request& request, http::Response& response);

}  // namespace mapper::web
