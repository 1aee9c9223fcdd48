#include "testing/reply.hpp"

#include "text/ascii.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <limits>

namespace mapper::testing {

namespace http = boost::beast::http;

std::string_view Reply::statusLine() const {
  return std::string_view(head).substr(0, head.find("\r\n"));
}

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [field, value] : headers)
    if (text::equalsIgnoringCase(field, name)) return value;
  return std::nullopt;
}

std::size_t Reply::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& field : headers)
    if (text::equalsIgnoringCase(field.first, name)) ++n;
  return n;
}

std::optional<Reply> ReplyReader::read(bool head) {
  Reply reply;
  http::response_parser<http::string_body> parser;
  // The limits are the server's to keep; the reader takes whatever it sent.
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  parser.body_limit(boost::none);
  parser.skip(head);
  auto countChunk = [&reply](std::uint64_t size, boost::beast::string_view,
                             boost::beast::error_code&) { reply.chunks += size > 0 ? 1 : 0; };
  parser.on_chunk_header(countChunk);

  boost::beast::error_code ec;
  while (!parser.is_done()) {
    std::size_t used = 0;
    if (!buffer_.empty()) {
      const bool hadHeader = parser.is_header_done();
      used = parser.put(boost::asio::buffer(buffer_), ec);
      // Unless told to be eager, the parser stops after the header, so until then every byte
      // it takes is the head's; it may take the status line before the fields are all there.
      if (!hadHeader) reply.head.append(buffer_, 0, used);
      buffer_.erase(0, used);
      if (ec == http::error::need_more)
        ec = {};
      else if (ec)
        return std::nullopt;
    }
    if (used > 0 || parser.is_done()) continue;
    if (!more_(buffer_)) {
      if (!parser.got_some()) return std::nullopt;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) {
        // The parser holds back the CRLF after a chunk until the next chunk's size follows;
        // the stream has ended, so what is left of the response goes with it.
        buffer_.clear();
        return std::nullopt;
      }
    }
  }

  const auto& message = parser.get();
  reply.version = message.version();
  reply.status = message.result_int();
  for (const auto& field : message)
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.chunked = parser.chunked();
  reply.body = std::move(parser.release().body());
  return reply;
}

std::optional<Reply> parseReply(std::string_view bytes, bool head) {
  ReplyReader reader([bytes, given = false](std::string& into) mutable {
    if (std::exchange(given, true)) return false;
    into.append(bytes);
    return true;
  });
  return reader.read(head);
}

}  // namespace mapper::testing
