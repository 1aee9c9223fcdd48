#include "convert/range.hpp"
#include "http/plain_error.hpp"
#include "page/page.hpp"
#include "template/fields.hpp"
#include "web/converter_pages.hpp"
#include "web/form.hpp"
#include "web/handlers.hpp"
#include "web/range_rows.hpp"
#include "web/template_files.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mapper::web {

using page::renderPage;

namespace {

// The record's name and its fields' names (the template's) are fixed by the service's rules.
struct rangeData {
  std::string Start;
  std::string End;
  std::string_view UlaPrefix;
  std::string_view DhcpServer;
  std::string_view DhcpScope;
  std::string_view DhcpDomain;
  std::string_view DhcpNamePrefix;
  std::string MissingSettings;
  std::string Error;
  bool HaveResult = false;
  std::optional<convert::AddrRange> Rows;
};

// The settings' values are page fields, escaped once per request however many rows show them;
// a row's own fields are the address texts RangeRows writes.
constexpr std::array<templating::TextField<rangeData>, 9> kRangeTexts = {{
    MAPPER_TEXT_FIELD(rangeData, Start),
    MAPPER_TEXT_FIELD(rangeData, End),
    MAPPER_TEXT_FIELD(rangeData, UlaPrefix),
    MAPPER_TEXT_FIELD(rangeData, DhcpServer),
    MAPPER_TEXT_FIELD(rangeData, DhcpScope),
    MAPPER_TEXT_FIELD(rangeData, DhcpDomain),
    MAPPER_TEXT_FIELD(rangeData, DhcpNamePrefix),
    MAPPER_TEXT_FIELD(rangeData, MissingSettings),
    MAPPER_TEXT_FIELD(rangeData, Error),
}};
constexpr std::array<templating::FlagField<rangeData>, 1> kRangeFlags = {{
    MAPPER_FLAG_FIELD(rangeData, HaveResult),
}};

// The form's fields and the members that echo them.
constexpr std::array<FormField<rangeData>, 2> kRangeForm = {{
    MAPPER_FORM_FIELD("start", rangeData, Start),
    MAPPER_FORM_FIELD("end", rangeData, End),
}};

boost::asio::awaitable<void> renderRange(http::Response& response, const templating::Template& page,
                                         const rangeData& data) {
  const auto texts = templating::fieldValues(kRangeTexts, data);
  const auto flags = templating::fieldValues(kRangeFlags, data);
  std::optional<RangeRows> rows;
  if (data.Rows) rows.emplace(*data.Rows);
  const templating::PageValues values{texts, flags, rows ? &*rows : nullptr};
  co_await renderPage(response, page, values);
}

}  // namespace

std::string missingNetshSettings(const settings::Settings& settings) {
  return settings.dhcpScope.empty() ? "DHCP_SCOPE" : "";
}

std::expected<templating::Template, Error> prepareRangePage() {
  const templating::Schema schema{
      .texts = templating::fieldNames(kRangeTexts),
      .flags = templating::fieldNames(kRangeFlags),
      .list = "Rows",
      .rowTexts = RangeRows::fieldNames(),
  };
  return page::preparePage("range.html", schema, templateFiles());
}

boost::asio::awaitable<void> handleRange(const settings::Settings& settings,
                                         const templating::Template& page,
                                         const http::Request& request, http::Response& response) {
  // HEAD is refused like every other method, so Allow names only the two the page serves.
  if (request.method != "GET" && request.method != "POST") {
    http::refuseMethod(response, "GET, POST", "Method not allowed");
    co_return;
  }
  rangeData data;  // GET shows the empty form
  if (request.method == "POST") {
    if (auto posted = parseForm(request, kRangeForm); !posted) {
      data.Error = posted.error().message;
    } else {
      data = std::move(*posted);
      data.UlaPrefix = settings.ulaPrefix;
      data.DhcpServer = settings.dhcpServer;
      data.DhcpScope = settings.dhcpScope;
      data.DhcpDomain = settings.dhcpDomain;
      data.DhcpNamePrefix = settings.dhcpNamePrefix;
      data.MissingSettings = missingNetshSettings(settings);
      auto range = convert::convertRange(data.Start, data.End, settings.rangeLimit);
      if (!range) {
        data.Error = range.error().message;
      } else {
        data.HaveResult = true;
        data.Rows.emplace(*range);
      }
    }
  }
  co_await renderRange(response, page, data);
}

}  // namespace mapper::web
