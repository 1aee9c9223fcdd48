#pragma once
// Every byte, count and time limit of the service, each with why it has its value. The record
// is read where each limit applies: the defaults below are the service's, kLimits holds them for
// what is fixed at compile time, and a server is handed the ServerLimits it keeps (tests shrink
// those to milliseconds and a few bytes).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mapper {

// What one server is handed when it is made, so a test can serve with its own values. The
// defaults leave every real browser and registering client alone.
struct ServerLimits {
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
  // limit (Limits::Connections).
  std::size_t connections = 0;
  std::size_t peerConnections = 0;
};

struct Limits {
  ServerLimits server;

  // The HTTP layer's bounds, the same for every server; a route's body limit is its own
  // (Bodies), in its body policy.
  struct Http {
    // Request line and header fields together may not exceed this many bytes (431 beyond).
    std::size_t headBytes = 1024 * 1024 + 4 * 1024;
    // An unread body up to this size is skipped so the connection can carry the next request.
    std::size_t drainBytes = 1024 * 1024;
    // Bytes still arriving after the last response are discarded up to this amount before
    // closing.
    std::size_t lingerBytes = 1024 * 1024;
    // A redirect's Location may hold this many bytes (414 beyond): browsers and HTTP libraries
    // refuse a longer header, and an escaped path takes up to three times the bytes sent.
    std::size_t locationBytes = 8 * 1024;
    // A connection's request buffers grown beyond this by one request are given back before
    // the next.
    std::size_t keptRequestBuffer = 64 * 1024;
    // A response body up to this size goes out whole, with Content-Length; a larger one
    // streams, a flush whenever its writer buffer reaches this size.
    std::size_t flushThreshold = 256 * 1024;
    // What the kernel may queue for the client of a response larger than this, streamed or
    // sent whole (it doubles the figure for its own bookkeeping). Without a limit it grows the
    // queue to megabytes for a client that does not read, for every such client; this much
    // still keeps a LAN link busy between two flushes.
    std::size_t sendQueue = 256 * 1024;
  } http;

  // How many connections a server takes from its descriptors, and how it accepts them.
  struct Connections {
    // Descriptors kept back whatever the workers: standard streams, the listening socket, the
    // store's database, write-ahead log and shared memory, and room to accept and close at
    // once.
    std::size_t reserve = 64;
    // Each worker's io_context holds an epoll, an eventfd and a timerfd.
    std::size_t perWorker = 4;
    // More connections than a LAN service ever needs; each costs memory even when idle.
    std::size_t most = 16384;
    // One client, a host or a NAT in front of several, may take this part of all connections.
    std::size_t clientPart = 8;
    // After this many connections at once, the heap keeps the memory they freed: the blocks of
    // a storm of connections lie scattered over the workers' arenas, where nothing else reuses
    // them.
    std::size_t storm = 1024;
    // Connections let in beyond the total cap while as many idle ones are being closed to make
    // room for them; within the descriptors kept in reserve.
    std::size_t closesUnderWay = 16;
    // Out of descriptors (or kernel memory) the pending connection stays queued: trying again
    // at once would only spin, so the accept loop waits this long first.
    std::chrono::milliseconds acceptBackoff{50};
  } connections;

  // The bodies the routes read.
  struct Bodies {
    // A converter form: far above any real form, so that a body the form cannot hold is
    // answered with the form's own error rather than a bare status.
    std::size_t form = std::size_t{10} << 20;
    // A registration's body; what is stored of one is bounded by it too (storedValue).
    std::size_t registration = std::size_t{1} << 20;
    // What a registration body decodes to takes at most three times its room as a row: an
    // invalid byte becomes U+FFFD's three bytes, and no other part of the JSON grows when
    // written again. Four times leaves a margin over that. A longer value in a row was not
    // written by us; SQLite refuses to read it rather than holding it in memory.
    std::size_t storedValue = 4 * registration;
    // Nesting a registration's JSON may have: far beyond any client's, and a bound on the
    // parser's stack of open arrays and objects.
    std::size_t jsonDepth = 10000;
  } bodies;

  // The registry and the file that keeps it.
  struct Registry {
    // Weight kept at most, as the registry counts it.
    std::size_t capacity = std::size_t{512} << 20;
    // One client may hold at most this part of the capacity: a host that sends many
    // registrations, or lookalikes of real ones, cannot fill the registry for every other PC.
    std::size_t clientPart = 64;
    // How long a registration waits in all for a lock another process holds on the file:
    // long enough for an administrator's quick edit in sqlite3, short enough that it still
    // gets an answer.
    std::chrono::seconds lockPatience{3};
    // How old a row's last_seen must be for a refresh to write it again: far finer than the
    // days of the expiry, so a client that comes back often costs no write each time.
    std::chrono::seconds seenEvery = std::chrono::hours(1);
    // The sightings are folded into last_seen this many rows at a time between commits, and
    // once foldAt (or half the clients) wait. A fold writes nearly every page of the
    // registrations that holds a row seen, so it waits for many: folding whenever the store
    // rests would write a page per refresh again, only later.
    std::size_t foldRows = 256;
    std::size_t foldAt = 16384;
    // One pass of the expiry goes through the rows this many at a time.
    std::int64_t sweepRows = 256;
    // How often the expiry runs after the one at start.
    std::chrono::hours sweepEvery{24};
    // How often a store without a usable file looks at the path again, besides each commit.
    std::chrono::seconds retryEvery{10};
    // How long after the last commit the file is left at rest: a pause between bursts.
    std::chrono::seconds restAfter{1};
  } registry;

  struct Log {
    // Lines of one kind of refusal written in a second; the rest are counted in one line, so
    // a flood of refusals cannot fill the disk or drown the other lines.
    int linesPerSecond = 5;
    // A thread's line buffer grown beyond this by one long line is given back after it.
    std::size_t keptLineBuffer = 4096;
  } log;

  struct Service {
    // What responses in progress get to finish once the service is told to stop; the unit's
    // stop time-out leaves room beyond it for the store to close.
    std::chrono::seconds stopGrace{10};
    // Days REGISTRY_EXPIRE_DAYS may name: a hundred years, beyond which a number is a typo.
    int expireDaysMost = 36500;
  } service;
};

inline constexpr Limits kLimits{};

}  // namespace mapper
