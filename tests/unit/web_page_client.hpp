#pragma once
// Drives the page routes in-process: builds a request, runs the route's handler into a
// recording sink as the server would, and splits what was sent into status, headers and body.

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "registry/registry.hpp"
#include "service/routes.hpp"
#include "settings/settings.hpp"
#include "testing/body.hpp"
#include "testing/string_sink.hpp"
#include "web/site.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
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

// The most a response may hold in its body buffer or send at once, whatever its page echoes:
// the flush threshold and one row or piece more, with the buffer's growth rounded up.
inline constexpr std::size_t kResponseHeldMax = 2 * http::Response::kFlushThreshold;

// Keeps what is sent, as StringSink does, and the size of the largest single send.
class RecordingSink final : public http::Sink {
 public:
  boost::asio::awaitable<bool> send(std::span<const boost::asio::const_buffer> buffers) override {
    largestSend = std::max(largestSend, boost::asio::buffer_size(buffers));
    co_return co_await all.send(buffers);
  }
  mapper::testing::StringSink all;
  std::size_t largestSend = 0;
};

inline Settings defaultSettings() {
  return readSettings([](const char*) -> const char* { return nullptr; });
}

struct Reply {
  unsigned status = 0;
  std::string head;  // status line and header fields
  std::string body;  // the chunked coding, if any, removed
  bool chunked = false;
  std::size_t chunks = 0;
  std::size_t largestSend = 0;   // head and framing included
  std::size_t bodyCapacity = 0;  // the most the response's body buffer ever held

  std::optional<std::string> header(std::string_view name) const {
    auto at = head.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return std::nullopt;
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// Splits what a response sent into status, head and body.
inline Reply parseReply(std::string_view bytes) {
  Reply reply;
  auto end = bytes.find("\r\n\r\n");
  reply.head = bytes.substr(0, end + 2);
  reply.status = static_cast<unsigned>(std::stoul(std::string(bytes.substr(9, 3))));
  std::string_view rest = bytes.substr(end + 4);
  reply.chunked = reply.header("Transfer-Encoding") == "chunked";
  // The head of a HEAD says chunked, and nothing follows it.
  if (!reply.chunked || rest.empty()) {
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
    auto pages = preparePages();
    if (!pages) ADD_FAILURE() << pages.error().message;
    pages_ = *pages;
    router_ = routeTable(settings_, *pages_, clients_);
  }

  Registry& clients() { return clients_; }

  Reply send(const Call& call) {
    http::Fields fields;
    if (call.contentType) fields.add("Content-Type", *call.contentType);
    http::Request request;
    request.method = call.method;
    request.target = call.path;
    request.path = call.path;
    request.query = call.query;
    request.fields = &fields;
    const http::Route& route = router_.find(call.path);
    mapper::testing::deliverBody(route.body, request, call.body);

    RecordingSink sink;
    http::Response response(sink, {.version = 11, .head = call.method == "HEAD"});
    runTask([&]() -> boost::asio::awaitable<void> {
      co_await route.handler(request, response);
      co_await response.finish();
    }());
    Reply reply = parseReply(sink.all.bytes);
    reply.largestSend = sink.largestSend;
    // Clearing a string keeps its capacity, so this is the largest it grew to.
    reply.bodyCapacity = response.body().capacity();
    return reply;
  }

 private:
  Settings settings_;
  Registry clients_;
  http::Router router_;
  std::shared_ptr<const Pages> pages_;
};

// What a page shows in the places of a long echoed value: `small` sends kMarker where `large`
// sends that value, and `echoed` is the value as the page must show it, built by the test.
inline constexpr std::string_view kMarker = "zq";

// The page of `large` is the page of `small` with `echoed` for each marker, and the response
// never held or sent more at once than the writer's bound.
inline void expectLongEcho(PageClient& client, const Call& small, const Call& large,
                           std::string_view echoed) {
  const Reply shown = client.send(small);
  std::string expected;
  std::string_view rest = shown.body;
  for (auto at = rest.find(kMarker); at != std::string_view::npos; at = rest.find(kMarker)) {
    expected.append(rest.substr(0, at)).append(echoed);
    rest.remove_prefix(at + kMarker.size());
  }
  expected.append(rest);
  ASSERT_NE(expected, shown.body) << "the page shows no marker";

  const Reply reply = client.send(large);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.body == expected)
      << reply.body.size() << " bytes, not " << expected.size() << ", first difference at "
      << std::mismatch(reply.body.begin(), reply.body.end(), expected.begin(), expected.end())
                 .first -
             reply.body.begin();
  EXPECT_LE(reply.largestSend, kResponseHeldMax);
  EXPECT_LE(reply.bodyCapacity, kResponseHeldMax);
}

}  // namespace mapper::web::testing
