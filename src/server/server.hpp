#pragma once
// The HTTP/1.x server: an io_context per worker thread, one per core, one coroutine per
// connection. It enforces every protocol rule (limits, 400/417/431/501/505, Date, keep-alive,
// HTTP/1.0, the "*" target, clean-path redirects) so handlers never see a malformed request, and
// lets go of connections that stall or would take more memory than its Limits allow.

#include "error/error.hpp"
#include "http/router.hpp"
#include "limits/limits.hpp"
#include "server/forwarded.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace mapper::server {

class Server {
 public:
  // Requests on connections from `proxies` count as the clients those proxies name.
  explicit Server(const http::Router& router, const ServerLimits& limits = {},
                  TrustedProxies proxies = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. On failure the message names the operation, network, address and the
  // system's reason, e.g. "listen tcp :8080: bind: address already in use"; `shownAddress`
  // is the address as that text names it.
  std::expected<void, Error> listen(const boost::asio::ip::tcp::endpoint& endpoint,
                                    std::string_view shownAddress);
  // Serves on a socket that is already bound and listening, such as one the service manager
  // handed down; the message says why when it is not a listening TCP socket.
  std::expected<void, Error> adopt(int descriptor);
  // The bound port (useful after listening on port 0).
  unsigned short port() const;
  // The address and port served, as a URL's authority: "127.0.0.1:9099", "[::1]:8080", and
  // "localhost:8080" for a socket on every address.
  std::string authority() const;

  // Serves on `threads` threads until stop() or the end of drain(); returns the message of
  // a fatal serving error, or nothing after an orderly stop.
  std::expected<void, Error> run(unsigned threads);
  // Ends serving at once, whatever is in progress.
  void stop();
  // Ends serving gracefully: accepts no more connections, closes those waiting for a next
  // request and lets the others finish their exchange, for at most `grace`; whatever still runs
  // then is cut as by stop(). Returns at once; run() returns once everything has ended.
  void drain(std::chrono::milliseconds grace);
  // Connections that drain() had to cut.
  std::size_t cut() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mapper::server
