#pragma once
// Responses read back out of the bytes a server sent, by Beast's response parser, so that a
// test takes no framing on trust: the status, the fields in the order sent, and the body with
// any chunked coding removed. A response whose framing breaks reads as nothing.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mapper::testing {

struct Reply {
  unsigned version = 0;  // 10 or 11, as the status line says
  unsigned status = 0;
  std::string head;  // the status line and fields as sent, through the empty line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  std::size_t chunks = 0;  // of a chunked body, the empty last one not counted

  // The status line without its CRLF.
  std::string_view statusLine() const;
  // The first field of that name (compared case-insensitively), and how many there are.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// Reads responses one after another out of bytes that `more` appends to its argument; `more`
// returns false once no more will come.
class ReplyReader {
 public:
  explicit ReplyReader(std::function<bool(std::string&)> more) : more_(std::move(more)) {}

  // Nothing when the bytes end before a whole response or break its framing. `head` reads
  // the answer to a HEAD request, whose fields describe a body that does not follow.
  std::optional<Reply> read(bool head = false);
  // True when no byte follows: the stream has ended.
  bool atEnd() { return buffer_.empty() && !more_(buffer_); }

 private:
  std::function<bool(std::string&)> more_;
  std::string buffer_;
};

// The first response in `bytes`.
std::optional<Reply> parseReply(std::string_view bytes, bool head = false);

}  // namespace mapper::testing
