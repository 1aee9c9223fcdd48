#include "server/request_reader.hpp"

#include "limits/limits.hpp"
#include "server/forwarded.hpp"
#include "server/path.hpp"
#include "server/protocol.hpp"
#include "server/target.hpp"
#include "text/ascii.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace mapper::server {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

constexpr std::size_t kReadSize = 4096;
// A buffer that outgrows this takes at once the most a head can need. Doubling step by step
// would leave each large head's outgrown blocks behind on the heap, where many heads growing
// together keep them as memory of the process beyond the bound on held bytes; a block of the
// full size is mapped on its own, costs only the pages the bytes reach and goes back whole.
constexpr std::size_t kGrowInOneStep = 16 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What a store holds beyond what a connection may keep of it between requests.
constexpr std::size_t beyondKept(std::size_t bytes) {
  return bytes > kLimits.http.keptRequestBuffer ? bytes - kLimits.http.keptRequestBuffer : 0;
}

bool bareLineFeedFrom(const boost::beast::flat_buffer& buffer, std::size_t from) {
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  for (auto lf = bytes.find('\n', from); lf != std::string_view::npos;
       lf = bytes.find('\n', lf + 1))
    if (lf == 0 || bytes[lf - 1] != '\r') return true;
  return false;
}

void shrinkOutgrown(boost::beast::flat_buffer& buffer, std::size_t keep) {
  if (buffer.capacity() > keep && buffer.size() <= keep) buffer.shrink_to_fit();
}

}  // namespace

RequestReader::RequestReader(Transport& transport, http::RequestMemory& memory,
                             std::atomic<std::size_t>* client, Peers* clients)
    : transport_(transport), peer_(client), clients_(clients), share_(memory, client) {}

asio::awaitable<std::expected<Incoming, Refusal>> RequestReader::read(const http::Router& router) {
  endRequest();
  const auto scanned = co_await readHead();
  if (!scanned) co_return std::unexpected(scanned.error());
  auto parsed = parseHead(*scanned);
  // The request line is known once parsed, even when a field after it is refused.
  const bool head = parser_->method() == "HEAD";
  if (!parsed) co_return std::unexpected(Refusal{parsed.error(), head});
  Incoming& incoming = *parsed;

  http::BodyPlan plan;
  if (incoming.dispatch == Dispatch::route) {
    incoming.route = &router.find(incoming.request.path);
    try {
      plan = http::planBody(incoming.route->body, incoming.request);
    } catch (...) {
      co_return std::unexpected(Refusal{500, head});
    }
  }
  Body body{.status = plan.status};
  // Most requests have no body, and then there is nothing to wait for.
  if (!parser_->is_done()) {
    const auto taken = co_await takeBody(plan);
    if (!taken) co_return std::unexpected(Refusal{taken.error().status, head});
    body = *taken;
  }
  incoming.request.bodyStatus = body.status;
  incoming.request.body = body.bytes;
  incoming.reuse = {.requestAllows = parser_->keep_alive(), .bodyEnds = body.ends};
  // The head and body stay counted, in the bound and in the client's share, until the
  // response is done: a slow reader holds them that long. The part of the bound kept for small
  // requests leaves registrations and forms served however many such readers there are.
  co_return std::move(incoming);
}

asio::awaitable<bool> RequestReader::skipUnreadBody() {
  if (!unreadBody_) co_return true;
  unreadBody_ = false;
  co_return co_await readBody(nullptr, kLimits.http.drainBytes) == BodyReadEnd::complete;
}

// Reading on until the peer closes keeps unread request bytes from turning the close into a
// reset, which could destroy the last response before the client has read it. The bytes are
// dropped as they arrive, so they hold nothing against the server's bound.
asio::awaitable<void> RequestReader::linger() {
  transport_.shutdownSend();
  // The memory goes with its share of the bound: a refused request's bytes, its head's copies
  // included, must not stay held once they no longer count.
  buffer_.clear();
  parser_.reset();
  giveBack(0);
  share_.resize(0);
  for (std::size_t discarded = 0; !peerClosed_ && discarded < kLimits.http.lingerBytes;) {
    const std::size_t n =
        co_await transport_.readSome(buffer_.prepare(kReadSize), Awaiting::linger);
    if (n == 0) break;
    discarded += n;
  }
}

// Reads more bytes into the buffer and counts them against the server's bound.
asio::awaitable<RequestReader::Read> RequestReader::readMore(Awaiting what) {
  if (buffer_.size() >= kGrowInOneStep && buffer_.capacity() - buffer_.size() < kReadSize)
    buffer_.reserve(kLimits.http.headBytes + kReadSize);
  const std::size_t room = std::max(kReadSize, buffer_.capacity() - buffer_.size());
  // Between requests only the server is left to say whether the connection goes on; a request
  // that has begun to arrive was sent in time and is answered.
  std::size_t n = 0;
  if (what != Awaiting::nextRequest || http::keepsConnection({.serving = !transport_.draining()}))
    n = co_await transport_.readSome(buffer_.prepare(room), what);
  if (n == 0) {
    peerClosed_ = true;
    co_return Read::closed;
  }
  buffer_.commit(n);
  co_return count() ? Read::more : Read::overBound;
}

bool RequestReader::count() {
  return share_.resize(buffer_.size() + body_.size() + headBytes_);
}

// Waits until the buffer starts with a whole request head, and returns its scan.
asio::awaitable<std::expected<HeadScanner, Refusal>> RequestReader::readHead() {
  HeadScanner scanner;
  bool started = false;
  for (;;) {
    if (!started) {
      // Empty lines before a request line are tolerated, as older clients send them.
      while (buffer_.size() >= 2 && std::memcmp(buffer_.data().data(), "\r\n", 2) == 0)
        buffer_.consume(2);
      started = buffer_.size() >= 2 ||
                (buffer_.size() == 1 && *static_cast<const char*>(buffer_.data().data()) != '\r');
      if (started) transport_.beginHead();
    }
    const auto bytes = buffer_.data();
    if (started) {
      switch (scanner.scan({static_cast<char*>(bytes.data()), bytes.size()})) {
        case HeadScanner::State::complete:
          co_return scanner;
        case HeadScanner::State::refused:
          co_return std::unexpected(Refusal{scanner.status()});
        case HeadScanner::State::incomplete:
          break;
      }
    }
    const Read read = co_await readMore(started ? Awaiting::head : Awaiting::nextRequest);
    if (read == Read::overBound) co_return std::unexpected(Refusal{503});
    // A peer that closes between requests is simply done; one that stops inside a head is not.
    if (read == Read::closed) co_return std::unexpected(Refusal{buffer_.size() > 0 ? 400u : 0u});
  }
}

// Where the request goes by its target, its path decoded into path_; 400 for a target that
// holds no path.
std::expected<Dispatch, unsigned> RequestReader::dispatchOf(http::Request& request) {
  if (request.target == "*")
    return request.method == "OPTIONS" ? Dispatch::options : Dispatch::badAsterisk;
  const auto parts = splitTarget(request.target);
  if (!parts || !text::percentDecode(parts->path, path_)) return std::unexpected(400u);
  request.path = path_;
  request.query = parts->query;
  return isCleanPath(path_) ? Dispatch::route : Dispatch::redirect;
}

// Parses the head at the start of the buffer; the request, or the status refusing it.
std::expected<Incoming, unsigned> RequestReader::parseHead(const HeadScanner& head) {
  const std::size_t headSize = head.headSize();
  line_.clear();
  fields_.reset(headSize, head.fieldLines());
  parser_.emplace(line_, fields_);
  // The head's bytes stand for their copies in line_ and fields_. The index of the fields comes
  // on top: for a real request no more than a connection keeps between requests anyway, but
  // for a head of the shortest fields it is several times the head itself. Counted before the
  // parse writes it, a refused index never takes up memory.
  const std::size_t index = beyondKept(fields_.indexBytes());
  if (!share_.resize(buffer_.size() + index)) return std::unexpected(503u);
  // The scanner has held the head to its limit; the parser must not set a lower one.
  parser_->header_limit(static_cast<std::uint32_t>(kLimits.http.headBytes + 1));
  parser_->body_limit(boost::none);  // each route sets its own once the head is known
  boost::beast::error_code ec;
  const std::size_t parsed = parser_->put(asio::buffer(buffer_.data().data(), headSize), ec);
  buffer_.consume(parsed);
  // Parsed, the head lives on in line_ and fields_ until the request is done; the buffer it
  // was read into is not kept grown for it.
  headBytes_ = parsed + index;
  shrinkOutgrown(buffer_, kLimits.http.keptRequestBuffer);
  if (ec) return std::unexpected(400u);

  Incoming incoming;
  http::Request& request = incoming.request;
  request.method = parser_->method();
  request.target = parser_->target();
  request.version = parser_->version();
  request.fields = &fields_;
  request.peer = transport_.peer();

  const FieldVerdict verdict = checkFields(fields_, request.version);
  if (verdict.status != 0) return std::unexpected(verdict.status);
  expectsContinue_ = verdict.expectsContinue;

  const auto dispatch = dispatchOf(request);
  if (!dispatch) return std::unexpected(dispatch.error());
  incoming.dispatch = *dispatch;
  // So does the decoded copy of a long path.
  headBytes_ += beyondKept(path_.capacity());
  if (clients_ != nullptr && !takeForwardedClient(request)) return std::unexpected(503u);
  if (!count()) return std::unexpected(503u);
  return incoming;
}

// Until its head is parsed a request of the proxy's counts against the proxy; from here on, the
// body and the time a slow reader takes its answer count against the client it comes from.
bool RequestReader::takeForwardedClient(http::Request& request) {
  request.viaTrustedProxy = true;
  const auto client = forwardedClient(fields_);
  if (!client) return true;
  client_.emplace(clients_->client(net::clientKey(*client)));
  clientAddress_ = client->to_string();
  request.peer = clientAddress_;
  return share_.rebind(&client_->bytes().requests);
}

// Reads the body that follows the head as planned, or leaves it to be skipped; a refusal when
// the request cannot be answered.
asio::awaitable<std::expected<RequestReader::Body, Refusal>> RequestReader::takeBody(
    const http::BodyPlan& plan) {
  const auto length = parser_->content_length();
  if (plan.status != http::BodyStatus::read) {
    // A client waiting for "100 Continue" may never send the body; one announcing more than
    // we skip is not worth waiting for. Either way the connection ends with this response.
    unreadBody_ = !expectsContinue_ && (!length || *length <= kLimits.http.drainBytes);
    co_return Body{.status = plan.status, .ends = unreadBody_};
  }
  const Body tooLarge{.status = http::BodyStatus::tooLarge, .ends = false};
  if (length && *length > plan.limit) co_return tooLarge;
  if (expectsContinue_ &&
      !co_await transport_.send(std::array{asio::const_buffer(kContinue.data(), kContinue.size())}))
    co_return std::unexpected(Refusal{});
  switch (co_await readBody(&body_, plan.limit)) {
    case BodyReadEnd::complete:
      co_return Body{.status = http::BodyStatus::read, .bytes = body_};
    case BodyReadEnd::tooLarge:
      body_.clear();
      co_return tooLarge;
    case BodyReadEnd::malformed:
    case BodyReadEnd::truncated:
      co_return std::unexpected(Refusal{400});
    case BodyReadEnd::overBound:
      co_return std::unexpected(Refusal{503});
  }
  co_return std::unexpected(Refusal{400});
}

asio::awaitable<RequestReader::BodyReadEnd> RequestReader::readBody(std::string* out,
                                                                    std::size_t limit) {
  if (out != nullptr) out->clear();
  parser_->bodyInto(out);
  parser_->body_limit(limit);
  parser_->eager(true);
  std::size_t checked = 0;  // leading bytes of the buffer known to hold no bare LF
  for (;;) {
    if (buffer_.size() > 0) {
      boost::beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (used > 0) checked = 0;
      if (ec == bhttp::error::body_limit) co_return BodyReadEnd::tooLarge;
      if (ec && ec != bhttp::error::need_more) co_return BodyReadEnd::malformed;
    }
    if (parser_->is_done()) co_return BodyReadEnd::complete;
    // What the parser leaves of a body is the start of a chunk-size or trailer line, which it
    // waits to see end in CRLF: one ended by a bare LF would hold the connection until it stalls.
    if (bareLineFeedFrom(buffer_, checked)) co_return BodyReadEnd::malformed;
    checked = buffer_.size();
    // A chunk-size line or trailer that never ends must not grow the buffer without bound.
    if (buffer_.size() > kLimits.http.headBytes) co_return BodyReadEnd::malformed;
    switch (co_await readMore(Awaiting::request)) {
      case Read::more:
        break;
      case Read::closed:
        co_return BodyReadEnd::truncated;
      case Read::overBound:
        co_return BodyReadEnd::overBound;
    }
  }
}

// What is left in the buffer is the start of the next request, if the client sent one already.
void RequestReader::endRequest() {
  // The next request is the proxy's again until its head names a client.
  if (client_) {
    share_.resize(0);
    share_.rebind(peer_);
    client_.reset();
  }
  headBytes_ = 0;
  body_.clear();
  unreadBody_ = false;
  expectsContinue_ = false;
  share_.resize(buffer_.size());
  giveBack(kLimits.http.keptRequestBuffer);
}

void RequestReader::giveBack(std::size_t keep) {
  shrinkOutgrown(buffer_, keep);
  if (body_.capacity() > keep) std::string().swap(body_);
  if (path_.capacity() > keep) std::string().swap(path_);
  if (line_.capacity() > keep) std::string().swap(line_);
  if (fields_.capacity() > keep) fields_.release();
}

}  // namespace mapper::server
