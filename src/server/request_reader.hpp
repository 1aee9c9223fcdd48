#pragma once
// Reads requests off a transport one at a time: the head and its protocol rules, the target,
// and the body as the route's body policy says. Every read is made here, so the stall
// time-outs (in the transport) and the server's bound on held request bytes apply to all.

#include "http/fields.hpp"
#include "http/keep_alive.hpp"
#include "http/request.hpp"
#include "http/request_memory.hpp"
#include "http/router.hpp"
#include "server/peers.hpp"
#include "server/protocol.hpp"
#include "server/request_parser.hpp"
#include "server/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mapper::server {

// A request the server refuses; the connection closes after the answer.
struct Refusal {
  unsigned status = 0;  // 0: nothing to answer (the peer closed, or a send failed)
  bool head = false;    // a HEAD request, so the answer carries no body
};

// Who answers a request that passed the protocol rules.
enum class Dispatch {
  route,        // the route of its clean path
  options,      // OPTIONS *: the server answers for itself
  badAsterisk,  // "*" with any other method
  redirect,     // a path not in clean form: 301 to the clean one
};

struct Incoming {
  http::Request request;
  Dispatch dispatch = Dispatch::route;
  const http::Route* route = nullptr;  // the route, for Dispatch::route
  http::Reuse reuse{};                 // what the request and its body say of the connection
};

class RequestReader {
 public:
  // `client` counts what the requests of the connection's client hold, if it has one. On a
  // connection from a trusted proxy, `clients` holds the shares of the clients it names.
  RequestReader(Transport& transport, http::RequestMemory& memory, std::atomic<std::size_t>* client,
                Peers* clients = nullptr);

  // The next request; its views stay valid until the next call.
  boost::asio::awaitable<std::expected<Incoming, Refusal>> read(const http::Router& router);
  // After the response: skips what is left of a body the route did not read; false when the
  // connection cannot go on.
  boost::asio::awaitable<bool> skipUnreadBody();
  // After the last response: shuts the sending side, then drops what the peer still sends
  // within the linger bounds.
  boost::asio::awaitable<void> linger();

 private:
  enum class Read { more, closed, overBound };
  // How reading a body off the connection ended.
  enum class BodyReadEnd { complete, tooLarge, malformed, truncated, overBound };
  // What became of a request's body, and whether it ends before the connection does.
  struct Body {
    http::BodyStatus status = http::BodyStatus::unread;
    std::string_view bytes{};  // for BodyStatus::read
    bool ends = true;
  };

  boost::asio::awaitable<Read> readMore(Awaiting what);
  boost::asio::awaitable<std::expected<HeadScanner, Refusal>> readHead();
  std::expected<Incoming, unsigned> parseHead(const HeadScanner& head);
  std::expected<Dispatch, unsigned> dispatchOf(http::Request& request);
  boost::asio::awaitable<std::expected<Body, Refusal>> takeBody(const http::BodyPlan& plan);
  boost::asio::awaitable<BodyReadEnd> readBody(std::string* out, std::size_t limit);
  void endRequest();
  // Counts what the request holds; false when that would go over the bound or the client's
  // share.
  bool count();
  // Lets go of every store of the request that holds more than `keep` bytes.
  void giveBack(std::size_t keep);
  // Makes the client a trusted proxy names the request's, in its share and in its peer; false
  // when what the request holds does not fit that client's share.
  bool takeForwardedClient(http::Request& request);

  Transport& transport_;
  std::atomic<std::size_t>* const peer_;
  Peers* const clients_;
  // The client a trusted proxy named for the request being served, and its address as text;
  // declared before the share, which points into the ticket's entry until it ends.
  std::optional<Peers::Client> client_;
  std::string clientAddress_;
  http::RequestMemory::Share share_;
  boost::beast::flat_buffer buffer_;
  std::string line_;  // method and target of the request being served
  http::Fields fields_;
  std::optional<RequestParser> parser_;
  std::string path_;
  std::string body_;
  std::size_t headBytes_ = 0;  // the parsed head of the request being served
  bool expectsContinue_ = false;
  bool unreadBody_ = false;  // a body the route left unread is still to be skipped
  bool peerClosed_ = false;
};

}  // namespace mapper::server
