#include "server/connection.hpp"

#include "http/plain_error.hpp"
#include "server/redirect.hpp"
#include "server/request_reader.hpp"

#include <boost/asio/this_coro.hpp>

#include <string_view>

namespace mapper::server {

namespace {

namespace asio = boost::asio;

// Read, answer, write, and go on while http::keepsConnection() allows it.
class Connection {
 public:
  Connection(Transport& transport, const http::Router& router, const ConnectionBounds& bounds)
      : transport_(transport),
        router_(router),
        refusals_(bounds.refusals),
        reader_(transport, bounds.requests,
                bounds.client != nullptr ? &bounds.client->requests : nullptr, bounds.proxied),
        response_(transport, {}, bounds.streams,
                  bounds.client != nullptr ? &bounds.client->streams : nullptr) {}

  asio::awaitable<void> run() {
    // GCC 12 miscompiles a co_await in a loop condition, hence the explicit breaks.
    for (;;) {
      const auto incoming = co_await reader_.read(router_);
      if (!incoming) {
        // Every 503 of the reader is a request over the bound or its client's share.
        if (incoming.error().status == 503) co_await logRefused("503 Anfragespeicher voll");
        if (incoming.error().status != 0) co_await refuse(incoming.error());
        break;
      }
      co_await respond(*incoming);
      if (response_.overStreamBound()) co_await logRefused("503 Antwortspeicher voll");
      http::Reuse reuse = response_.reuse();
      // A body the route left unread is skipped only for a connection that goes on.
      if (http::keepsConnection(reuse)) reuse.bodyEnds = co_await reader_.skipUnreadBody();
      if (!http::keepsConnection(reuse)) break;
    }
    co_await reader_.linger();
  }

 private:
  // Writes the answer to the request; the response then says whether the connection goes on.
  asio::awaitable<void> respond(const Incoming& incoming) {
    const http::Request& request = incoming.request;
    const bool head = request.method == "HEAD";
    response_.reset({.version = request.version, .head = head, .reuse = incoming.reuse});
    bool failed = false;
    switch (incoming.dispatch) {
      case Dispatch::options:
        break;
      case Dispatch::badAsterisk:
        response_.setStatus(400);
        response_.closeAfter();
        break;
      case Dispatch::redirect:
        writeCleanPathRedirect(response_, request.method, request.path, request.query);
        break;
      case Dispatch::route:
        try {
          co_await incoming.route->handler(request, response_);
        } catch (...) {
          failed = true;
        }
        break;
    }
    if (failed) {
      // Once the status line is out, only closing tells the client the response is broken.
      if (response_.committed()) {
        response_.closeAfter();
      } else {
        co_await refuse({500, head});
      }
      co_return;
    }
    co_await response_.finish();
    response_.releaseBuffers();
  }

  // The plain-text answer to a request that cannot be served; the connection closes after it.
  asio::awaitable<void> refuse(Refusal refusal) {
    response_.reset({.version = 11, .head = refusal.head});
    response_.closeAfter();
    http::plainError(response_, refusal.status, http::reasonPhrase(refusal.status));
    co_await response_.finish();
  }

  asio::awaitable<void> logRefused(std::string_view why) {
    if (refusals_ == nullptr) co_return;
    http::logRefusal(refusals_, co_await asio::this_coro::executor,
                     {"Verbindung abgelehnt", why, {}, transport_.peer()});
  }

  Transport& transport_;
  const http::Router& router_;
  std::shared_ptr<http::RefusalLog> refusals_;
  RequestReader reader_;
  http::Response response_;
};

}  // namespace

asio::awaitable<void> serveConnection(Transport& transport, const http::Router& router,
                                      ConnectionBounds bounds) {
  try {
    Connection connection(transport, router, bounds);
    co_await connection.run();
  } catch (...) {
    // Only this connection ends; the transport's owner closes it.
  }
}

}  // namespace mapper::server
