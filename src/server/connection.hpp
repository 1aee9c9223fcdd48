#pragma once
// One connection's request loop over any byte transport: the server runs it on every accepted
// socket, tests and the fuzzer on bytes in memory.

#include "http/request_memory.hpp"
#include "http/router.hpp"
#include "server/peers.hpp"
#include "server/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>

namespace mapper::server {

// Serves requests one after the other until the peer closes or a response ends the connection.
// What the unfinished request holds counts against `memory`, and against its peer address's
// share through `peer` when it has one; a streamed response's writer against `streams`, when
// given. On a connection from a trusted proxy, `clients` holds the shares of the clients it
// names, which their requests count against. Never throws: a failure inside ends this
// connection only.
boost::asio::awaitable<void> serveConnection(Transport& transport, const http::Router& router,
                                             http::RequestMemory& memory,
                                             std::atomic<std::size_t>* peer = nullptr,
                                             http::RequestMemory* streams = nullptr,
                                             Peers* clients = nullptr);

}  // namespace mapper::server
