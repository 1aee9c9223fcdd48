// The DHCPv6 page: kept whole per registry generation while it is small enough, streamed from
// the snapshot otherwise.
#include "page/page.hpp"
#include "dhcp6/dhcp6.hpp"
#include "dhcp6/handlers.hpp"
#include "dhcp6/page_cache.hpp"
#include "dhcp6/page_fields.hpp"
#include "dhcp6/reservation_command.hpp"
#include "dhcp6/row_marks.hpp"
#include "dhcp6/rows.hpp"
#include "dhcp6/template_files.hpp"
#include "http/limits.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mapper::dhcp6 {

using page::renderPage;
using page::startPage;

namespace {

// The rows as the page shows them, each marked as the script's walk of the same snapshot
// found it, so both keep the same rows.
class PageRows final : public templating::RowSource {
 public:
  PageRows(const settings::Settings& settings, std::span<const SortedClient* const> clients,
           const PageCache::RowMarks& marks)
      : rows_(settings, clients, marks) {}

  bool next(std::span<std::string_view> fields) override {
    const payloadHelper* row = rows_.next();
    if (row == nullptr) return false;
    rowFields(*row, fields);
    fields[kOmittedField] = kOmittedMarks[static_cast<std::size_t>(rows_.omitted())];
    return true;
  }

 private:
  Dhcp6FileRows rows_;
};

// The page to keep, or none when it is larger than the cache keeps.
boost::asio::awaitable<std::shared_ptr<const std::string>> renderKept(
    const settings::Settings& settings, const templating::Template& page,
    const Dhcp6Snapshot& snapshot, const PageCache::RowMarks& marks) {
  PageRows rows(settings, snapshot.sorted, marks);
  const PageFields data(settings, &rows, ConflictCount(marks.conflicts));
  std::string body;
  if (!co_await page.renderInto(body, data.values, PageCache::kCachedPageMax,
                                http::kFlushThreshold))
    co_return nullptr;
  // The kept page holds no spare capacity from growing while it was written.
  body.shrink_to_fit();
  co_return std::make_shared<const std::string>(std::move(body));
}

// The page rendering step over the snapshot's rows, streamed.
boost::asio::awaitable<void> renderRows(const settings::Settings& settings,
                                        const templating::Template& page,
                                        const Dhcp6Snapshot& snapshot,
                                        const PageCache::RowMarks& marks,
                                        http::Response& response) {
  PageRows rows(settings, snapshot.sorted, marks);
  const PageFields data(settings, &rows, ConflictCount(marks.conflicts));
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

std::expected<templating::Template, Error> preparePage() {
  const auto own = templateFiles();
  std::vector<templating::TextFile> files(own.begin(), own.end());
  files.push_back(commandTemplate());
  return page::preparePage("dhcp6.html", kPageSchema, files);
}

boost::asio::awaitable<void> getdhcp6(const settings::Settings& settings,
                                      const templating::Template& page, PageCache& cache,
                                      http::Response& response) {
  // The snapshot keeps what it shows alive, and no lock is held while the page is written,
  // so a slow client holds up neither registrations nor other views.
  const std::shared_ptr<const Dhcp6Snapshot> snapshot = cache.snapshot();
  std::shared_ptr<const std::string> body = cache.cachedPage(*snapshot);
  if (body) co_return co_await sendKept(response, std::move(body));
  // The page marks the rows the script leaves out from the marks of the script's own walk, so
  // a page streamed for each view remembers one bit a row, never the rows it has seen.
  const auto marks = co_await rowMarksFor(settings, cache, *snapshot, false);
  // Another view may have kept the page while this one waited for the marks.
  body = cache.cachedPage(*snapshot);
  if (!body) {
    if (auto render = cache.startRender(*snapshot)) {
      body = co_await renderKept(settings, page, *snapshot, *marks);
      render->keep(body);
    }
  }
  if (body) {
    co_await sendKept(response, std::move(body));
  } else {
    co_await renderRows(settings, page, *snapshot, *marks, response);
  }
}

}  // namespace mapper::dhcp6
