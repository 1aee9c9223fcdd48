// Every protocol rule as raw request bytes against the status and whether the connection ends,
// once over a socket and once fed to a connection in tiny pieces (single bytes for all but the
// huge heads), which is how a parser that assumes whole lines goes wrong.

#include "server_fixture.hpp"

#include "http/protocol.hpp"

#include <gtest/gtest.h>

namespace mapper::test {
namespace {

struct Case {
  const char* name;
  std::string request;
  unsigned status;
  bool closes;
};

const std::string kNext = "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kHugeValue(http::kHeadLimit, 'a');

// Header fields of 16 KiB each, about `size` bytes in all, ending the head.
std::string manyFields(std::size_t size) {
  std::string fields;
  const std::string line = "X: " + std::string(16 * 1024 - 5, 'a') + "\r\n";
  while (fields.size() + line.size() + 2 <= size) fields += line;
  return fields + "\r\n";
}

std::vector<Case> cases() {
  const std::string host = "Host: h\r\n";
  return {
      {"plain 1.1", "GET / HTTP/1.1\r\n" + host + "\r\n", 200, false},
      {"1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", 200, true},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false},
      {"1.1 Connection close", "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 200,
       true},
      {"empty lines before request", "\r\n\r\nGET / HTTP/1.1\r\n" + host + "\r\n", 200, false},
      {"higher minor version served as 1.1", "GET / HTTP/1.9\r\n" + host + "\r\n", 200, false},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n" + host + "\r\n", 505, true},
      {"HTTP/3.0", "GET / HTTP/3.0\r\n" + host + "\r\n", 505, true},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505, true},
      {"version without minor", "GET / HTTP/1\r\n" + host + "\r\n", 400, true},
      {"version two-digit major", "GET / HTTP/01.1\r\n" + host + "\r\n", 400, true},
      {"version wrong name", "GET / HTTX/1.1\r\n" + host + "\r\n", 400, true},
      {"version lower case", "GET / http/1.1\r\n" + host + "\r\n", 400, true},
      {"no version", "GET /\r\n" + host + "\r\n", 400, true},
      {"bare LF request line", "GET / HTTP/1.1\n" + host + "\r\n", 400, true},
      {"bare LF header", "GET / HTTP/1.1\r\nHost: h\n\n", 400, true},
      {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, true},
      {"two Hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400, true},
      {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200, true},
      {"lower-case method reaches handler", "get / HTTP/1.1\r\n" + host + "\r\n", 200, false},
      {"method not a token", "G@T / HTTP/1.1\r\n" + host + "\r\n", 400, true},
      {"field without colon", "GET / HTTP/1.1\r\n" + host + "broken\r\n\r\n", 400, true},
      {"space before colon", "GET / HTTP/1.1\r\n" + host + "X-A : b\r\n\r\n", 400, true},
      {"NUL in value", "GET / HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 11), 400,
       true},
      {"target without slash", "GET foo HTTP/1.1\r\n" + host + "\r\n", 400, true},
      {"bad escape", "GET /%zz HTTP/1.1\r\n" + host + "\r\n", 400, true},
      {"cut escape", "GET /a% HTTP/1.1\r\n" + host + "\r\n", 400, true},
      {"authority form", "CONNECT h:80 HTTP/1.1\r\n" + host + "\r\n", 400, true},
      {"absolute form", "GET http://h/echo?x=1 HTTP/1.1\r\n" + host + "\r\n", 200, false},
      {"absolute form without path", "GET http://h HTTP/1.1\r\n" + host + "\r\n", 200, false},
      {"chunked",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding:  Chunked \r\n\r\n" +
           "3\r\nabc\r\n0\r\n\r\n",
       200, false},
      {"gzip coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 501, true},
      {"chunked then gzip",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n", 501, true},
      {"identity coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\n\r\n", 501,
       true},
      {"chunked with Content-Length",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400, true},
      {"gzip with Content-Length",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       400, true},
      {"chunked on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       true},
      {"bad chunk size",
       "POST /echo HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400, true},
      {"chunk without CRLF",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX0\r\n\r\n",
       400, true},
      {"non-numeric Content-Length", "POST / HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n",
       400, true},
      {"negative Content-Length", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400,
       true},
      {"two different Content-Lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
       true},
      {"repeated equal Content-Length",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400,
       true},
      {"Content-Length list", "POST / HTTP/1.1\r\n" + host + "Content-Length: 3, 3\r\n\r\nabc", 400,
       true},
      {"unknown expectation", "POST / HTTP/1.1\r\n" + host + "Expect: fly\r\n\r\n", 417, true},
      {"head just under the limit", "GET / HTTP/1.1\r\n" + host + manyFields(http::kHeadLimit - 64),
       200, false},
      {"head over the limit",
       "GET / HTTP/1.1\r\n" + host + manyFields(http::kHeadLimit + 16 * 1024), 431, true},
      {"one field over 64 KiB",
       "GET / HTTP/1.1\r\n" + host + "X: " + std::string(65536, 'a') + "\r\n\r\n", 431, true},
      {"request line over the limit", "GET /" + kHugeValue + " HTTP/1.1\r\n", 431, true},
      {"truncated head", "GET / HTTP/1.1\r\nHost", 400, true},
      {"truncated body", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 9\r\n\r\nabc", 400,
       true},
  };
}

// The rules every response follows, whatever its status.
void expectCommonFields(const RawResponse& response) {
  EXPECT_EQ(response.count("Date"), 1u);
  EXPECT_EQ(response.count("Server"), 0u);
  if (response.status >= 400) {
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_FALSE(response.body.empty());
  }
}

TEST(HttpProtocol, OverSocket) {
  const auto router = testRouter();
  TestServer server(router);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    // A request cut short is only known as such once the client stops sending.
    if (c.closes) client.shutdownWrite();
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    expectCommonFields(*response);
    if (c.closes) {
      EXPECT_TRUE(client.closed());
    } else {
      ASSERT_TRUE(client.send(kNext));
      const auto next = client.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    }
  }
}

TEST(HttpProtocol, InTinyPieces) {
  const auto router = testRouter();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t piece = c.request.size() > 64 * 1024 ? 997 : 1;
    auto output = serveInMemory(router, c.closes ? c.request : c.request + kNext, piece);
    ResponseReader reader([output = std::move(output), given = false](std::string& into) mutable {
      if (std::exchange(given, true)) return false;
      into += output;
      return true;
    });
    const auto response = reader.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    expectCommonFields(*response);
    EXPECT_EQ(reader.atEnd(), c.closes);
  }
}

}  // namespace
}  // namespace mapper::test
