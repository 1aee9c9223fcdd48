#pragma once
// Drives the page routes in-process: builds a request, runs the route's handler into a
// StringSink as the server would, and splits what was sent into status, headers and body.

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"
#include "web/site.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/fields.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mapper::web::testing {

// Runs one coroutine to completion on a private io_context; its exceptions surface here.
inline void runTask(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
}

inline Settings defaultSettings() {
  return readSettings([](const char*) -> const char* { return nullptr; });
}

struct Reply {
  unsigned status = 0;
  std::string head;  // status line and header fields
  std::string body;  // the chunked coding, if any, removed
  bool chunked = false;
  std::size_t chunks = 0;

  std::optional<std::string> header(std::string_view name) const {
    auto at = head.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return std::nullopt;
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

struct Call {
  std::string_view method = "GET";
  std::string_view path = "/";
  std::string_view query = {};
  std::optional<std::string_view> contentType = {};
  std::string_view body = {};
};

class PageClient {
 public:
  explicit PageClient(Settings settings = defaultSettings()) : settings_(std::move(settings)) {
    auto pages = preparePages(settings_);
    if (!pages) ADD_FAILURE() << pages.error().message;
    pages_ = *pages;
    addPageRoutes(router_, settings_, *pages_, clients_);
  }

  Registry& clients() { return clients_; }

  Reply send(const Call& call) {
    boost::beast::http::fields fields;
    if (call.contentType) fields.set("Content-Type", std::string(*call.contentType));
    http::Request request;
    request.method = call.method;
    request.target = call.path;
    request.path = call.path;
    request.query = call.query;
    request.hasQuery = !call.query.empty();
    request.fields = &fields;
    const http::Route& route = router_.find(call.path);
    // The server reads the body only up to the route's limit.
    const std::size_t limit = route.bodyLimit ? route.bodyLimit(request) : 0;
    if (limit > 0 && call.body.size() > limit) request.bodyTooLarge = true;
    if (limit > 0 && call.body.size() <= limit) request.body = call.body;

    http::StringSink sink;
    http::Response response(sink, {.version = 11, .head = call.method == "HEAD"});
    runTask([&]() -> boost::asio::awaitable<void> {
      co_await route.handler(request, response);
      co_await response.finish();
    }());
    return parse(sink.bytes);
  }

 private:
  static Reply parse(const std::string& bytes) {
    Reply reply;
    auto end = bytes.find("\r\n\r\n");
    reply.head = bytes.substr(0, end + 2);
    reply.status = static_cast<unsigned>(std::stoul(bytes.substr(9, 3)));
    std::string_view rest = std::string_view(bytes).substr(end + 4);
    reply.chunked = reply.header("Transfer-Encoding") == "chunked";
    if (!reply.chunked) {
      reply.body = rest;
      return reply;
    }
    for (;;) {
      auto line = rest.find("\r\n");
      const std::size_t size = std::stoul(std::string(rest.substr(0, line)), nullptr, 16);
      if (size == 0) break;
      reply.body.append(rest.substr(line + 2, size));
      rest.remove_prefix(line + 2 + size + 2);
      ++reply.chunks;
    }
    return reply;
  }

  Settings settings_;
  Registry clients_;
  http::Router router_;
  std::shared_ptr<const Pages> pages_;
};

}  // namespace mapper::web::testing
