#pragma once
// One connection's request loop over any byte transport: the server runs it on every accepted
// socket, tests and the fuzzer on bytes in memory.

#include "http/refusal_log.hpp"
#include "http/request_memory.hpp"
#include "http/router.hpp"
#include "server/peers.hpp"
#include "server/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace mapper::server {

// What a connection's requests and responses count against, and where it logs what they
// refuse.
struct ConnectionBounds {
  http::RequestMemory& requests;
  http::RequestMemory* streams = nullptr;  // streamed responses' writers, when bounded
  ClientBytes* client = nullptr;           // the client's shares of both, when it has one
  std::shared_ptr<http::RefusalLog> refusals = nullptr;
  // On a connection from a trusted proxy, the shares of the clients it names, which their
  // requests count against.
  Peers* proxied = nullptr;
};

// Serves requests one after the other until the peer closes or a response ends the connection.
// What the unfinished request holds and a streamed response's writer count against `bounds`.
// Never throws: a failure inside ends this connection only.
boost::asio::awaitable<void> serveConnection(Transport& transport, const http::Router& router,
                                             ConnectionBounds bounds);

}  // namespace mapper::server
