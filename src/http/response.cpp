#include "http/response.hpp"

#include "http/date.hpp"
#include "http/plain_error.hpp"
#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "yield/yield.hpp"

#include <boost/beast/http/status.hpp>

#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace mapper::http {

namespace {

// Statuses that never carry a body, so they get no Content-Length either.
bool bodiless(unsigned status) {
  return status < 200 || status == 204 || status == 304;
}

void appendNumber(std::string& out, std::size_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// Body buffers between responses. A connection waiting for its next request keeps no large
// buffer, yet handing each one back to the heap at once would let the heap trim it and fault
// it in again for the next page of the same size (a 160 KB range page then ran about an eighth
// slower). So each thread keeps a few for the next large page it writes, already mapped and
// warm; the rest go back to the heap.
class SpareBodies {
 public:
  // Gives a body that has no buffer of its own yet a spare one, if there is one.
  void lend(std::string& body) {
    if (body.capacity() >= kSmall || spares_.empty()) return;
    body.swap(spares_.back());
    spares_.pop_back();
  }

  // Takes the body's buffer once its response is out; a small one stays with the body.
  void takeBack(std::string& body) {
    body.clear();
    if (body.capacity() < kSmall) return;
    if (body.capacity() <= kLargest && spares_.size() < kKept) {
      spares_.emplace_back().swap(body);
    } else {
      std::string().swap(body);
    }
  }

 private:
  static constexpr std::size_t kSmall = 16 * 1024;  // what a form or small page needs
  // A page written whole or a flush's worth, with the room a writer reserves beyond it.
  static constexpr std::size_t kLargest = 2 * kLimits.http.flushThreshold;
  static constexpr std::size_t kKept = 4;  // more than a thread sends at once, nearly always
  std::vector<std::string> spares_;
};

thread_local SpareBodies spareBodies;

}  // namespace

std::string_view reasonPhrase(unsigned status) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return {reason.data(), reason.size()};
}

Response::Response(Sink& sink, Options options, RequestMemory* streams,
                   std::atomic<std::size_t>* client)
    : sink_(sink),
      version_(options.version),
      head_(options.head),
      reuse_(options.reuse),
      streams_(streams),
      client_(client) {}

void Response::reset(Options options) {
  version_ = options.version;
  head_ = options.head;
  reuse_ = options.reuse;
  status_ = 200;
  committed_ = chunked_ = closeDelimited_ = failed_ = finished_ = overStreamBound_ = false;
  shared_.reset();
  streamShare_.reset();
  releaseBuffers();
  spareBodies.lend(body_);
}

void Response::releaseBuffers() {
  headers_.clear();
  spareBodies.takeBack(body_);
  scratch_.clear();
  // A head written past the threshold (a redirect to a long path) is let go, so an idle
  // connection holds at most the threshold in it.
  if (scratch_.capacity() > kLimits.http.flushThreshold) scratch_.shrink_to_fit();
}

Reuse Response::reuse() const {
  Reuse reuse = reuse_;
  reuse.bodyDelimited = !closeDelimited_;
  reuse.peerPresent = !failed_;
  return reuse;
}

void Response::setHeader(std::string_view name, std::string_view value) {
  eraseHeader(name);
  headers_.emplace_back(name, value);
}

void Response::eraseHeader(std::string_view name) {
  std::erase_if(headers_,
                [&](const auto& field) { return text::equalsIgnoringCase(field.first, name); });
}

void Response::formatHead(bool streaming) {
  committed_ = true;
  // HTTP/1.0 has no chunked coding: a streamed body ends when the connection closes.
  closeDelimited_ = streaming && version_ < 11;
  chunked_ = streaming && version_ >= 11;

  scratch_.clear();
  scratch_.append("HTTP/1.1 ");
  appendNumber(scratch_, status_);
  scratch_.push_back(' ');
  scratch_.append(reasonPhrase(status_));
  scratch_.append("\r\nDate: ");
  scratch_.append(httpDate());
  scratch_.append("\r\n");
  for (const auto& [name, value] : headers_) {
    scratch_.append(name).append(": ").append(value).append("\r\n");
  }
  if (chunked_) {
    scratch_.append("Transfer-Encoding: chunked\r\n");
  } else if (!streaming && !bodiless(status_)) {
    scratch_.append("Content-Length: ");
    appendNumber(scratch_, shared_ ? shared_->size() : body_.size());
    scratch_.append("\r\n");
  }
  if (!keepAlive()) {
    scratch_.append("Connection: close\r\n");
  } else if (version_ < 11) {
    scratch_.append("Connection: keep-alive\r\n");
  }
  scratch_.append("\r\n");
}

boost::asio::awaitable<void> Response::sendPending(bool last) {
  // One gathered write per flush: head (if any), chunk framing and payload together.
  std::array<boost::asio::const_buffer, 4> parts;
  std::size_t n = 0;
  std::string framing;
  if (!scratch_.empty()) parts[n++] = boost::asio::buffer(scratch_);
  const std::string_view payload = shared_ ? std::string_view(*shared_) : body_;
  const bool sendBody = !head_ && !payload.empty() && !bodiless(status_);
  if (chunked_ && !head_) {
    if (sendBody) {
      text::writeHex(framing, payload.size());
      framing.append("\r\n");
      parts[n++] = boost::asio::buffer(framing);
      parts[n++] = boost::asio::buffer(payload);
    }
    static constexpr std::string_view kCrlf = "\r\n";
    static constexpr std::string_view kCrlfLast = "\r\n0\r\n\r\n";
    static constexpr std::string_view kLast = "0\r\n\r\n";
    if (sendBody) {
      parts[n++] = boost::asio::buffer(last ? kCrlfLast : kCrlf);
    } else if (last) {
      parts[n++] = boost::asio::buffer(kLast);
    }
  } else if (sendBody) {
    parts[n++] = boost::asio::buffer(payload);
  }
  if (n > 0 && !failed_) {
    limitSendQueue(scratch_.size() + (sendBody ? payload.size() : 0));
    if (!co_await sink_.send(std::span(parts.data(), n))) failed_ = true;
  }
  scratch_.clear();
  body_.clear();
}

bool Response::startStream() {
  if (streams_ == nullptr || head_) return true;
  // What the writer holds is the buffer as grown at the first flush, which later rows rarely
  // outgrow.
  streamShare_.emplace(*streams_, client_);
  if (!streamShare_->resize(body_.capacity())) {
    streamShare_.reset();
    return false;
  }
  return true;
}

// Without a limit the kernel grows a socket's queue to megabytes for a client that does not
// read, for a page kept ready as for a stream; a send that fits the default queue needs none.
void Response::limitSendQueue(std::size_t bytes) {
  if (queueLimited_ || bytes <= kLimits.http.sendQueue) return;
  queueLimited_ = true;
  sink_.limitSendQueue(kLimits.http.sendQueue);
}

boost::asio::awaitable<void> Response::flush() {
  if (finished_ || body_.size() < kLimits.http.flushThreshold) co_return;
  // Nothing is out yet, so the client can still be told to come back; the producer stops
  // here, as the response is finished.
  if (!committed_ && !startStream()) co_return co_await refuseStream();
  if (!committed_) formatHead(true);
  // Sends finish inline whenever the socket takes the bytes at once, and HEAD or a peer that
  // is gone sends nothing: each flush's worth of bytes must still let the accept loop and the
  // thread's other connections run.
  co_await sendPending(false);
  co_await yield::toOtherWork();
}

boost::asio::awaitable<void> Response::finish() {
  if (finished_) co_return;
  if (!committed_) formatHead(false);
  co_await sendPending(true);
  finished_ = true;
  // A shared body's owner counts its holders to tell whether a sender still needs it; a
  // connection waiting for its next request does not.
  shared_.reset();
  streamShare_.reset();
}

boost::asio::awaitable<void> Response::finishShared(std::shared_ptr<const std::string> body) {
  // What the socket cannot take at once waits in the kernel for a client that may never read:
  // the queue it is limited to counts, as the kernel books it, against the bound of streamed
  // responses, so that clients that do not read hold no more of a kept body than of a stream.
  if (streams_ != nullptr && !head_ && body && body->size() > kLimits.http.sendQueue) {
    streamShare_.emplace(*streams_, client_);
    if (!streamShare_->resize(2 * kLimits.http.sendQueue)) {
      streamShare_.reset();
      co_return co_await refuseStream();
    }
  }
  shared_ = std::move(body);
  co_await finish();
}

boost::asio::awaitable<void> Response::refuseStream() {
  overStreamBound_ = true;
  headers_.clear();
  plainError(*this, 503, reasonPhrase(503));
  closeAfter();
  co_await finish();
}

}  // namespace mapper::http
