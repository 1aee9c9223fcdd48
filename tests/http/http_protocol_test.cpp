// Every protocol rule as raw request bytes against the status and whether the connection ends,
// once over a socket and once fed to a connection in tiny pieces (single bytes for all but the
// huge heads), which is how a parser that assumes whole lines goes wrong.

#include "server_fixture.hpp"

#include "limits/limits.hpp"

#include <gtest/gtest.h>

namespace mapper::test {
namespace {

// Rows built by cases() are run by two tests: one sends a row's bytes through a real socket, the
// other hands them to serveInMemory in small steps. Both compare the first response with the row,
// pass it to expectCommonFields, and then look at what follows it, which is either the end of the
// connection or more output for a second request. Each row gets a connection of its own, so
// nothing one row leaves behind on its connection can reach the next. A third test covers bad
// trailers for which the client must keep its side open.
struct Case {
  const char* name;
  // Holds raw bytes rather than a C string, because a request may contain a NUL byte.
  std::string request;
  unsigned status;
  // Besides the expected outcome this steers the tests: when true, the socket client ends its
  // sending side and no second request follows; when false, kNext is sent on the same connection.
  bool closes;
};

// Follows each request that should leave the connection open. It is answered properly only if the
// server consumed exactly the request before it, body included.
const std::string kNext = "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr std::size_t kMiB = 1024 * 1024;

// A head of exactly `size` bytes whose request line carries all but a Host field.
std::string longTarget(std::size_t size) {
  // These 22 bytes and the 5 of "GET /" are the fixed part of the head. For a size of 100 the
  // target is padded with 73 letters, and 5 + 73 + 22 gives 100 again. A size below 27 would wrap
  // the unsigned subtraction, so callers must stay above that.
  const std::string rest = " HTTP/1.1\r\nHost: h\r\n\r\n";
  return "GET /" + std::string(size - 5 - rest.size(), 'a') + rest;
}

// Here the size is that of the value alone, unlike in longTarget. The rest of the head comes on
// top: for "X-Big" that is 36 bytes, so a value of 1 MiB makes a head of 1,048,612 bytes.
std::string oneField(std::string_view name, std::size_t valueSize) {
  return "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(name) + ": " + std::string(valueSize, 'v') +
         "\r\n\r\n";
}

// The caller's lines bring their own CRLF, and the last one added here is the empty line that ends
// the head. That lets a row pass a folded field, such as "Host: h\r\n x\r\n", unchanged.
std::string withHost(std::string_view version, std::string_view hostLines) {
  return "GET / " + std::string(version) + "\r\n" + std::string(hostLines) + "\r\n";
}

std::vector<Case> cases() {
  // Goes into the HTTP/1.1 rows whose fault lies elsewhere. Without it they would get 400 for the
  // lacking Host, and a row expecting 400 would pass for the wrong reason.
  const std::string host = "Host: h\r\n";
  // A new row must keep two rules. A status of 400 or more goes with closes = true, since
  // expectCommonFields then demands "Connection: close". A request that is cut short needs closes
  // = true as well, because otherwise kNext would complete it: the truncated body announces 9
  // bytes and sends 3, so the first 6 bytes of kNext would be taken as the rest.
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
      {"trailer with bare LF",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
           "3\r\nabc\r\n0\r\nX-T: 1\n\r\n",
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
      // Any field within the head limit is held; a head one byte over it is refused, however
      // its bytes are laid out.
      {"field of 65,533 bytes", oneField("X-Big", 65533), 200, false},
      {"field of 65,534 bytes", oneField("X-Big", 65534), 200, false},
      {"cookie of 100 KB", oneField("Cookie", 100000), 200, false},
      {"field of 1 MiB", oneField("X-Big", kMiB), 200, false},
      {"field name of 100 KB",
       "GET / HTTP/1.1\r\n" + host + std::string(100000, 'n') + ": v\r\n\r\n", 200, false},
      {"head at the limit in small fields", headOfSize(kLimits.http.headBytes), 200, false},
      {"head at the limit in one field", headOfSize(kLimits.http.headBytes, kLimits.http.headBytes),
       200, false},
      {"head at the limit in the target", longTarget(kLimits.http.headBytes), 200, false},
      {"head over the limit in small fields", headOfSize(kLimits.http.headBytes + 1), 431, true},
      {"head over the limit in one field",
       headOfSize(kLimits.http.headBytes + 1, kLimits.http.headBytes + 1), 431, true},
      {"head over the limit in the target", longTarget(kLimits.http.headBytes + 1), 431, true},
      // Twice the limit, which the lingering close still reads to its end: more would leave
      // bytes unread, and the reset of that close can reach the client before it has sent all.
      {"head far over the limit", headOfSize(2 * kMiB, 64 * 1024), 431, true},
      {"request line over the limit",
       "GET /" + std::string(kLimits.http.headBytes, 'a') + " HTTP/1.1\r\n", 431, true},
      // Host must be uri-host [ ":" port ], on HTTP/1.0 too.
      {"Host empty", withHost("HTTP/1.1", "Host:\r\n"), 200, false},
      {"Host name and port", withHost("HTTP/1.1", "Host: mapper.lan:8080\r\n"), 200, false},
      {"Host empty port", withHost("HTTP/1.1", "Host: h:\r\n"), 200, false},
      {"Host IPv4", withHost("HTTP/1.1", "Host: 10.0.0.1:80\r\n"), 200, false},
      {"Host IPv6", withHost("HTTP/1.1", "Host: [fd12::1]:8080\r\n"), 200, false},
      {"Host IPvFuture", withHost("HTTP/1.1", "Host: [v1.x]\r\n"), 200, false},
      {"Host escaped and sub-delims", withHost("HTTP/1.1", "Host: a%20b!$&'()*+,;=\r\n"), 200,
       false},
      {"Host with space", withHost("HTTP/1.1", "Host: a b\r\n"), 400, true},
      {"Host with slash", withHost("HTTP/1.1", "Host: a/b\r\n"), 400, true},
      {"Host folded", withHost("HTTP/1.1", "Host: h\r\n x\r\n"), 400, true},
      {"Host folded onto nothing", withHost("HTTP/1.1", "Host: h\r\n \r\n"), 400, true},
      {"Host folded onto an empty value", withHost("HTTP/1.1", "Host:\r\n x\r\n"), 400, true},
      {"Host folded in lower case", withHost("HTTP/1.1", "hOST: h\r\n\tx\r\n"), 400, true},
      // The fields that frame, route or authorise a request are never unfolded; others are.
      {"Content-Length folded",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length:\r\n 3\r\n\r\nabc", 400, true},
      {"Transfer-Encoding folded",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400,
       true},
      {"Expect folded",
       "POST /echo HTTP/1.1\r\n" + host + "Expect: 100-\r\n continue\r\nContent-Length: 0\r\n\r\n",
       400, true},
      {"Authorization folded", "GET / HTTP/1.1\r\n" + host + "Authorization: Bearer\r\n t\r\n\r\n",
       400, true},
      {"fold before the first field", "GET / HTTP/1.1\r\n x\r\n" + host + "\r\n", 400, true},
      {"other field folded", "GET / HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\tc\r\n\r\n", 200,
       false},
      {"two Authorizations",
       "GET / HTTP/1.1\r\n" + host + "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n\r\n",
       400, true},
      {"Host with user", withHost("HTTP/1.1", "Host: u@h\r\n"), 400, true},
      {"Host port not digits", withHost("HTTP/1.1", "Host: h:8a\r\n"), 400, true},
      {"Host two colons", withHost("HTTP/1.1", "Host: h:1:2\r\n"), 400, true},
      {"Host bad escape", withHost("HTTP/1.1", "Host: h%zz\r\n"), 400, true},
      {"Host unclosed bracket", withHost("HTTP/1.1", "Host: [::1\r\n"), 400, true},
      {"Host not IPv6 in brackets", withHost("HTTP/1.1", "Host: [zz]\r\n"), 400, true},
      {"Host non-ASCII", withHost("HTTP/1.1", "Host: \xc3\xa4\r\n"), 400, true},
      {"Host with space on 1.0", withHost("HTTP/1.0", "Host: a b\r\n"), 400, true},
      {"Host with slash on 1.0", withHost("HTTP/1.0", "Host: a/b\r\n"), 400, true},
      {"truncated head", "GET / HTTP/1.1\r\nHost", 400, true},
      {"truncated body", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 9\r\n\r\nabc", 400,
       true},
  };
}

// The rules every response follows, whatever its status.
void expectCommonFields(const testing::Reply& response) {
  // Counting, rather than looking the field up, also catches a Date that is sent twice.
  EXPECT_EQ(response.count("Date"), 1u);
  EXPECT_EQ(response.count("Server"), 0u);
  // Successful responses that close are not checked for their Connection field here; the tests see
  // the end of the connection itself.
  if (response.status >= 400) {
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.header("Connection"), "close");
    // Holds for the whole table because no row uses HEAD, whose response could not carry a body.
    EXPECT_FALSE(response.body.empty());
  }
}

TEST(HttpProtocol, OverSocket) {
  const auto router = testRouter();
  TestServer server(router);
  // The vector returned by cases() lives until the loop ends, so the reference to each row stays
  // valid.
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    // An ASSERT leaves the whole test, so the rows after a failed one are not run, while a failed
    // EXPECT lets them go on. SCOPED_TRACE names the row in either case.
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
      // The write side was left open for this. In the "chunked" row, for example, chunk bytes left
      // unread would stand in front of this request line and spoil its 200.
      ASSERT_TRUE(client.send(kNext));
      const auto next = client.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    }
  }
}

// The table's client ends its side first; a line the parser would wait on for ever must be
// refused while the client still holds the connection open.
TEST(HttpProtocol, ABareLfInTheTrailerIsRefusedWithoutWaiting) {
  const auto router = testRouter();
  TestServer server(router);
  // The first trailer ends a field line with a lone LF, the second puts a lone LF where the empty
  // line closing the trailer belongs. The element type is std::string so that the literal below
  // can be joined to it with +.
  for (const std::string trailer : {"X-T: 1\n", "\n"}) {
    RawClient client(server.port());
    // Everything up to the last chunk is well formed, so only the trailer can cause the 400. There
    // is no shutdownWrite() after this: an end of input would let a parser that still waits for
    // CRLF give up and answer, and the test would prove nothing.
    ASSERT_TRUE(
        client.send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n" +
                    trailer));
    const auto response = client.read();
    // The message tells a server that kept waiting from one that closed without an answer.
    ASSERT_TRUE(response) << "timed out: " << client.timedOut();
    EXPECT_EQ(response->status, 400);
  }
}

TEST(HttpProtocol, InTinyPieces) {
  const auto router = testRouter();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Single bytes put a break at every possible place, but would take over a million steps for
    // the largest heads. In pieces of 997 bytes the 1 MiB field with kNext behind it, 1,048,643
    // bytes, takes 1,052, and the breaks still fall at shifting places within the lines.
    const std::size_t piece = c.request.size() > 64 * 1024 ? 997 : 1;
    // Both requests are in one input here, so the second can arrive in the same piece as the end
    // of the first. The connection must keep those bytes for the next request instead of dropping
    // them.
    auto output = serveInMemory(router, c.closes ? c.request : c.request + kNext, piece);
    testing::ReplyReader reader(
        [output = std::move(output), given = false](std::string& into) mutable {
          // The reader asks for more bytes until it gets false. The first call finds the flag
          // unset, sets it and hands over the whole output; the second reports the end. Without
          // the flag the same output would be added again and the end never reached.
          if (std::exchange(given, true)) return false;
          into += output;
          return true;
        });
    const auto response = reader.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    expectCommonFields(*response);
    // After the first response nothing may be left if the row closes, and something must be left
    // if it does not, namely the answer to kNext. Its status is not looked at here; OverSocket
    // checks that.
    EXPECT_EQ(reader.atEnd(), c.closes);
  }
}

}  // namespace
}  // namespace mapper::test
