/*
 * Runs one route's handler without a server: the call's values become a request, the router picks
 * the route by path, and the handler's coroutine runs on a private context before the sink's bytes
 * are returned.
 */
#include "testing/route_call.hpp"

#include "http/fields.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "testing/body.hpp"
#include "testing/string_sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

namespace mapper::testing {

void runTask(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr error) {
    // Thrown from the completion handler, the error leaves through io.run() and so reaches
    // runTask's caller.
    if (error) std::rethrow_exception(error);
  });
  io.run();
}

RouteOutput callRoute(const http::Router& router, const RouteCall& call) {
  http::Fields fields;
  for (const auto& [name, value] : call.fields) fields.add(name, value);
  http::Request request;
  request.method = call.method;
  request.target = call.path;
  request.path = call.path;
  request.query = call.query;
  request.fields = &fields;
  request.peer = call.peer;
  request.viaTrustedProxy = call.viaTrustedProxy;
  const http::Route& route = router.find(call.path);
  // The body policy belongs to the route, so the lookup comes first.
  deliverBody(route.body, request, call.body);

  StringSink sink;
  http::Response response(sink, {.version = 11, .head = call.method == "HEAD"});
  // The coroutine reads its captures through this temporary closure, which lives until the
  // statement ends; runTask drives the coroutine within that time.
  runTask([&]() -> boost::asio::awaitable<void> {
    co_await route.handler(request, response);
    co_await response.finish();
  }());
  // Clearing a string keeps its capacity, so this is the largest it grew to.
  return {std::move(sink.bytes), response.keepAlive(), sink.largestSend,
          response.body().capacity()};
}

}  // namespace mapper::testing
