#include "convert/ipv4.hpp"
#include "page/page.hpp"
#include "template/fields.hpp"
#include "web/form.hpp"
#include "web/handlers.hpp"
#include "web/template_files.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace mapper::web {

using page::renderPage;

namespace {

// The record's name and its fields' names (the template's) are fixed by the service's rules.
struct singleData {
  std::string IPv4;
  std::string IPv6;
  std::string Gateway;
  std::string DNS1;
  std::string DNS2;
  std::string Error;
  bool HaveResult = false;
  // The settings the form shows in every rendering, set where the page is rendered.
  std::string_view FormDefaultIP;
  std::string_view UlaPrefix;
};

// The default address and the prefix are ordinary values, escaped like every other, so
// markup or template syntax in the environment can never become part of the page.
constexpr std::array<templating::TextField<singleData>, 8> kSingleTexts = {{
    MAPPER_TEXT_FIELD(singleData, IPv4),
    MAPPER_TEXT_FIELD(singleData, IPv6),
    MAPPER_TEXT_FIELD(singleData, Gateway),
    MAPPER_TEXT_FIELD(singleData, DNS1),
    MAPPER_TEXT_FIELD(singleData, DNS2),
    MAPPER_TEXT_FIELD(singleData, Error),
    MAPPER_TEXT_FIELD(singleData, FormDefaultIP),
    MAPPER_TEXT_FIELD(singleData, UlaPrefix),
}};
constexpr std::array<templating::FlagField<singleData>, 1> kSingleFlags = {{
    MAPPER_FLAG_FIELD(singleData, HaveResult),
}};

// The form's field and the member that echoes it.
constexpr std::array<FormField<singleData>, 1> kSingleForm = {{
    MAPPER_FORM_FIELD("ipv4", singleData, IPv4),
}};

boost::asio::awaitable<void> renderSingle(http::Response& response,
                                          const templating::Template& page,
                                          const settings::Settings& settings, singleData& data) {
  data.FormDefaultIP = settings.formDefaultIP;
  data.UlaPrefix = settings.ulaPrefix;
  const auto texts = templating::fieldValues(kSingleTexts, data);
  const auto flags = templating::fieldValues(kSingleFlags, data);
  const templating::PageValues values{texts, flags};
  co_await renderPage(response, page, values);
}

}  // namespace

std::expected<templating::Template, Error> prepareSinglePage() {
  const templating::Schema schema{
      .texts = templating::fieldNames(kSingleTexts),
      .flags = templating::fieldNames(kSingleFlags),
  };
  return page::preparePage("single.html", schema, templateFiles());
}

boost::asio::awaitable<void> handleSingle(const settings::Settings& settings,
                                          const templating::Template& page, const http::Request&,
                                          http::Response& response) {
  singleData empty;
  co_await renderSingle(response, page, settings, empty);
}

boost::asio::awaitable<void> handleSingleConvert(const settings::Settings& settings,
                                                 const templating::Template& page,
                                                 const http::Request& request,
                                                 http::Response& response) {
  singleData data;
  if (auto form = parseForm(request, kSingleForm); !form) {
    data.Error = form.error().message;
  } else {
    data = std::move(*form);
    if (auto ipv6 = convert::embedIPv4(settings.ulaPrefix, data.IPv4); !ipv6) {
      data.Error = std::move(ipv6.error().message);
    } else {
      data.HaveResult = true;
      data.IPv6 = std::move(*ipv6);
      data.Gateway = settings.ulaPrefix + "1";
      data.DNS1 = settings.dns1;
      data.DNS2 = settings.dns2;
    }
  }
  co_await renderSingle(response, page, settings, data);
}

}  // namespace mapper::web
