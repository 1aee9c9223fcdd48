#pragma once
// The byte stream a connection runs over: the server's socket, or memory in tests and fuzzing.

#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <string_view>

namespace mapper::server {

// What a read waits for, which decides how long it may go without progress.
enum class Awaiting {
  nextRequest,  // the first byte of a request, on a new or kept-alive connection
  head,         // the rest of a request head that has begun
  request,      // the body of a request
  linger,       // anything, after the last response, only to be discarded
};

class Transport : public http::Sink {
 public:
  // Reads at least one byte into `into`; 0 once the peer has closed, the connection failed or
  // the read waited too long.
  virtual boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer into,
                                                       Awaiting what) = 0;
  // The address the peer connects from, as text; empty where there is none.
  virtual std::string_view peer() const { return {}; }
  // Ends the server's direction, so the peer sees the end of the stream after the last response.
  virtual void shutdownSend() = 0;
  // A request head has begun (its first byte is in), so its reads count towards its deadline.
  virtual void beginHead() {}
  // The server is draining: it takes no further request.
  virtual bool draining() const { return false; }
};

}  // namespace mapper::server
