#include "http/connection.hpp"

#include "http/path.hpp"
#include "http/plain_error.hpp"
#include "http/protocol.hpp"
#include "http/redirect.hpp"
#include "http/target.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace mapper::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::size_t kReadSize = 4096;
// An unread body up to this size is skipped so the connection can carry the next request.
constexpr std::size_t kDrainLimit = 1024 * 1024;
// Bytes still arriving after the last response are discarded up to this amount before closing.
constexpr std::size_t kLingerLimit = 1024 * 1024;
// Buffers grown beyond this by one request are given back before the next.
constexpr std::size_t kKeepCapacity = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A request body that lands in a connection-owned string, or nowhere while it is skipped.
struct BodyTarget {
  struct value_type {
    std::string* out = nullptr;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      // The parser has already held the declared length against the route's limit.
      if (body_.out != nullptr && length) body_.out->reserve(*length);
      ec = {};
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (const auto& b : beast::buffers_range_ref(buffers)) {
        if (body_.out != nullptr) body_.out->append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::request_parser<BodyTarget>;

enum class BodyResult { complete, tooLarge, malformed, truncated, overBound };

enum class Read { more, closed, overBound };

// Requests that the server answers itself, before any route.
enum class Answer { route, options, badAsterisk, redirect };

std::string_view text(beast::string_view s) {
  return {s.data(), s.size()};
}

std::string_view reasonPhrase(unsigned status) {
  return text(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
}

class Connection {
 public:
  Connection(Transport& transport, const Router& router, RequestMemory& memory)
      : transport_(transport), router_(router), response_(transport, {}), share_(memory) {}

  asio::awaitable<void> run() {
    // GCC 12 miscompiles a co_await in a loop condition, hence the explicit break.
    for (;;) {
      const bool more = co_await serveRequest();
      endRequest();
      if (!more) break;
      giveBackCapacity();
    }
    co_await close();
  }

 private:
  // Reads more bytes into the buffer and counts them against the server's bound.
  asio::awaitable<Read> readMore(Awaiting what) {
    const std::size_t room = std::max(kReadSize, buffer_.capacity() - buffer_.size());
    const std::size_t n = co_await transport_.readSome(buffer_.prepare(room), what);
    if (n == 0) {
      peerClosed_ = true;
      co_return Read::closed;
    }
    buffer_.commit(n);
    co_return share_.resize(headBytes_ + buffer_.size() + body_.size()) ? Read::more
                                                                        : Read::overBound;
  }

  // Waits until the buffer starts with a whole request head. False when there is none:
  // `status` then holds the answer to refuse it with, or 0 when the peer simply closed.
  asio::awaitable<bool> readHead(unsigned& status, std::size_t& headSize) {
    HeadScanner scanner;
    bool started = false;
    for (;;) {
      if (!started) {
        // Empty lines before a request line are tolerated, as older clients send them.
        while (buffer_.size() >= 2 && std::memcmp(buffer_.data().data(), "\r\n", 2) == 0)
          buffer_.consume(2);
        started = buffer_.size() >= 2 ||
                  (buffer_.size() == 1 && *static_cast<const char*>(buffer_.data().data()) != '\r');
      }
      const auto bytes = buffer_.data();
      if (started) {
        switch (scanner.scan({static_cast<char*>(bytes.data()), bytes.size()})) {
          case HeadScanner::State::complete:
            headSize = scanner.headSize();
            co_return true;
          case HeadScanner::State::refused:
            status = scanner.status();
            co_return false;
          case HeadScanner::State::incomplete:
            break;
        }
      }
      const Read read = co_await readMore(started ? Awaiting::request : Awaiting::nextRequest);
      if (read != Read::more) {
        status = read == Read::overBound ? 503 : buffer_.size() > 0 ? 400 : 0;
        co_return false;
      }
    }
  }

  asio::awaitable<BodyResult> readBody(std::string* out, std::size_t limit) {
    if (out != nullptr) out->clear();
    parser_->get().body().out = out;
    parser_->body_limit(limit);
    parser_->eager(true);
    for (;;) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (ec == bhttp::error::body_limit) co_return BodyResult::tooLarge;
        if (ec && ec != bhttp::error::need_more) co_return BodyResult::malformed;
      }
      if (parser_->is_done()) co_return BodyResult::complete;
      // A chunk-size line or trailer that never ends must not grow the buffer without bound.
      if (buffer_.size() > kHeadLimit) co_return BodyResult::malformed;
      switch (co_await readMore(Awaiting::request)) {
        case Read::more:
          break;
        case Read::closed:
          co_return BodyResult::truncated;
        case Read::overBound:
          co_return BodyResult::overBound;
      }
    }
  }

  // The answer to a request that breaks the protocol; the connection closes after it.
  asio::awaitable<void> refuse(unsigned status, bool head) {
    response_.reset({.version = 11, .head = head, .keepAlive = false});
    plainError(response_, status, reasonPhrase(status));
    co_await response_.finish();
  }

  // Parses the head in the buffer into request_; a refusing status, or 0.
  unsigned parseHead(std::size_t headSize, Answer& answer, bool& expectsContinue) {
    request_ = Request{};
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kHeadLimit));
    parser_->body_limit(boost::none);  // each route sets its own once the head is known
    beast::error_code ec;
    try {
      const std::size_t parsed = parser_->put(asio::buffer(buffer_.data().data(), headSize), ec);
      buffer_.consume(parsed);
      // Parsed, the head lives on in the parser's fields until the request is done.
      headBytes_ = parsed;
    } catch (const std::length_error&) {
      return 431;  // the parser stores no field name or value beyond 64 KiB
    }
    if (ec) return 400;

    const auto& message = parser_->get();
    request_.method = text(message.method_string());
    request_.target = text(message.target());
    request_.version = message.version();
    request_.fields = &message;

    const FieldVerdict verdict = checkFields(message, request_.version);
    if (verdict.status != 0) return verdict.status;
    expectsContinue = verdict.expectsContinue;

    if (request_.target == "*") {
      answer = request_.method == "OPTIONS" ? Answer::options : Answer::badAsterisk;
      return 0;
    }
    const auto parts = splitTarget(request_.target);
    if (!parts || !decodePath(parts->path, path_)) return 400;
    request_.path = path_;
    request_.query = parts->query;
    request_.hasQuery = parts->hasQuery;
    answer = isCleanPath(path_) ? Answer::route : Answer::redirect;
    return 0;
  }

  // The route's body limit; nothing when asking it failed.
  std::optional<std::size_t> bodyLimit(const Route* route) {
    if (route == nullptr || !route->bodyLimit) return 0;
    try {
      return route->bodyLimit(request_);
    } catch (...) {
      return std::nullopt;
    }
  }

  // Serves one request; false when the connection must close afterwards.
  asio::awaitable<bool> serveRequest() {
    unsigned status = 0;
    std::size_t headSize = 0;
    if (!co_await readHead(status, headSize)) {
      if (status != 0) co_await refuse(status, false);
      co_return false;
    }
    Answer answer = Answer::route;
    bool expectsContinue = false;
    status = parseHead(headSize, answer, expectsContinue);
    const bool head = parser_->is_header_done() && request_.method == "HEAD";
    if (status != 0) {
      co_await refuse(status, head);
      co_return false;
    }

    const Route* route = answer == Answer::route ? &router_.find(request_.path) : nullptr;
    bool keepAlive = parser_->keep_alive() && answer != Answer::badAsterisk;
    bool drainAfter = false;
    const auto limit = bodyLimit(route);
    if (!limit) {
      co_await answerFailure(head);
      co_return false;
    }
    if (!parser_->is_done()) {
      const auto length = parser_->content_length();
      if (*limit == 0) {
        // A client waiting for "100 Continue" may never send the body; one announcing more than
        // we skip is not worth waiting for. Either way the connection ends with this response.
        drainAfter = !expectsContinue && (!length || *length <= kDrainLimit);
        keepAlive = keepAlive && drainAfter;
      } else if (length && *length > *limit) {
        request_.bodyTooLarge = true;
        keepAlive = false;
      } else {
        if (expectsContinue && !co_await transport_.send(std::array{
                                   asio::const_buffer(kContinue.data(), kContinue.size())}))
          co_return false;
        switch (co_await readBody(&body_, *limit)) {
          case BodyResult::complete:
            request_.body = body_;
            break;
          case BodyResult::tooLarge:
            request_.bodyTooLarge = true;
            body_.clear();
            keepAlive = false;
            break;
          case BodyResult::malformed:
          case BodyResult::truncated:
            co_await refuse(400, head);
            co_return false;
          case BodyResult::overBound:
            co_await refuse(503, head);
            co_return false;
        }
      }
    }

    response_.reset({.version = request_.version, .head = head, .keepAlive = keepAlive});
    bool failed = false;
    switch (answer) {
      case Answer::options:
        break;
      case Answer::badAsterisk:
        response_.setStatus(400);
        break;
      case Answer::redirect:
        writeCleanPathRedirect(response_, request_.method, request_.path, request_.query);
        break;
      case Answer::route:
        try {
          co_await route->handler(request_, response_);
        } catch (...) {
          failed = true;
        }
        break;
    }
    if (failed) {
      // Once the status line is out, only closing tells the client the response is broken.
      if (response_.committed()) co_return false;
      co_await answerFailure(head);
      co_return false;
    }
    co_await response_.finish();
    if (response_.failed() || !response_.keepAlive()) co_return false;
    if (drainAfter && co_await readBody(nullptr, kDrainLimit) != BodyResult::complete)
      co_return false;
    co_return true;
  }

  asio::awaitable<void> answerFailure(bool head) {
    response_.reset({.version = request_.version, .head = head, .keepAlive = false});
    plainError(response_, 500, reasonPhrase(500));
    co_await response_.finish();
  }

  // What is left is the start of the next request, if the client sent one already.
  void endRequest() {
    headBytes_ = 0;
    body_.clear();
    share_.resize(buffer_.size());
  }

  void giveBackCapacity() {
    if (buffer_.capacity() > kKeepCapacity && buffer_.size() <= kKeepCapacity)
      buffer_.shrink_to_fit();
    if (body_.capacity() > kKeepCapacity) std::string().swap(body_);
    if (path_.capacity() > kKeepCapacity) std::string().swap(path_);
  }

  // Reading on until the peer closes keeps unread request bytes from turning the close into a
  // reset, which could destroy the last response before the client has read it. The bytes are
  // dropped as they arrive, so they hold nothing against the server's bound.
  asio::awaitable<void> close() {
    transport_.shutdownSend();
    buffer_.clear();
    share_.resize(0);
    for (std::size_t discarded = 0; !peerClosed_ && discarded < kLingerLimit;) {
      const std::size_t n =
          co_await transport_.readSome(buffer_.prepare(kReadSize), Awaiting::linger);
      if (n == 0) break;
      discarded += n;
    }
  }

  Transport& transport_;
  const Router& router_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request request_;
  std::string path_;
  std::string body_;
  Response response_;
  RequestMemory::Share share_;
  std::size_t headBytes_ = 0;  // the parsed head of the request being served
  bool peerClosed_ = false;
};

}  // namespace

asio::awaitable<void> serveConnection(Transport& transport, const Router& router,
                                      RequestMemory& memory) {
  try {
    Connection connection(transport, router, memory);
    co_await connection.run();
  } catch (...) {
    // Only this connection ends; the transport's owner closes it.
  }
}

MemoryTransport::MemoryTransport(std::string input, std::size_t piece)
    : input_(std::move(input)), piece_(std::max<std::size_t>(piece, 1)) {}

asio::awaitable<std::size_t> MemoryTransport::readSome(asio::mutable_buffer into, Awaiting) {
  const std::size_t n = std::min({into.size(), piece_, input_.size() - offset_});
  if (n > 0) std::memcpy(into.data(), input_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

asio::awaitable<bool> MemoryTransport::send(std::span<const asio::const_buffer> buffers) {
  co_return co_await sent_.send(buffers);
}

}  // namespace mapper::http
