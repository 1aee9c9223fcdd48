#pragma once
// How long a connection may wait without progress and how many bytes unfinished requests may
// hold, for one server. The defaults leave every real browser and registering client alone;
// tests shrink them to milliseconds.

#include <chrono>
#include <cstddef>

namespace mapper::http {

struct Limits {
  // A request head or body that receives nothing for this long is given up.
  std::chrono::milliseconds requestStall = std::chrono::seconds(60);
  // A response the client takes no bytes of for this long is given up.
  std::chrono::milliseconds responseStall = std::chrono::seconds(60);
  // A connection waiting this long for its next request is closed.
  std::chrono::milliseconds idle = std::chrono::minutes(5);
  // After the last response, unread request bytes are discarded for at most this long.
  std::chrono::milliseconds linger = std::chrono::seconds(2);
  // A request head must be whole this long after its first byte, or after the accept on a new
  // connection, however steadily its bytes drip in.
  std::chrono::milliseconds requestHead = std::chrono::seconds(60);
  // Head and body bytes of the requests being read or answered, across all connections; a
  // request whose next read would take the total over this is answered 503.
  std::size_t requestBytes = std::size_t{256} * 1024 * 1024;
  // The part of those bytes the requests of one peer address may hold; an eighth, so that
  // seven addresses filling theirs still leave room for everyone else.
  std::size_t peerRequestBytes = requestBytes / 8;
  // The writer buffers of all streamed responses together; a response that would start
  // streaming beyond it is answered 503.
  std::size_t streamBytes = std::size_t{64} * 1024 * 1024;
  // Connections open at once, in all and from one address; 0 takes them from the descriptor
  // limit (connectionCaps).
  std::size_t connections = 0;
  std::size_t peerConnections = 0;
};

}  // namespace mapper::http
