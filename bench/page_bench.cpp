// The range page as the server renders it, into a sink that only counts bytes, so the figure
// is the handler's own cost per table row.

#include "http/request.hpp"
#include "http/response.hpp"
#include "settings/settings.hpp"
#include "web/pages.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <cstdint>

namespace {

class DiscardSink final : public mapper::http::Sink {
 public:
  boost::asio::awaitable<bool> send(std::span<const boost::asio::const_buffer> buffers) override {
    for (const auto& b : buffers) bytes += b.size();
    co_return true;
  }
  std::size_t bytes = 0;
};

boost::asio::awaitable<void> serve(const mapper::Settings& settings,
                                   const mapper::web::Template& page,
                                   const mapper::http::Request& request, mapper::http::Sink& sink) {
  mapper::http::Response response(sink, {});
  co_await mapper::web::handleRange(settings, page, request, response);
  co_await response.finish();
}

// 65,536 rows per page (10.0.0.0-10.0.255.255), so the page's head and tail hardly count.
void BM_renderRangeRow(benchmark::State& state) {
  constexpr std::int64_t kRows = 65536;
  auto settings = mapper::readSettings([](const char*) -> const char* { return nullptr; });
  settings.rangeLimit = kRows;
  auto page = mapper::web::prepareRangePage();
  if (!page) {
    state.SkipWithError(page.error().message.c_str());
    return;
  }
  boost::beast::http::fields fields;
  fields.set("Content-Type", "application/x-www-form-urlencoded");
  mapper::http::Request request;
  request.method = "POST";
  request.target = request.path = "/range";
  request.fields = &fields;
  request.body = "start=10.0.0.0&end=10.0.255.255";

  boost::asio::io_context io;
  DiscardSink sink;
  for (auto _ : state) {
    boost::asio::co_spawn(io, serve(settings, *page, request, sink), boost::asio::detached);
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes));
}
BENCHMARK(BM_renderRangeRow)->Unit(benchmark::kMillisecond);

}  // namespace
