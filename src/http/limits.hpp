#pragma once
// Every byte and time limit of the HTTP layer. Those in Limits are set per server: the defaults
// leave every real browser and registering client alone, and tests shrink them to
// milliseconds. The constants below are the same for every server; a route's body limit is
// its own, in its body policy.

#include <chrono>
#include <cstddef>

namespace mapper::http {

// Request line and header fields together may not exceed this many bytes (431 beyond).
inline constexpr std::size_t kHeadLimit = 1024 * 1024 + 4 * 1024;

// An unread body up to this size is skipped so the connection can carry the next request.
inline constexpr std::size_t kDrainLimit = 1024 * 1024;

// Bytes still arriving after the last response are discarded up to this amount before closing.
inline constexpr std::size_t kLingerLimit = 1024 * 1024;

// A redirect's Location may hold this many bytes (414 beyond): browsers and HTTP libraries
// refuse a longer header, and an escaped path takes up to three times the bytes sent.
inline constexpr std::size_t kLocationLimit = 8 * 1024;

// A connection's request buffers grown beyond this by one request are given back before the
// next.
inline constexpr std::size_t kKeptRequestBuffer = 64 * 1024;

// A response body up to this size goes out whole, with Content-Length; a larger one streams,
// a flush whenever its writer buffer reaches this size.
inline constexpr std::size_t kFlushThreshold = 256 * 1024;

// What the kernel may queue for the client of a response larger than this, streamed or sent
// whole (it doubles the figure for its own bookkeeping). Without a limit it grows the queue to
// megabytes for a client that does not read, for every such client; this much still keeps a
// LAN link busy between two flushes.
inline constexpr std::size_t kSendQueue = 256 * 1024;

struct Limits {
  // A request head or body that receives nothing for this long is given up.
  std::chrono::milliseconds requestStall = std::chrono::seconds(60);
  // A response the client takes no bytes of for this long is given up.
  std::chrono::milliseconds responseStall = std::chrono::seconds(60);
  // A connection waiting this long for its next request is closed.
  std::chrono::milliseconds idle = std::chrono::minutes(5);
  // The same, while more than half the connections the server allows are open: clients open
  // a new connection when an idle one was closed, while an attacker keeping thousands of
  // them open must now send a request on each every few seconds.
  std::chrono::milliseconds crowdedIdle = std::chrono::seconds(5);
  // After the last response, unread request bytes are discarded for at most this long.
  std::chrono::milliseconds linger = std::chrono::seconds(2);
  // A request head must be whole this long after its first byte, or after the accept on a new
  // connection, however steadily its bytes drip in.
  std::chrono::milliseconds requestHead = std::chrono::seconds(60);
  // Head and body bytes of the requests being read or answered, across all connections; a
  // request whose next read would take the total over this is answered 503.
  std::size_t requestBytes = std::size_t{256} * 1024 * 1024;
  // The part of those bytes the requests of one client may hold; an eighth, so that seven
  // clients filling theirs still leave room for everyone else.
  std::size_t peerRequestBytes = requestBytes / 8;
  // A request whose head and body together stay within this many bytes, as every
  // registration and form does, is small: it may take the part of the bound kept back below.
  std::size_t smallRequestBytes = 64 * 1024;
  // The part of requestBytes that larger requests cannot take, so that they never lock out
  // the small ones; an eighth, room for 512 small requests at their largest.
  std::size_t requestReserve = requestBytes / 8;
  // The writer buffers of all streamed responses together, and those of one client's; a
  // response that would start streaming beyond either is answered 503.
  std::size_t streamBytes = std::size_t{64} * 1024 * 1024;
  std::size_t peerStreamBytes = streamBytes / 8;
  // Connections open at once, in all and from one client; 0 takes them from the descriptor
  // limit (connectionCaps).
  std::size_t connections = 0;
  std::size_t peerConnections = 0;
};

}  // namespace mapper::http
