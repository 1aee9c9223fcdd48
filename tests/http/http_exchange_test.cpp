// Whole exchanges: keep-alive and pipelining, streamed framing per HTTP version, HEAD,
// "100 Continue", body limits and skipped bodies, and handlers that fail.

#include "server_fixture.hpp"

#include <gtest/gtest.h>

namespace mapper::test {
namespace {

// The probe carries no Connection field, so under HTTP/1.1 it leaves the connection open and can
// be sent on it again.
const std::string kNext = "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n";

// After the exchange the connection is either closed or still serves requests.
void expectConnection(RawClient& client, bool closes) {
  if (closes) {
    EXPECT_TRUE(client.closed());
    return;
  }
  // An exact echo proves more than an open socket. Body bytes the server left unread would be
  // parsed as the start of this request, and surplus response bytes would be taken for its reply.
  ASSERT_TRUE(client.send(kNext));
  const auto next = client.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, echoText("echo", "GET", "/echo", "", ""));
}

// GoogleTest builds a new fixture for each test, so no connection or server state carries over.
// The router must stay declared before the server: members are initialised in that order and
// destroyed in reverse, so it is complete when the server takes it and outlives it.
class HttpExchange : public ::testing::Test {
 protected:
  http::Router router_ = testRouter();
  TestServer server_{router_};
};

// All five requests go out in one send, so each one must be parsed from exactly where the one
// before it ended. The skipped body is 22 bytes that look like a request line; taking them for a
// request would spoil the fourth and fifth answers.
TEST_F(HttpExchange, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.send(
      "GET /echo?a=1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n"
      "POST /skipped HTTP/1.1\r\nHost: h\r\nContent-Length: 22\r\n\r\nGET /smuggled HTTP/1.1"
      "GET /echo?last HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  // The chunked body joins 5 and 6 bytes into "hello world", with the chunk extension and the
  // trailer left out. The route behind /skipped does not read its body, so nothing of it is
  // echoed.
  const std::vector<std::string> expected = {
      echoText("echo", "GET", "/echo", "a=1", ""),
      echoText("echo", "POST", "/echo", "", "hello"),
      echoText("echo", "POST", "/echo", "", "hello world"),
      echoText("fallback", "POST", "/skipped", "", ""),
      echoText("echo", "GET", "/echo", "last", ""),
  };
  for (const auto& body : expected) {
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, body);
  }
  // The last request is HTTP/1.0, which stays open only because it asked for keep-alive.
  expectConnection(client, false);
}

// HTTP/1.1 connections persist unless told otherwise, so the field would say nothing new there. An
// HTTP/1.0 client has to be told either way.
TEST_F(HttpExchange, KeepAliveHeaderOnlyWhereTheVersionNeedsIt) {
  const struct {
    std::string request;
    // An empty optional demands that the field be absent, not merely that it have an empty value.
    std::optional<std::string> connection;
  } cases[] = {
      {"GET /echo HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt},
      {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive"},
      {"GET /echo HTTP/1.0\r\n\r\n", "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.request));
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("Connection"), c.connection);
    // The expected field doubles as the expected fate: only "close" compares equal here, while an
    // absent field and "keep-alive" both mean the connection must serve another request.
    expectConnection(client, c.connection == "close");
  }
}

// The length of a streamed body is not known when the head is sent. HTTP/1.1 marks the end with
// chunks; HTTP/1.0 has no chunks, so the end of the connection marks it, even when the client
// asked for keep-alive.
TEST_F(HttpExchange, StreamedBodyIsChunkedOn11AndCloseDelimitedOn10) {
  const struct {
    const char* name;
    std::string request;
    bool head;
    bool chunked;
    bool closes;
  } cases[] = {
      {"1.1", "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n", false, true, false},
      {"1.0", "GET /stream HTTP/1.0\r\n\r\n", false, false, true},
      {"1.0 keep-alive", "GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, false,
       true},
      {"HEAD 1.1", "HEAD /stream HTTP/1.1\r\nHost: h\r\n\r\n", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.request));
    // The reader has to be told about HEAD, because the head announces chunks that never come and
    // it would otherwise wait for them.
    const auto response = client.read(c.head);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->count("Content-Length"), 0u);
    EXPECT_EQ(response->count("Transfer-Encoding"), c.chunked ? 1u : 0u);
    EXPECT_EQ(response->body, c.head ? "" : streamedBody());
    if (c.closes) {
      EXPECT_EQ(response->header("Connection"), "close");
    }
    // For HEAD the follow-up also shows that no body bytes were sent.
    expectConnection(client, c.closes);
  }
}

// The handler runs for HEAD as well and sees that method, so the announced length is that of the
// text naming HEAD, not GET.
TEST_F(HttpExchange, HeadAnnouncesTheLengthButSendsNoBody) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.send("HEAD /echo?x HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto response = client.read(true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Content-Length"),
            std::to_string(echoText("echo", "HEAD", "/echo", "x", "").size()));
  expectConnection(client, false);
}

TEST_F(HttpExchange, ARefusedHeadGetsNoBody) {
  const struct {
    const char* name;
    std::string request;
    unsigned status;
  } cases[] = {
      {"malformed field", "HEAD /echo HTTP/1.1\r\nHost: h\r\nX-A : b\r\n\r\n", 400},
      {"bad Content-Length", "HEAD /echo HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", 400},
      {"unknown expectation", "HEAD /echo HTTP/1.1\r\nHost: h\r\nExpect: fly\r\n\r\n", 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.request));
    // The client ends its sending side but can still read, so the refusal and then the end of the
    // stream must reach it all the same.
    client.shutdownWrite();
    const auto response = client.read(true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    // Nothing follows the head: the stream ends right after it.
    expectConnection(client, true);
  }
}

// The interim response hangs on whether the handler reads the body, not on the Expect field alone.
// Where it is not sent, the server cannot know whether the 5 or 500 announced bytes will follow,
// so the connection must end after the final response.
TEST_F(HttpExchange, ContinueOnlyWhenTheBodyWillBeRead) {
  const struct {
    const char* name;
    std::string head;
    bool continues;
    std::string echoed;
    bool closes;
  } cases[] = {
      {"body read",
       "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true,
       echoText("echo", "POST", "/echo", "", "hello"), false},
      {"body not read by the route",
       "POST /other HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       false, echoText("fallback", "POST", "/other", "", ""), true},
      {"body over the route's limit",
       "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 500\r\n\r\n",
       false, echoText("echo", "POST", "/echo", "", "", true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.head));
    auto response = client.read();
    ASSERT_TRUE(response);
    // The body is sent only once the 100 has arrived, and the final response is then read as a
    // second reply. In the other rows the first reply is already the final one.
    if (c.continues) {
      EXPECT_EQ(response->status, 100);
      ASSERT_TRUE(client.send("hello"));
      response = client.read();
      ASSERT_TRUE(response);
    }
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.echoed);
    expectConnection(client, c.closes);
  }
}

TEST_F(HttpExchange, BodiesAreReadUpToTheLimitOrSkipped) {
  // The table spells the lengths 64 and 65 out as digits, so they must be changed along with the
  // constant.
  const std::string a64(kEchoBodyLimit, 'a');
  // Its length is 2710 in hexadecimal, which is the chunk size the table announces. The over-limit
  // chunks are hexadecimal 28, or 40 bytes: each fits in 64, but the two make 80.
  const std::string bigChunk(10000, 'b');
  const struct {
    const char* name;
    std::string request;
    std::string echoed;
    bool closes;
  } cases[] = {
      {"at the limit", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 64\r\n\r\n" + a64,
       echoText("echo", "POST", "/echo", "", a64), false},
      {"declared over the limit",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n" + a64 + "a",
       echoText("echo", "POST", "/echo", "", "", true), true},
      {"chunked over the limit",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "28\r\n" +
           std::string(40, 'c') + "\r\n28\r\n" + std::string(40, 'c') + "\r\n0\r\n\r\n",
       echoText("echo", "POST", "/echo", "", "", true), true},
      {"unread body skipped",
       "PUT /other HTTP/1.1\r\nHost: h\r\nContent-Length: 10000\r\n\r\n" + bigChunk,
       echoText("fallback", "PUT", "/other", "", ""), false},
      {"unread chunked body skipped",
       "PUT /other HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2710\r\n" + bigChunk +
           "\r\n2710\r\n" + bigChunk + "\r\n0\r\n\r\n",
       echoText("fallback", "PUT", "/other", "", ""), false},
      {"unread body beyond the skip bound",
       "PUT /other HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n" + bigChunk,
       echoText("fallback", "PUT", "/other", "", ""), true},
      {"unread chunked body beyond the skip bound",
       "PUT /other HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" + bigChunk,
       echoText("fallback", "PUT", "/other", "", ""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.request));
    // The rows beyond the skip bound announce about two million bytes and send 10000, so this read
    // succeeds only if the answer does not wait for the rest. An unread body of 20000 bytes, by
    // contrast, is skipped and the connection kept.
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.echoed);
    if (c.closes) client.shutdownWrite();
    expectConnection(client, c.closes);
  }
}

// The route has to be added before the server is built from the router, which is why this test
// does not use the fixture.
TEST(HttpExchangeTrailer, TrailerFieldsAreNotTakenForHeaderFields) {
  http::Router router = testRouter();
  router.add(
      {"/field",
       [](const http::Request& request, http::Response& response) -> boost::asio::awaitable<void> {
         // If trailer fields were merged into the header, the reply would be "from the trailer ok"
         // instead of "absent ok".
         response.write(request.header("X-Late").value_or("absent"));
         response.write(" ");
         response.write(request.body);
         co_return;
       },
       {.methods = {"POST"}, .limit = kEchoBodyLimit}});
  TestServer server(router);
  RawClient client(server.port());
  ASSERT_TRUE(
      client.send("POST /field HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "2\r\nok\r\n0\r\nX-Late: from the trailer\r\n\r\n"));
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "absent ok");
  expectConnection(client, false);
}

// What the client gets depends on whether any of the response was sent before the handler threw.
// If not, a whole 500 can take its place, after which the connection ends.
TEST_F(HttpExchange, FailingHandlerGets500OrACutConnection) {
  {
    RawClient client(server_.port());
    ASSERT_TRUE(client.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response->body, "Internal Server Error\n");
    expectConnection(client, true);
  }
  {
    // The status line is already out: a response that never ends its chunks is the only
    // honest signal left.
    RawClient client(server_.port());
    ASSERT_TRUE(client.send("GET /throw-late HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_FALSE(client.read());
    EXPECT_TRUE(client.closed());
  }
  // A new connection must still be served: a throwing handler costs its own connection, not the
  // server.
  RawClient client(server_.port());
  expectConnection(client, false);
}

}  // namespace
}  // namespace mapper::test
