#pragma once
// One request through a route of a router as the server runs it, in memory: the route's body
// policy decides what of the body the handler gets, and the handler writes into a sink.

#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mapper::testing {

// Runs one coroutine to completion on a private io_context; its exceptions surface here.
void runTask(boost::asio::awaitable<void> task);

struct RouteCall {
  std::string_view method = "GET";
  std::string_view path = "/";
  std::string_view query = {};
  std::vector<std::pair<std::string_view, std::string_view>> fields = {};
  std::string_view body = {};
  std::string_view peer = {};
  bool viaTrustedProxy = false;
};

struct RouteOutput {
  std::string bytes;  // everything sent, on HTTP/1.1
  bool keepAlive = true;
  std::size_t largestSend = 0;   // the most sent at once, head and framing included
  std::size_t bodyCapacity = 0;  // the most the response's body buffer ever held
};

RouteOutput callRoute(const http::Router& router, const RouteCall& call);

}  // namespace mapper::testing
