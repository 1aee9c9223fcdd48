// The pages as the server renders them, into a sink that only counts bytes, so the figures are
// the handlers' own cost: per table row of a long range, and per request of the small pages.

#include "http/request.hpp"
#include "http/response.hpp"
#include "settings/settings.hpp"
#include "web/handlers.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace {

// Accepts whatever it is sent and answers true without suspending, so no socket or waiting enters
// the figures. The count is never reset: it sums the bytes of all iterations, which is the total
// SetBytesProcessed expects.
class DiscardSink final : public mapper::http::Sink {
 public:
  boost::asio::awaitable<bool> send(std::span<const boost::asio::const_buffer> buffers) override {
    for (const auto& b : buffers) bytes += b.size();
    co_return true;
  }
  std::size_t bytes = 0;
};

using Handler = boost::asio::awaitable<void> (*)(const mapper::settings::Settings&,
                                                 const mapper::templating::Template&,
                                                 const mapper::http::Request&,
                                                 mapper::http::Response&);

// The coroutine keeps references to its arguments, so the caller's settings, page, request and
// sink must live until io.run() has returned. The response lives in the coroutine's own frame and
// is finished before it goes.
boost::asio::awaitable<void> servePage(Handler handler, const mapper::settings::Settings& settings,
                                       const mapper::templating::Template& page,
                                       const mapper::http::Request& request,
                                       mapper::http::Sink& sink) {
  mapper::http::Response response(sink, {});
  co_await handler(settings, page, request, response);
  co_await response.finish();
}

// 65,536 rows per page (10.0.0.0-10.0.255.255), so the page's head and tail hardly count.
void BM_renderRangeRow(benchmark::State& state) {
  constexpr std::int64_t kRows = 65536;
  // The lookup returns null for every name, so no setting gets a value from it.
  auto settings =
      mapper::settings::readSettings([](const char*) -> const char* { return nullptr; });
  // The range in the body includes both ends, 256 * 256 = 65,536 addresses, and the limit is set
  // to exactly that number.
  settings.rangeLimit = kRows;
  auto page = mapper::web::prepareRangePage();
  if (!page) {
    state.SkipWithError(page.error().message.c_str());
    return;
  }
  mapper::http::Request request;
  request.method = "POST";
  request.target = request.path = "/range";
  request.bodyStatus = mapper::http::BodyStatus::read;
  request.body = "start=10.0.0.0&end=10.0.255.255";

  boost::asio::io_context io;
  DiscardSink sink;
  for (auto _ : state) {
    // Spawning only queues the coroutine; run() carries it out and returns once no work is left,
    // so each iteration covers one whole page.
    boost::asio::co_spawn(io, servePage(&mapper::web::handleRange, settings, *page, request, sink),
                          boost::asio::detached);
    io.run();
    // A context that has run out of work counts as stopped, and without the restart the next run()
    // would return at once and render nothing.
    io.restart();
  }
  // Counting rows as items turns the time per page into a rate per row.
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes));
}
BENCHMARK(BM_renderRangeRow)->Unit(benchmark::kMillisecond);

// One request of the load scenarios S1 (GET /), S2 (POST /convert) and S3 (POST /range,
// 1,024 rows), so small pages have a figure of their own.
void BM_renderPage(benchmark::State& state, Handler handler,
                   std::expected<mapper::templating::Template, mapper::Error> (*prepare)(),
                   std::string_view method, std::string_view body) {
  const auto settings =
      mapper::settings::readSettings([](const char*) -> const char* { return nullptr; });
  // The template is prepared once, before the timed loop, so its cost is not part of a request's
  // figure.
  auto page = prepare();
  if (!page) {
    state.SkipWithError(page.error().message.c_str());
    return;
  }
  // The handler is called directly, with no router before it, so only the method and the body are
  // filled in here.
  mapper::http::Request request;
  request.method = method;
  request.bodyStatus = mapper::http::BodyStatus::read;
  request.body = body;

  boost::asio::io_context io;
  DiscardSink sink;
  for (auto _ : state) {
    boost::asio::co_spawn(io, servePage(handler, settings, *page, request, sink),
                          boost::asio::detached);
    io.run();
    io.restart();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes));
}
BENCHMARK_CAPTURE(BM_renderPage, S1_single, &mapper::web::handleSingle,
                  &mapper::web::prepareSinglePage, "GET", "");
BENCHMARK_CAPTURE(BM_renderPage, S2_convert, &mapper::web::handleSingleConvert,
                  &mapper::web::prepareSinglePage, "POST", "ipv4=172.16.0.10");
// The range spans four blocks of 256 addresses. Its time is for the whole page, head and tail
// included, unlike the per-row rate of the long range above.
BENCHMARK_CAPTURE(BM_renderPage, S3_range, &mapper::web::handleRange,
                  &mapper::web::prepareRangePage, "POST", "start=10.0.0.0&end=10.0.3.255");

}  // namespace
