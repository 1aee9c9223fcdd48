#include "web/dhcp6_rows.hpp"
#include "web/page_files.hpp"
#include "web/pages.hpp"

#include <vector>

namespace mapper::web {

namespace {

const Schema kDhcp6Schema{
    .list = "Rows",
    .rowTexts = {"Hostname", "DomainName", "DhcpServer", "DUID", "IAID", "CalculatedIPv4",
                 "Dhcp4Scope", "CalculatedIPv6", "Dhcp6Scope", "NameArgument", "DuidArgument"},
};

class Dhcp6Rows final : public RowSource {
 public:
  explicit Dhcp6Rows(const std::vector<payloadHelper>& rows) : rows_(rows) {}

  bool next(std::span<std::string_view> fields) override {
    if (next_ == rows_.size()) return false;
    const payloadHelper& row = rows_[next_++];
    fields[0] = row.Hostname;
    fields[1] = row.DomainName;
    fields[2] = row.DhcpServer;
    fields[3] = row.DUID;
    fields[4] = row.IAID;
    fields[5] = row.CalculatedIPv4;
    fields[6] = row.Dhcp4Scope;
    fields[7] = row.CalculatedIPv6;
    fields[8] = row.Dhcp6Scope;
    fields[9] = row.NameArgument;
    fields[10] = row.DuidArgument;
    return true;
  }

 private:
  const std::vector<payloadHelper>& rows_;
  std::size_t next_ = 0;
};

}  // namespace

std::expected<Template, Error> prepareDhcp6Page() {
  return Template::prepare("dhcp6.html", kDhcp6Schema, pageFiles());
}

boost::asio::awaitable<void> getdhcp6(const Settings& settings, const Template& page,
                                      Registry& clients, const http::Request&,
                                      http::Response& response) {
  // getDhcp releases the registry's lock when it returns, so a slow client never holds up
  // registrations while the page is written.
  const std::vector<payloadHelper> rows = getDhcp(settings, clients);
  Dhcp6Rows source(rows);
  const PageValues values{.rows = &source};
  co_await renderPage(response, page, values);
}

}  // namespace mapper::web
