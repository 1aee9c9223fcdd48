#include "web/dhcp6_rows.hpp"
#include "web/page_files.hpp"
#include "web/pages.hpp"

#include <boost/asio/buffer.hpp>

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

// Pages up to this size are kept for the views that follow; larger ones stream every time.
constexpr std::size_t kKeptMax = std::size_t{64} << 20;

// The page depends on nothing but the registry's contents, the settings and the template, and
// only the registry changes while serving, so the last page rendered is kept with the registry
// generation it shows and sent again until a registration changes it.
struct KeptPage {
  std::uint64_t generation = 0;
  const Settings* settings = nullptr;
  const Template* page = nullptr;
  std::shared_ptr<const std::string> body;  // none: the page was larger than kKeptMax
};

class PageStore {
 public:
  KeptPage last() {
    std::lock_guard lock(mutex_);
    return kept_;
  }

  // A page of an older generation than the one kept, rendered by a slower view, is dropped.
  void keep(KeptPage page) {
    std::lock_guard lock(mutex_);
    const bool same = kept_.settings == page.settings && kept_.page == page.page;
    if (!same || kept_.generation < page.generation) kept_ = std::move(page);
  }

 private:
  std::mutex mutex_;
  KeptPage kept_;
};

PageStore& store() {
  static PageStore pages;
  return pages;
}

// Collects a page rendered as an HTTP/1.0 response, whose body is everything after the head,
// and refuses more than kKeptMax bytes, which ends the rendering early.
class BoundedSink final : public http::Sink {
 public:
  boost::asio::awaitable<bool> send(std::span<const boost::asio::const_buffer> buffers) override {
    for (const auto& b : buffers) {
      if (b.size() > kKeptMax - bytes.size()) co_return false;
      bytes.append(static_cast<const char*>(b.data()), b.size());
    }
    co_return true;
  }
  std::string bytes;
};

// The page rendering step over the rows of the sorted clients.
boost::asio::awaitable<void> renderRows(const Settings& settings, const Template& page,
                                        std::span<const payload> clients,
                                        http::Response& response) {
  PageRows rows(settings, clients);
  const std::string_view texts[] = {settings.dhcpServer, settings.ulaPrefix};
  const PageValues values{.texts = texts, .rows = &rows};
  co_await renderPage(response, page, values);
}

// Sets `body` to the page as it would be sent, or to none when it is larger than kKeptMax.
boost::asio::awaitable<void> renderKept(const Settings& settings, const Template& page,
                                        std::span<const payload> clients,
                                        std::shared_ptr<const std::string>& body) {
  BoundedSink sink;
  http::Response capture(sink, {.version = 10, .keepAlive = false});
  co_await renderRows(settings, page, clients, capture);
  co_await capture.finish();
  if (capture.failed()) co_return;
  // A copy of exactly the body, so the kept page holds no spare capacity of the capture.
  body = std::make_shared<const std::string>(
      std::string_view(sink.bytes).substr(sink.bytes.find("\r\n\r\n") + 4));
}

// A kept page goes out from where it lies, in one write with its head, however many
// connections send it at once.
boost::asio::awaitable<void> sendKept(http::Response& response,
                                      std::shared_ptr<const std::string> body) {
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setStatus(200);
  co_await response.finishShared(std::move(body));
}

}  // namespace

std::expected<Template, Error> prepareDhcp6Page() {
  return Template::prepare("dhcp6.html", kDhcp6Schema, pageFiles());
}

boost::asio::awaitable<void> getdhcp6(const Settings& settings, const Template& page,
                                      Registry& clients, const http::Request&,
                                      http::Response& response) {
  // A kept page of the registry's current generation was rendered from the registry sorted at
  // that generation, so sorting it again would change nothing.
  const KeptPage last = store().last();
  const bool samePage = last.settings == &settings && last.page == &page;
  if (samePage && last.body && last.generation == clients.generation()) {
    co_await sendKept(response, last.body);
    co_return;
  }
  // getDhcp releases the registry's lock when it returns, so a slow client never holds up
  // registrations while the page is written.
  const SortedClients sorted = getDhcp(clients);
  // Registrations only add rows, so once a page has outgrown the bound, later ones stream at once.
  std::shared_ptr<const std::string> body;
  if (!samePage || last.body) {
    co_await renderKept(settings, page, sorted.clients, body);
    store().keep({sorted.generation, &settings, &page, body});
  }
  if (body) {
    co_await sendKept(response, body);
  } else {
    co_await renderRows(settings, page, sorted.clients, response);
  }
}

}  // namespace mapper::web
