/*
 * Prepares the templates up front and binds them, with the settings, into handlers that pass each
 * request on to the page functions.
 */
#include "web/converter_pages.hpp"

#include "web/handlers.hpp"

namespace mapper::web {

std::expected<ConverterPages, Error> prepareConverterPages() {
  auto single = prepareSinglePage();
  // The first template that fails ends the preparation, and its error is passed on unchanged.
  if (!single) return std::unexpected(single.error());
  auto range = prepareRangePage();
  if (!range) return std::unexpected(range.error());
  return ConverterPages{std::move(*single), std::move(*range)};
}

// The lambdas hold references, so copying a handler copies no template. The form and its
// conversion share one template, which lets the result or error appear on the same page.
ConverterHandlers converterHandlers(const settings::Settings& settings,
                                    const ConverterPages& pages) {
  // The handlers are plain functions returning their coroutine, so nothing a lambda captures
  // has to live in a coroutine frame.
  return {
      .single =
          [&settings, &pages](const http::Request& request, http::Response& response) {
            return handleSingle(settings, pages.single, request, response);
          },
      .convert =
          [&settings, &pages](const http::Request& request, http::Response& response) {
            return handleSingleConvert(settings, pages.single, request, response);
          },
      .range =
          [&settings, &pages](const http::Request& request, http::Response& response) {
            return handleRange(settings, pages.range, request, response);
          },
  };
}

}  // namespace mapper::web
