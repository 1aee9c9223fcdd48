#pragma once
// Drives the page routes in-process through the route table, as the server would, and reads
// back what they sent.

#include "http/response.hpp"
#include "http/router.hpp"
#include "limits/limits.hpp"
#include "registry/registry.hpp"
#include "service/routes.hpp"
#include "settings/settings.hpp"
#include "testing/reply.hpp"
#include "testing/route_call.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mapper::page_testing {

// The most a response may hold in its body buffer or send at once, whatever its page echoes:
// the flush threshold and one row or piece more, with the buffer's growth rounded up.
inline constexpr std::size_t kResponseHeldMax = 2 * kLimits.http.flushThreshold;

inline settings::Settings defaultSettings() {
  return settings::readSettings([](const char*) -> const char* { return nullptr; });
}

// A page's response as read back, with what the response held at most.
struct Reply : mapper::testing::Reply {
  std::size_t largestSend = 0;   // head and framing included
  std::size_t bodyCapacity = 0;  // the most the response's body buffer ever held
};

struct Call {
  std::string_view method = "GET";
  std::string_view path = "/";
  std::string_view query = {};
  std::optional<std::string_view> contentType = {};
  std::string_view body = {};
};

// The route table over a registry of its own and the prepared pages.
class PageClient {
 public:
  explicit PageClient(settings::Settings settings = defaultSettings())
      : settings_(std::move(settings)) {
    auto pages = service::preparePages();
    if (!pages) ADD_FAILURE() << pages.error().message;
    pages_ = *pages;
    router_ = service::routeTable(settings_, *pages_, clients_);
  }

  registry::Registry& clients() { return clients_; }

  Reply send(const Call& call) {
    mapper::testing::RouteCall request{
        .method = call.method, .path = call.path, .query = call.query, .body = call.body};
    if (call.contentType) request.fields.emplace_back("Content-Type", *call.contentType);
    const auto sent = mapper::testing::callRoute(router_, request);
    auto read = mapper::testing::parseReply(sent.bytes, call.method == "HEAD");
    if (!read) ADD_FAILURE() << "no whole response in: " << sent.bytes.substr(0, 200);
    Reply reply{read.value_or(mapper::testing::Reply{})};
    reply.largestSend = sent.largestSend;
    reply.bodyCapacity = sent.bodyCapacity;
    return reply;
  }

 private:
  settings::Settings settings_;
  registry::Registry clients_;
  http::Router router_;
  std::shared_ptr<const service::Pages> pages_;
};

// What a page shows in the places of a long echoed value: `small` sends kMarker where `large`
// sends that value, and `echoed` is the value as the page must show it, built by the test.
inline constexpr std::string_view kMarker = "zq";

// The page of `large` is the page of `small` with `echoed` for each marker, and the response
// never held or sent more at once than the writer's bound.
inline void expectLongEcho(PageClient& client, const Call& small, const Call& large,
                           std::string_view echoed) {
  const Reply shown = client.send(small);
  std::string expected;
  std::string_view rest = shown.body;
  for (auto at = rest.find(kMarker); at != std::string_view::npos; at = rest.find(kMarker)) {
    expected.append(rest.substr(0, at)).append(echoed);
    rest.remove_prefix(at + kMarker.size());
  }
  expected.append(rest);
  ASSERT_NE(expected, shown.body) << "the page shows no marker";

  const Reply reply = client.send(large);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.body == expected)
      << reply.body.size() << " bytes, not " << expected.size() << ", first difference at "
      << std::mismatch(reply.body.begin(), reply.body.end(), expected.begin(), expected.end())
                 .first -
             reply.body.begin();
  EXPECT_LE(reply.largestSend, kResponseHeldMax);
  EXPECT_LE(reply.bodyCapacity, kResponseHeldMax);
}

}  // namespace mapper::page_testing
