#include "web/dhcp6_rows.hpp"
#include "web/page_files.hpp"
#include "web/pages.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mapper::web {

namespace {

// The settings' values are page fields, escaped once per page instead of once per row.
const Schema kDhcp6Schema{
    .texts = {"DhcpServer", "Dhcp6Scope"},
    .list = "Rows",
    .rowTexts = {"Hostname", "DUID", "CalculatedIPv4", "CalculatedIPv6", "IAID", "NameArgument",
                 "DuidArgument"},
};

class PageRows final : public RowSource {
 public:
  PageRows(const Settings& settings, std::span<const payload> clients) : rows_(settings, clients) {}

  bool next(std::span<std::string_view> fields) override {
    const payloadHelper* row = rows_.next();
    if (row == nullptr) return false;
    fields[0] = row->Hostname;
    fields[1] = row->DUID;
    fields[2] = row->CalculatedIPv4;
    fields[3] = row->CalculatedIPv6;
    fields[4] = row->IAID;
    fields[5] = row->NameArgument;
    fields[6] = row->DuidArgument;
    return true;
  }

 private:
  Dhcp6Rows rows_;
};

// The page's values over the rows of the sorted clients. The values point into the object, so
// it stays where it was made.
struct Dhcp6Values {
  Dhcp6Values(const Settings& settings, std::span<const payload> clients)
      : rows(settings, clients), texts{settings.dhcpServer, settings.ulaPrefix} {}
  Dhcp6Values(const Dhcp6Values&) = delete;
  Dhcp6Values& operator=(const Dhcp6Values&) = delete;

  PageRows rows;
  std::string_view texts[2];
  PageValues values{.texts = texts, .rows = &rows};
};

// Pages up to this size are kept for the views that follow; larger ones stream every time.
constexpr std::size_t kKeptMax = std::size_t{64} << 20;

// The page to keep, or none when it is larger than kKeptMax.
boost::asio::awaitable<std::shared_ptr<const std::string>> renderKept(
    const Settings& settings, const Template& page, std::span<const payload> clients) {
  const Dhcp6Values data(settings, clients);
  std::string body;
  if (!co_await page.renderInto(body, data.values, kKeptMax)) co_return nullptr;
  // The kept page holds no spare capacity from growing while it was written.
  body.shrink_to_fit();
  co_return std::make_shared<const std::string>(std::move(body));
}

// The page rendering step over the rows of the sorted clients, streamed.
boost::asio::awaitable<void> renderRows(const Settings& settings, const Template& page,
                                        std::span<const payload> clients,
                                        http::Response& response) {
  const Dhcp6Values data(settings, clients);
  co_await renderPage(response, page, data.values);
}

// A kept page goes out from where it lies, in one write with its head, however many
// connections send it at once.
boost::asio::awaitable<void> sendKept(http::Response& response,
                                      std::shared_ptr<const std::string> body) {
  startPage(response);
  co_await response.finishShared(std::move(body));
}

}  // namespace

std::optional<Dhcp6PageCache::Page> Dhcp6PageCache::last() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

void Dhcp6PageCache::keep(Page page) {
  std::lock_guard lock(mutex_);
  if (!kept_ || kept_->generation < page.generation) kept_ = std::move(page);
}

std::expected<Template, Error> prepareDhcp6Page() {
  return Template::prepare("dhcp6.html", kDhcp6Schema, pageFiles());
}

boost::asio::awaitable<void> getdhcp6(const Settings& settings, const Template& page,
                                      Dhcp6PageCache& kept, Registry& clients, const http::Request&,
                                      http::Response& response) {
  // A kept page of the registry's current generation was rendered from the registry sorted at
  // that generation, so sorting it again would change nothing.
  const std::optional<Dhcp6PageCache::Page> last = kept.last();
  if (last && last->body && last->generation == clients.generation()) {
    co_await sendKept(response, last->body);
    co_return;
  }
  // getDhcp releases the registry's lock when it returns, so a slow client never holds up
  // registrations while the page is written.
  const SortedClients sorted = getDhcp(clients);
  // Registrations only add rows, so once a page has outgrown the bound, later ones stream at once.
  std::shared_ptr<const std::string> body;
  if (!last || last->body) {
    body = co_await renderKept(settings, page, sorted.clients);
    kept.keep({sorted.generation, body});
  }
  if (body) {
    co_await sendKept(response, body);
  } else {
    co_await renderRows(settings, page, sorted.clients, response);
  }
}

}  // namespace mapper::web
