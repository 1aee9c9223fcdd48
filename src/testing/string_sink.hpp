#pragma once
// A response sink that collects everything sent.

#include "http/response.hpp"

#include <string>

namespace mapper::testing {

class StringSink final : public http::Sink {
 public:
  boost::asio::awaitable<bool> send(std::span<const boost::asio::const_buffer> buffers) override;
  std::string bytes;
};

}  // namespace mapper::testing
