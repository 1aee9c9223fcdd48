// What a response still holds once it has been sent, while its connection waits for the next
// request: nothing of a body shared with other responses, and no buffer grown past the flush
// threshold.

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

}  // namespace
}  // namespace mapper::test
