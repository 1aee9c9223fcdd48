// How a page handler sends its template: the HTML headers, then the page flushed at the
// response's own threshold, which the template engine takes as a parameter.

#include "web/pages.hpp"

namespace mapper::web {

void startPage(http::Response& response) {
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setStatus(200);
}

boost::asio::awaitable<void> renderPage(http::Response& response, const Template& page,
                                        const PageValues& values) {
  startPage(response);
  co_await page.render(response, values, http::Response::kFlushThreshold);
}

}  // namespace mapper::web
