// What a response still holds once it has been sent, while its connection waits for the next
// request: nothing of a body shared with other responses, and no buffer grown past the flush
// threshold; and how much it lets the kernel queue for its client.

#include "http/response.hpp"
#include "testing/reply.hpp"
#include "testing/route_call.hpp"
#include "testing/string_sink.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace mapper::test {
namespace {

TEST(HttpResponse, ASharedBodyIsLetGoOnceSent) {
  const auto body = std::make_shared<const std::string>("kept page");
  testing::StringSink sink;
  http::Response response(sink, {});
  testing::runTask(response.finishShared(body));
  EXPECT_EQ(testing::parseReply(sink.bytes)->body, "kept page");
  // Its owner counts the holders to know whether a sender still needs it.
  EXPECT_EQ(body.use_count(), 1);
}

// Any response larger than the queue limit has it, a kept page sent whole as much as a stream,
// so that a client that does not read cannot make the kernel queue megabytes for it.
TEST(HttpResponse, EveryResponseLargerThanTheSendQueueLimitsIt) {
  const auto body = [](std::size_t size) { return std::make_shared<const std::string>(size, 'x'); };
  const struct {
    const char* name;
    std::size_t size;
    bool shared;
    bool head;
    std::size_t limit;
  } cases[] = {
      {"small page", kLimits.http.sendQueue / 2, false, false, 0},
      {"kept page", 4 * kLimits.http.sendQueue, true, false, kLimits.http.sendQueue},
      {"streamed", 4 * kLimits.http.sendQueue, false, false, kLimits.http.sendQueue},
      {"HEAD of a kept page", 4 * kLimits.http.sendQueue, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StringSink sink;
    http::Response response(sink, {.head = c.head});
    testing::runTask([&]() -> boost::asio::awaitable<void> {
      if (c.shared) co_return co_await response.finishShared(body(c.size));
      for (std::size_t sent = 0; sent < c.size; sent += kLimits.http.flushThreshold) {
        response.write(std::string(std::min(c.size - sent, kLimits.http.flushThreshold), 'x'));
        co_await response.flush();
      }
      co_await response.finish();
    }());
    EXPECT_EQ(sink.queueLimit, c.limit);
  }
}

}  // namespace
}  // namespace mapper::test
