#pragma once
// The response writer. Handlers set the status and headers and write body bytes; small bodies
// go out in one piece with Content-Length, larger ones stream (chunked on HTTP/1.1,
// close-delimited on HTTP/1.0) and each flush suspends the handler until the socket has taken
// the bytes, so memory stays bounded and a slow client never blocks a worker thread. Every
// flush lets the thread's other connections run, even when nothing was sent, and producers
// stop once stopped() says no more body bytes will go out.

#include "http/keep_alive.hpp"
#include "http/request_memory.hpp"
#include "limits/limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mapper::http {

// Where the bytes of a response go: the connection's socket, or memory in tests and fuzzing.
class Sink {
 public:
  virtual ~Sink() = default;
  // Sends every byte of the buffers; false once the peer is gone.
  virtual boost::asio::awaitable<bool> send(std::span<const boost::asio::const_buffer> buffers) = 0;
  // Keeps at most about `bytes` queued for the peer beyond what the writer holds.
  virtual void limitSendQueue(std::size_t /*bytes*/) {}
};

// The reason phrase the status line gives the status, which plain error answers repeat.
std::string_view reasonPhrase(unsigned status);

class Response {
 public:
  struct Options {
    unsigned version = 11;  // the request's HTTP version, 10 or 11
    bool head = false;      // a HEAD request: status and headers only
    Reuse reuse{};          // what the request says of the connection after it
  };

  // The writer buffers of streamed responses count against `streams`, when given, and against
  // the share of the client `client` counts for: a response that would take either over its
  // limit is answered 503 instead.
  Response(Sink& sink, Options options, RequestMemory* streams = nullptr,
           std::atomic<std::size_t>* client = nullptr);

  // Starts the next response on the same connection. A body without a buffer of its own takes
  // one of the large buffers the thread's earlier responses left.
  void reset(Options options);
  // Lets go of the last response's headers and large buffers, for a connection that may wait
  // long for its next request: a large body buffer goes to the thread's spares.
  void releaseBuffers();

  void setStatus(unsigned code) { status_ = code; }
  unsigned status() const { return status_; }

  // Replaces every field of that name (compared case-insensitively).
  void setHeader(std::string_view name, std::string_view value);
  void eraseHeader(std::string_view name);

  // Body bytes collect in a buffer that renderers may also append to directly.
  void write(std::string_view bytes) { body_.append(bytes); }
  std::string& body() { return body_; }

  // Below the threshold nothing happens; above it the headers go out (once) and the buffer
  // is sent, suspending until the socket drains. For HEAD the head goes out as GET's would
  // at this point (streamed) and the buffer is dropped.
  boost::asio::awaitable<void> flush();
  // Sends whatever is left; with nothing sent yet, the body goes out with Content-Length.
  boost::asio::awaitable<void> finish();
  // finish() with `body` as the whole body, sent from where it lies in one gathered write and
  // held until then; for bodies shared by many responses. Nothing may have been written before.
  boost::asio::awaitable<void> finishShared(std::shared_ptr<const std::string> body);

  bool failed() const { return failed_; }  // the peer is gone
  // No further body byte will be sent: the peer is gone, or the head of a HEAD response is
  // out. Producers stop here.
  bool stopped() const { return failed_ || finished_ || (head_ && committed_); }
  bool committed() const { return committed_; }  // the status line has been sent
  // The response was to stream, or to send a kept body larger than a socket queues, and was
  // answered 503 as the bound had no room for it.
  bool overStreamBound() const { return overStreamBound_; }
  // What the request said of the connection after it, with what this response adds: a
  // handler's closeAfter(), a body that only the close can end and a peer that is gone.
  Reuse reuse() const;
  // Whether the connection may carry another request after this response, as far as the
  // exchange can tell; its Connection field says so.
  bool keepAlive() const { return keepsConnection(reuse()); }
  void closeAfter() { reuse_.answerAllows = false; }

 private:
  // Formats the status line and header block into scratch_; sendPending sends it.
  void formatHead(bool streaming);
  // Hands what is pending (head, framing, body) to the sink in one gathered send.
  boost::asio::awaitable<void> sendPending(bool last);
  // Takes the streaming body's buffer into the bound; false when the bound has no room for it.
  bool startStream();
  // Answers 503 for a body the bound of streamed responses has no room for, before anything
  // is out, and closes the connection after it.
  boost::asio::awaitable<void> refuseStream();
  // Before `bytes` go to the sink: more than it queues by default, and the queue is limited.
  void limitSendQueue(std::size_t bytes);

  Sink& sink_;
  unsigned version_;
  bool head_;
  Reuse reuse_;  // what the request and the handler said
  unsigned status_ = 200;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeDelimited_ = false;  // streamed to an HTTP/1.0 client, which has no chunked coding
  bool failed_ = false;
  bool finished_ = false;
  bool overStreamBound_ = false;
  bool queueLimited_ = false;  // for the connection, whatever response it carries
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;  // finishShared's body, sent instead of body_
  std::string scratch_;                        // status line, header block and chunk framing
  RequestMemory* streams_;
  std::atomic<std::size_t>* client_;
  // While a streamed body, or a shared one larger than a socket queues, is being sent.
  std::optional<RequestMemory::Share> streamShare_;
};

}  // namespace mapper::http
