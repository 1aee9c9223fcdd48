#pragma once
// Routes name a path only, never a method: every method reaches the handler, which decides
// what the method means. Paths match exactly and case-sensitively; everything else goes to
// the fallback, so the router itself never answers 404 or 405.

#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mapper::http {

using Handler = std::function<boost::asio::awaitable<void>(const Request&, Response&)>;

// How many body bytes the server reads for this request (headers known, body not yet read)
// before it calls the handler; 0 reads none and the body is drained instead. A longer body
// sets Request::bodyTooLarge.
using BodyLimit = std::function<std::size_t(const Request&)>;

struct Route {
  Handler handler;
  BodyLimit bodyLimit;  // empty: the body is never read
};

class Router {
 public:
  void add(std::string path, Handler handler, BodyLimit bodyLimit = {}) {
    routes_.push_back({std::move(path), Route{std::move(handler), std::move(bodyLimit)}});
  }
  void setFallback(Handler handler, BodyLimit bodyLimit = {}) {
    fallback_ = Route{std::move(handler), std::move(bodyLimit)};
  }

  // The route for a decoded path; the fallback when no path matches exactly.
  const Route& find(std::string_view path) const {
    for (const auto& [p, route] : routes_)
      if (p == path) return route;
    return fallback_;
  }

 private:
  std::vector<std::pair<std::string, Route>> routes_;
  Route fallback_;
};

}  // namespace mapper::http
