/*
 * Joins the buffers in order and counts them as one send: 10 and 5 bytes make 15.
 */
#include "testing/string_sink.hpp"

#include <algorithm>

namespace mapper::testing {

boost::asio::awaitable<bool> StringSink::send(std::span<const boost::asio::const_buffer> buffers) {
  largestSend = std::max(largestSend, boost::asio::buffer_size(buffers));
  for (const auto& b : buffers) bytes.append(static_cast<const char*>(b.data()), b.size());
  co_return true;
}

}  // namespace mapper::testing
