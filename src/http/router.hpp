#pragma once
// Routes name a path and the body policy; every method reaches the handler, which decides what
// the method means. Paths match exactly and case-sensitively; everything else goes to the
// fallback, so the router itself never answers 404 or 405.

#include "http/body_policy.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace mapper::http {

using Handler = std::function<boost::asio::awaitable<void>(const Request&, Response&)>;

struct Route {
  std::string path;
  Handler handler;
  BodyPolicy body{};  // by default no body is read
};

class Router {
 public:
  Router() = default;
  // The fallback's path is never matched.
  Router(std::initializer_list<Route> routes, Route fallback)
      : routes_(routes), fallback_(std::move(fallback)) {}

  void add(Route route) { routes_.push_back(std::move(route)); }

  // The route for a decoded path; the fallback when no path matches exactly.
  const Route& find(std::string_view path) const {
    for (const auto& route : routes_)
      if (route.path == path) return route;
    return fallback_;
  }

 private:
  std::vector<Route> routes_;
  Route fallback_;
};

}  // namespace mapper::http
