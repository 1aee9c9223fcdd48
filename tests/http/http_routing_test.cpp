// What the server answers before any handler, and which handler gets the rest.

#include "server_fixture.hpp"

#include <gtest/gtest.h>

namespace mapper::test {
namespace {

// Sends raw request lines to a router with an /echo route and a fallback, and checks what comes
// back: the echoed route and decoded path, a redirect to a cleaner path, a 414, or a 400 for a
// misplaced asterisk. One request and its reply go through exchange() on a connection the test
// owns, so a test can reuse a client where the answer must leave it open.
class HttpRouting : public ::testing::Test {
 protected:
  // Gives nullopt when the send fails, so callers assert on the result before they look into it.
  std::optional<testing::Reply> exchange(const std::string& method, const std::string& target,
                                         RawClient& client) {
    if (!client.send(method + " " + target + " HTTP/1.1\r\nHost: h\r\n\r\n")) return std::nullopt;
    // A HEAD reply may announce a length without sending a body, so the reader has to know the
    // method.
    return client.read(method == "HEAD");
  }

  http::Router router_ = testRouter();
  TestServer server_{router_};
};

TEST_F(HttpRouting, RoutesMatchTheDecodedPathExactly) {
  // %6F is decoded to "o" before matching, so /ech%6F finds the route; %2F becomes a slash, and
  // /echo/ is another path. Case counts, the host of an absolute target does not, and an empty
  // query looks like none.
  const struct {
    std::string target;
    std::string route;
    std::string path;
    std::string query;
  } cases[] = {
      {"/echo", "echo", "/echo", ""},
      {"/echo?x=1&y", "echo", "/echo", "x=1&y"},
      {"/ech%6F", "echo", "/echo", ""},
      {"http://elsewhere/echo?q", "echo", "/echo", "q"},
      {"/echo/", "fallback", "/echo/", ""},
      {"/Echo", "fallback", "/Echo", ""},
      {"/echo%2F", "fallback", "/echo/", ""},
      {"/a%20b", "fallback", "/a b", ""},
      {"/", "fallback", "/", ""},
      {"/?", "fallback", "/", ""},
  };
  RawClient client(server_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto response = exchange("GET", c.target, client);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, echoText(c.route, "GET", c.path, c.query, ""));
  }
}

TEST_F(HttpRouting, UncleanPathsRedirectToTheirCleanForm) {
  // Escapes are decoded before cleaning, so %2e%2e climbs like "..", and encoded again for
  // Location: %0d%0a comes back as %0D%0A, not as a line break in the header. The query is not
  // cleaned, so %zz stays, but double quotes and angle brackets in it are escaped, and a bare "?"
  // is dropped.
  const struct {
    std::string method;
    std::string target;
    std::string location;
    std::string href;  // as the link in the body must show it
  } cases[] = {
      {"GET", "/a//b", "/a/b", "/a/b"},
      {"GET", "/a/./b", "/a/b", "/a/b"},
      {"GET", "/a/../b", "/b", "/b"},
      {"GET", "/x/./", "/x/", "/x/"},
      {"GET", "/a/b/..", "/a", "/a"},
      {"GET", "/../x", "/x", "/x"},
      {"GET", "//", "/", "/"},
      {"GET", "/a/%2e%2e/b", "/b", "/b"},
      {"GET", "/a//b?q=1&r=2", "/a/b?q=1&r=2", "/a/b?q=1&amp;r=2"},
      {"GET", "/a//b?", "/a/b", "/a/b"},
      {"GET", "//?q=%zz", "/?q=%zz", "/?q=%zz"},
      {"GET", "/a%0d%0a//b", "/a%0D%0A/b", "/a%0D%0A/b"},
      {"GET", "/s%20p//x%3Fy%23z%25", "/s%20p/x%3Fy%23z%25", "/s%20p/x%3Fy%23z%25"},
      {"GET", "/%C3%A4//'", "/%C3%A4/'", "/%C3%A4/&#39;"},
      {"GET", "/a//b?x=\"<>'", "/a/b?x=%22%3C%3E'", "/a/b?x=%22%3C%3E&#39;"},
      {"HEAD", "/a//b", "/a/b", ""},
      {"POST", "/a//b?q", "/a/b?q", ""},
      {"DELETE", "/a/./b", "/a/b", ""},
  };
  RawClient client(server_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto response = exchange(c.method, c.target, client);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 301);
    EXPECT_EQ(response->header("Location"), c.location);
    // GET gets the link as its body, HEAD the same type without it, and the other methods neither.
    const bool html = c.method == "GET" || c.method == "HEAD";
    EXPECT_EQ(response->count("Content-Type"), html ? 1u : 0u);
    if (html) {
      EXPECT_EQ(response->header("Content-Type"), "text/html; charset=utf-8");
    }
    if (c.method == "GET") {
      EXPECT_EQ(response->body, "<a href=\"" + c.href + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(response->body, "");
    }
    if (c.method == "POST") {
      EXPECT_EQ(response->header("Content-Length"), "0");
    }
  }
}

// Escaped, a path can take three times its bytes: a Location no client would take is 414, the
// longest one that fits still a redirect, and the query counts too.
TEST_F(HttpRouting, ARedirectTooLongForAHeaderIs414) {
  // The bound applies to the finished Location, 8192 bytes. "/./" and 8191 letters clean to 8192
  // bytes and pass; one letter more fails. Each \xC3 becomes %C3, so 3000 of them after "/x/" make
  // 9003 bytes, and "/a?" with 8190 letters makes 8193.
  const struct {
    std::string target;
    unsigned status;
  } cases[] = {
      {"/./" + std::string(8191, 'a'), 301},
      {"/./" + std::string(8192, 'a'), 414},
      {"/x/./" + std::string(3000, '\xC3'), 414},
      {"/./a?" + std::string(8190, 'q'), 414},
  };
  RawClient client(server_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 12) + "… " + std::to_string(c.target.size()));
    for (const std::string method : {"GET", "HEAD", "POST"}) {
      const auto response = exchange(method, c.target, client);
      ASSERT_TRUE(response) << method;
      EXPECT_EQ(response->status, c.status) << method;
      if (c.status != 414) continue;
      EXPECT_EQ(response->count("Location"), 0u);
      EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response->body, method == "HEAD" ? "" : "URI Too Long\n");
    }
  }
}

TEST_F(HttpRouting, AsteriskTargetIsOnlyForOptions) {
  const struct {
    std::string method;
    unsigned status;
    bool closes;
  } cases[] = {{"OPTIONS", 200, false}, {"GET", 400, true}, {"POST", 400, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Each case takes its own client, because a 400 here closes the connection.
    RawClient client(server_.port());
    const auto response = exchange(c.method, "*", client);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->header("Content-Length"), "0");
    EXPECT_EQ(response->body, "");
    if (c.closes) {
      EXPECT_TRUE(client.closed());
    } else {
      // A second reply on the same client proves that the connection was kept open.
      EXPECT_TRUE(exchange("GET", "/echo", client));
    }
  }
}

}  // namespace
}  // namespace mapper::test
