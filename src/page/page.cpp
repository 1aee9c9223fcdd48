/*
 * Builds a page's template from a module's own files plus the shared ones, then renders it into a
 * response that is flushed piece by piece.
 */
#include "page/page.hpp"

#include "limits/limits.hpp"
#include "page/template_files.hpp"

#include <vector>

namespace mapper::page {

std::expected<templating::Template, Error> preparePage(std::string_view name,
                                                       const templating::Schema& schema,
                                                       std::span<const templating::TextFile> own) {
  // Only the template's text must outlive it, and the embedded files live as long as the binary.
  std::vector<templating::TextFile> files(own.begin(), own.end());
  const auto shared = templateFiles();
  files.insert(files.end(), shared.begin(), shared.end());
  return templating::Template::prepare(name, schema, files);
}

boost::asio::awaitable<bool> ResponseSink::send() {
  // The stop is read only after the flush has finished, so one that occurs during it already ends
  // the rendering.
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
  // The sink lives in this coroutine's frame across suspensions; response, page and values are
  // references the caller must keep alive until rendering ends.
  ResponseSink sink(response);
  co_await page.render(sink, values, kLimits.http.flushThreshold);
}

}  // namespace mapper::page
