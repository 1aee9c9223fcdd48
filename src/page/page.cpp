#include "page/page.hpp"

namespace mapper::page {

boost::asio::awaitable<bool> ResponseSink::send() {
  co_await response_.flush();
  co_return !response_.stopped();
}

void startPage(http::Response& response) {
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setStatus(200);
}

boost::asio::awaitable<void> renderPage(http::Response& response, const templating::Template& page,
                                        const templating::PageValues& values) {
  startPage(response);
  ResponseSink sink(response);
  co_await page.render(sink, values, http::Response::kFlushThreshold);
}

}  // namespace mapper::page
