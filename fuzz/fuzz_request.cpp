// The request path of the server: raw bytes go through parsing, the protocol rules and the real
// routes to responses, followed by one fixed request. Whatever comes in, the loop ends with the
// stream shut, every request byte given back to the server's bound, and the output a well-formed
// sequence of responses, each with Date and without Server (with HEAD in the input, whose
// responses a parser cannot frame alone, only the first one is checked). The bytes are served
// twice, in one read and in reads of fuzzed sizes, and must be answered alike: how a request is
// split on the wire never changes what it or the one behind it gets.
#include "http/router.hpp"
#include "limits/limits.hpp"
#include "page_setup.hpp"
#include "registry/registry.hpp"
#include "server/connection.hpp"
#include "service/routes.hpp"
#include "settings/settings.hpp"
#include "testing/memory_transport.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using mapper::fuzz::require;

namespace bhttp = boost::beast::http;

// A small range limit keeps each input cheap; the DHCP settings make every command line appear.
const mapper::settings::Settings& settings() {
  static const mapper::settings::Settings s = mapper::fuzz::settingsOf({
      {"RANGE_LIMIT", "300"},
      {"DHCP_SERVER", "srv1"},
      {"DHCP_SCOPE", "172.16.0.0"},
      {"DHCP_NAME_PREFIX", "PC"},
      {"DHCP_DOMAIN", "lan"},
  });
  return s;
}

// Every final response carries Date and no Server (an interim 100 Continue needs no Date).
bool rightFields(const bhttp::response_parser<bhttp::string_body>& parser) {
  const auto& fields = parser.get();
  if (fields.result_int() < 200) return true;
  return fields.count(bhttp::field::date) == 1 && fields.count(bhttp::field::server) == 0;
}

// Parses the output as a sequence of responses; false when one is malformed, cut short or
// lacks the fields every response has. With `framed` false only the first one is looked at.
bool wellFormed(std::string_view out, bool framed) {
  while (!out.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
      out.remove_prefix(used);
      if (!framed && parser.is_header_done()) return rightFields(parser);
      if (ec == bhttp::error::need_more && used > 0 && !out.empty()) continue;
      if (ec == bhttp::error::need_more) {
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return false;
        break;
      }
      if (ec) return false;
    }
    if (!rightFields(parser)) return false;
  }
  return true;
}

// The request behind the fuzzed bytes; its page shows what a registration before it stored.
constexpr std::string_view kNext = "GET /dhcp6 HTTP/1.1\r\nHost: h\r\n\r\n";

// What the server sent, with each Date value blanked since the two runs may straddle a second.
std::string withoutDates(std::string out) {
  constexpr std::string_view kDate = "\r\nDate: ";
  constexpr std::size_t kDateSize = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"
  for (std::size_t at = out.find(kDate); at != std::string::npos; at = out.find(kDate, at + 1)) {
    const std::size_t value = at + kDate.size();
    out.replace(value, std::min(kDateSize, out.size() - value), kDateSize, '-');
  }
  return out;
}

// Serves `input` on a connection of its own with a fresh registry and checks what every
// connection must end with; returns what was sent back.
std::string serve(const std::string& input, std::vector<std::size_t> pieces, bool hasHead) {
  mapper::registry::Registry clients;
  const mapper::http::Router router =
      mapper::service::routeTable(settings(), mapper::fuzz::preparedPages(), clients);

  static boost::asio::io_context io;
  mapper::testing::MemoryTransport transport(input, std::move(pieces));
  mapper::http::RequestMemory memory(mapper::kLimits.server.requestBytes,
                                     mapper::kLimits.server.peerRequestBytes);
  boost::asio::co_spawn(io,
                        mapper::server::serveConnection(transport, router, {.requests = memory}),
                        boost::asio::detached);
  io.restart();
  io.run();

  require(transport.sendShut());
  require(memory.held() == 0);
  require(wellFormed(transport.output(), !hasHead));
  return withoutDates(transport.output());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> pieces(in.ConsumeIntegralInRange<std::size_t>(1, 8));
  for (auto& piece : pieces) piece = in.ConsumeIntegralInRange<std::size_t>(1, 1500);
  const std::string input = in.ConsumeRemainingBytesAsString() + std::string(kNext);
  const bool hasHead = input.find("HEAD") != std::string::npos;

  const std::string whole = serve(input, {input.size()}, hasHead);
  const std::string inPieces = serve(input, std::move(pieces), hasHead);
  require(whole == inPieces);
  return 0;
}
