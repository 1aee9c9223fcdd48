// The DHCPv6 page: kept whole per state of the registry, or streamed from its snapshot for
// each view when the state keeps none.
#include "page/page.hpp"
#include "dhcp6/dhcp6.hpp"
#include "dhcp6/handlers.hpp"
#include "dhcp6/page_cache.hpp"
#include "dhcp6/page_fields.hpp"
#include "dhcp6/reservation_command.hpp"
#include "dhcp6/row_marks.hpp"
#include "dhcp6/rows.hpp"
#include "dhcp6/splice.hpp"
#include "dhcp6/template_files.hpp"
#include "limits/limits.hpp"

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
class PageRows final : public templating::FieldRows {
 public:
  explicit PageRows(BodyRows& rows) : rows_(rows) {}

  bool next(std::span<std::string_view> fields) override {
    const payloadHelper* row = rows_.next();
    if (row == nullptr) return false;
    rowFields({row, kOmittedMarks[static_cast<std::size_t>(rows_.omitted())]}, fields);
    return true;
  }

 private:
  BodyRows& rows_;
};

// The page rendering step over the snapshot's rows, streamed.
boost::asio::awaitable<void> renderRows(const settings::Settings& settings,
                                        const templating::Template& page,
                                        const Dhcp6Snapshot& snapshot, const RowMarks& marks,
                                        http::Response& response) {
  BodyRows all(settings, snapshot.sorted, marks);
  PageRows rows(all);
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

boost::asio::awaitable<std::shared_ptr<const KeptText>> buildPage(
    const settings::Settings& settings, const templating::Template& page,
    const Dhcp6Snapshot& snapshot, const RowMarks& marks, const std::vector<RowRef>* only,
    std::size_t limit) {
  auto body = std::make_shared<KeptText>();
  // A whole page is made at its bound's size at once: growing would copy it again and again,
  // and giving back the spare would copy it once more, while the budget has counted all of it.
  if (only == nullptr) body->text.reserve(limit);
  BodyRows walk(settings, snapshot.sorted, marks, only, &body->text, &body->rows);
  PageRows rows(walk);
  const PageFields data(settings, &rows, ConflictCount(marks.conflicts));
  if (!co_await page.renderInto(body->text, data.values, limit, kLimits.http.flushThreshold))
    co_return nullptr;
  co_return body;
}

boost::asio::awaitable<void> getdhcp6(const settings::Settings& settings,
                                      const templating::Template& page, PageCache& cache,
                                      http::Response& response) {
  // The state keeps what it shows alive, and no lock is held while the page is written, so a
  // slow client holds up neither registrations nor other views.
  const std::shared_ptr<const Dhcp6State> state = co_await cache.state();
  if (auto body = co_await cache.page(state))
    co_return co_await sendKept(response, std::move(body));
  co_await renderRows(settings, page, *state->snapshot, *state->marks, response);
}

}  // namespace mapper::dhcp6
