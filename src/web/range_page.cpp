#include "convert/range.hpp"
#include "http/plain_error.hpp"
#include "web/form.hpp"
#include "web/page_files.hpp"
#include "web/pages.hpp"

#include <array>
#include <optional>
#include <string>

namespace mapper::web {

namespace {

struct rangeData {
  std::string Start;
  std::string End;
  std::string DhcpServer;
  std::string DhcpScope;
  std::string DhcpDomain;
  std::string DhcpNamePrefix;
  std::string Error;
  bool HaveResult = false;
  std::optional<AddrRange> Rows;
};

// A host name is the name prefix followed by the row's last two octets; the template joins
// them, so the prefix, the same on every row, is escaped once per request.
const Schema kRangeSchema{
    .texts = {"Start", "End", "DhcpServer", "DhcpScope", "DhcpDomain", "DhcpNamePrefix", "Error"},
    .flags = {"HaveResult"},
    .list = "Rows",
    .rowTexts = {"IPv4", "IPv6", "NameOctets"},
};

// The host-name part of a.b.c.d: c and d, each at least two characters with one "0" in front
// of a single digit.
void appendNameOctets(std::string& out, std::string_view ipv4) {
  const auto fourth = ipv4.rfind('.');
  const auto third = ipv4.rfind('.', fourth - 1);
  for (auto part : {ipv4.substr(third + 1, fourth - third - 1), ipv4.substr(fourth + 1)}) {
    if (part.size() < 2) out.push_back('0');
    out.append(part);
  }
}

class RangeRows final : public RowSource {
 public:
  explicit RangeRows(AddrRange& range) : range_(range) {}

  bool next(std::span<std::string_view> fields) override {
    if (!range_.next(row_)) return false;
    octets_.clear();
    appendNameOctets(octets_, row_.IPv4);
    fields[0] = row_.IPv4;
    fields[1] = row_.IPv6;
    fields[2] = octets_;
    return true;
  }

 private:
  AddrRange& range_;
  addrPair row_;        // reused, so rows cost no allocation
  std::string octets_;  // likewise
};

boost::asio::awaitable<void> renderRange(http::Response& response, const Template& page,
                                         rangeData& data) {
  const std::array<std::string_view, 7> texts{data.Start,     data.End,        data.DhcpServer,
                                              data.DhcpScope, data.DhcpDomain, data.DhcpNamePrefix,
                                              data.Error};
  const std::array<bool, 1> flags{data.HaveResult};
  std::optional<RangeRows> rows;
  if (data.Rows) rows.emplace(*data.Rows);
  const PageValues values{texts, flags, rows ? &*rows : nullptr};
  co_await renderPage(response, page, values);
}

}  // namespace

std::expected<Template, Error> prepareRangePage() {
  return Template::prepare("range.html", kRangeSchema, pageFiles());
}

boost::asio::awaitable<void> handleRange(const Settings& settings, const Template& page,
                                         const http::Request& request, http::Response& response) {
  rangeData data;
  if (request.method == "POST") {
    if (auto form = parseForm(request); !form) {
      data.Error = form.error().message;
    } else {
      data.Start = form->value("start");
      data.End = form->value("end");
      data.DhcpServer = settings.dhcpServer;
      data.DhcpScope = settings.dhcpScope;
      data.DhcpDomain = settings.dhcpDomain;
      data.DhcpNamePrefix = settings.dhcpNamePrefix;
      auto range = convertRange(settings.ulaPrefix, data.Start, data.End, settings.rangeLimit);
      if (!range) {
        data.Error = range.error().message;
      } else {
        data.HaveResult = true;
        data.Rows.emplace(*range);
      }
    }
  } else if (request.method != "GET") {
    http::plainError(response, 405, "Method not allowed");
    co_return;
  }
  co_await renderRange(response, page, data);
}

}  // namespace mapper::web
