#pragma once
// Whether a connection carries another request after the exchange in progress. Each fact is
// learnt by a different party (the request reader, the response writer, the connection, the
// server), so each fills in its own, but the decision is made here alone: the response's
// Connection field, the connection loop and the wait for a next request all ask
// keepsConnection().

namespace mapper::http {

// Everything that has a say; a fact nobody has learnt yet stands as allowing it.
struct Reuse {
  // The request's version and Connection field: HTTP/1.1 unless "close", HTTP/1.0 only with
  // "keep-alive".
  bool requestAllows = true;
  // What the client sends of a body was read whole or can be skipped. One held back behind
  // "100 Continue", or larger than is worth skipping, ends only with the connection.
  bool bodyEnds = true;
  // Neither the handler nor the server's refusal asked to close after the answer.
  bool answerAllows = true;
  // The response's body ends before the connection does: not streamed to an HTTP/1.0 client.
  bool bodyDelimited = true;
  // The peer took every byte sent so far.
  bool peerPresent = true;
  // The server still takes requests: it is not draining.
  bool serving = true;
};

constexpr bool keepsConnection(const Reuse& reuse) {
  return reuse.requestAllows && reuse.bodyEnds && reuse.answerAllows && reuse.bodyDelimited &&
         reuse.peerPresent && reuse.serving;
}

}  // namespace mapper::http
