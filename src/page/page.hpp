#pragma once
// What every HTML page of the service shares: its status and headers, and its template
// rendered into the response, flushed at the response's own threshold.

#include "error/error.hpp"
#include "http/response.hpp"
#include "template/template.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace mapper::page {

// Prepares the template `name` of a module's own files, which may include the style sheets and
// scripts all pages share.
std::expected<templating::Template, Error> preparePage(std::string_view name,
                                                       const templating::Schema& schema,
                                                       std::span<const templating::TextFile> own);

// The response body as the template engine's sink: a send is a flush, and it says stop once
// the response is stopped.
class ResponseSink final : public templating::PageSink {
 public:
  explicit ResponseSink(http::Response& response) : response_(response) {}
  std::string& buffer() override { return response_.body(); }
  boost::asio::awaitable<bool> send() override;

 private:
  http::Response& response_;
};

// A page's status and headers: HTML content type, status 200.
void startPage(http::Response& response);

// startPage, then the template's output, flushed at the response's threshold.
// Callers pass named objects, never temporaries: g++ 12 mishandles the lifetime of a temporary
// bound to a coroutine's reference parameter inside a co_await expression.
boost::asio::awaitable<void> renderPage(http::Response& response, const templating::Template& page,
                                        const templating::PageValues& values);

}  // namespace mapper::page
