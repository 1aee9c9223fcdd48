#pragma once
// A response sink that collects everything sent, and the size of the largest single send.

#include "http/response.hpp"

#include <cstddef>
#include <string>

namespace mapper::testing {

class StringSink final : public http::Sink {
 public:
  boost::asio::awaitable<bool> send(std::span<const boost::asio::const_buffer> buffers) override;
  std::string bytes;
  std::size_t largestSend = 0;
};

}  // namespace mapper::testing
