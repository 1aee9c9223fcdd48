// The reply reader the tests take responses on trust from: the same reply whether the bytes
// come at once or in pieces, as a socket may hand them over.

#include "testing/reply.hpp"

#include <gtest/gtest.h>

namespace mapper::testing {
namespace {

// Reads the first reply in `bytes`, handed over `piece` bytes at a time.
std::optional<Reply> readInPieces(std::string_view bytes, std::size_t piece, bool head) {
  ReplyReader reader([bytes, piece](std::string& into) mutable {
    if (bytes.empty()) return false;
    const auto n = std::min(piece, bytes.size());
    into.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    return true;
  });
  return reader.read(head);
}

TEST(TestingReply, PiecesReadAsTheWholeDoes) {
  const struct {
    const char* name;
    std::string bytes;
    bool head;
    unsigned status;
    std::string headText;
    std::string body;
  } cases[] = {
      {"with length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: a\r\n\r\nok", false, 200,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: a\r\n\r\n", "ok"},
      {"chunked",
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nno\r\n0\r\n\r\n", false,
       404, "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n", "no"},
      {"answer to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true, 200,
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    // 20 bytes: the status line and the start of the fields come first.
    for (const std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{20}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const auto reply = readInPieces(c.bytes, piece, c.head);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->head, c.headText);
      EXPECT_EQ(reply->statusLine(), c.headText.substr(0, c.headText.find("\r\n")));
      EXPECT_EQ(reply->body, c.body);
      EXPECT_EQ(reply->header("x-a"), c.bytes.find("X-A") != std::string::npos
                                          ? std::optional<std::string>("a")
                                          : std::nullopt);
    }
  }
}

}  // namespace
}  // namespace mapper::testing
