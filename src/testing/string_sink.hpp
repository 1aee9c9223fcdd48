#pragma once
// A response sink that collects everything sent, the size of the largest single send and the
// limit last set on its queue.

#include "http/response.hpp"

#include <cstddef>
#include <string>

namespace mapper::testing {

class StringSink final : public http::Sink {
 public:
  boost::asio::awaitable<bool> send(std::span<const boost::asio::const_buffer> buffers) override;
  void limitSendQueue(std::size_t bytes) override { queueLimit = bytes; }
  std::string bytes;
  std::size_t largestSend = 0;
  std::size_t queueLimit = 0;  // 0: never limited
};

}  // namespace mapper::testing
