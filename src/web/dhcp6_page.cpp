#include "html/escape.hpp"
#include "page/page.hpp"
#include "web/dhcp6_file_rows.hpp"
#include "web/dhcp6_rows.hpp"
#include "web/dhcp6_view.hpp"
#include "web/page_files.hpp"
#include "web/pages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mapper::web {

using page::renderPage;
using page::startPage;

namespace {

// The settings' values are page fields, escaped once per page instead of once per row.
const templating::Schema kDhcp6Schema{
    .texts = {"DhcpServer", "Dhcp6Scope"},
    .list = "Rows",
    .rowTexts = {"Hostname", "DUID", "CalculatedIPv4", "CalculatedIPv6", "IAID", "NameArgument",
                 "DuidArgument", "Omitted"},
};
// The one row field that differs between the rows of a client.
constexpr std::size_t kIaidField = 4;
// Why the script leaves the row out, empty when it holds its command.
constexpr std::size_t kOmittedField = 7;

// The marks, by Omitted; the page's "Alle kopieren" copies the rows without one.
constexpr std::string_view kOmittedMarks[] = {"", "repeat", "no-ipv6"};
constexpr std::size_t kOmittedMarkMax =
    std::ranges::max(kOmittedMarks, {}, &std::string_view::size).size();

void rowFields(const payloadHelper& row, std::span<std::string_view> fields) {
  fields[0] = row.Hostname;
  fields[1] = row.DUID;
  fields[2] = row.CalculatedIPv4;
  fields[3] = row.CalculatedIPv6;
  fields[kIaidField] = row.IAID;
  fields[5] = row.NameArgument;
  fields[6] = row.DuidArgument;
}

// The rows as the page shows them, each marked as the script's walk of the same snapshot
// found it (its marks of repeats given), so both keep the same rows.
class PageRows final : public templating::RowSource {
 public:
  PageRows(const Settings& settings, std::span<const SortedClient* const> clients,
           const std::vector<bool>& repeats)
      : rows_(settings, clients, &repeats) {}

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

// The page's values over a row source. The values point into the object, so it stays where
// it was made.
struct Dhcp6Values {
  Dhcp6Values(const Settings& settings, templating::RowSource* rows)
      : texts{settings.dhcpServer, settings.ulaPrefix} {
    values.rows = rows;
  }
  Dhcp6Values(const Dhcp6Values&) = delete;
  Dhcp6Values& operator=(const Dhcp6Values&) = delete;

  std::string_view texts[2];
  templating::PageValues values{.texts = texts};
};

// `count` rows of the same fields, for measuring the template.
class SameRows final : public templating::RowSource {
 public:
  SameRows(std::span<const std::string_view> row, std::size_t count) : row_(row), left_(count) {}

  bool next(std::span<std::string_view> fields) override {
    if (left_ == 0) return false;
    --left_;
    std::copy(row_.begin(), row_.end(), fields.begin());
    return true;
  }

 private:
  std::span<const std::string_view> row_;
  std::size_t left_;
};

std::size_t pageSize(const Settings& settings, const templating::Template& page,
                     std::span<const std::string_view> row, std::size_t count) {
  SameRows rows(row, count);
  const Dhcp6Values data(settings, &rows);
  std::string out;
  // Measured once at start, before any server runs, on a context of its own.
  boost::asio::io_context context;
  boost::asio::co_spawn(context,
                        page.renderInto(out, data.values, std::numeric_limits<std::size_t>::max(),
                                        http::Response::kFlushThreshold),
                        boost::asio::detached);
  context.run();
  return out.size();
}

std::size_t escapedSize(std::string_view text, std::string& scratch) {
  scratch.clear();
  html::appendEscaped(scratch, text);
  return scratch.size();
}

// The page to keep, or none when it is larger than the view keeps.
boost::asio::awaitable<std::shared_ptr<const std::string>> renderKept(
    const Settings& settings, const templating::Template& page, const Dhcp6Snapshot& snapshot,
    const Dhcp6View::FileFacts& facts) {
  PageRows rows(settings, snapshot.sorted, facts.repeats);
  const Dhcp6Values data(settings, &rows);
  std::string body;
  if (!co_await page.renderInto(body, data.values, Dhcp6View::kKeptMax,
                                http::Response::kFlushThreshold))
    co_return nullptr;
  // The kept page holds no spare capacity from growing while it was written.
  body.shrink_to_fit();
  co_return std::make_shared<const std::string>(std::move(body));
}

// The page rendering step over the snapshot's rows, streamed.
boost::asio::awaitable<void> renderRows(const Settings& settings, const templating::Template& page,
                                        const Dhcp6Snapshot& snapshot,
                                        const Dhcp6View::FileFacts& facts,
                                        http::Response& response) {
  PageRows rows(settings, snapshot.sorted, facts.repeats);
  const Dhcp6Values data(settings, &rows);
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

std::expected<templating::Template, Error> prepareDhcp6Page() {
  return templating::Template::prepare("dhcp6.html", kDhcp6Schema, pageFiles());
}

// Rows of empty fields give the fixed part of a row; a field of known length alone gives how
// often a row shows it. A row's size is then exact, whatever the field values, but for the
// mark of a row the script leaves out: whether a row repeats another depends on the other
// clients, so every row is weighed with the longest mark, which bounds what any row shows.
Dhcp6Weigher::Dhcp6Weigher(const Settings& settings, const templating::Template& page)
    : settings_(settings), uses_(kDhcp6Schema.rowTexts.size()) {
  constexpr std::size_t kProbe = 64;
  const std::string probe(kProbe, 'x');
  const std::string mark(kOmittedMarkMax, 'x');
  std::vector<std::string_view> row(uses_.size());
  frame_ = pageSize(settings, page, row, 0);
  row[kOmittedField] = mark;
  fixedRow_ = pageSize(settings, page, row, 1) - frame_;
  for (std::size_t field = 0; field < row.size(); ++field) {
    if (field == kOmittedField) continue;
    row[field] = probe;
    uses_[field] = (pageSize(settings, page, row, 1) - frame_ - fixedRow_) / kProbe;
    row[field] = {};
  }
}

std::size_t Dhcp6Weigher::rowBytes(const payload& client) const {
  if (client.IAIDs.empty()) return 0;
  const SortedClient entry{&client, {}};
  const SortedClient* const one[] = {&entry};
  Dhcp6Rows rows(settings_, one);
  std::vector<std::string_view> fields(uses_.size());
  std::string scratch;
  const payloadHelper* row = rows.next();
  rowFields(*row, fields);
  std::size_t perRow = fixedRow_;
  for (std::size_t field = 0; field < fields.size(); ++field)
    if (field != kIaidField) perRow += uses_[field] * escapedSize(fields[field], scratch);
  std::size_t size = perRow * client.IAIDs.size();
  for (; row != nullptr; row = rows.next())
    size += uses_[kIaidField] * escapedSize(row->IAID, scratch);
  return size;
}

std::size_t Dhcp6Weigher::operator()(const payload& client) const {
  return rowBytes(client) + snapshotCost(client);
}

boost::asio::awaitable<void> getdhcp6(const Settings& settings, const templating::Template& page,
                                      Dhcp6View& view, http::Response& response) {
  // The snapshot keeps what it shows alive, and no lock is held while the page is written,
  // so a slow client holds up neither registrations nor other views.
  const std::shared_ptr<const Dhcp6Snapshot> snapshot = view.snapshot();
  std::shared_ptr<const std::string> body = view.kept(*snapshot);
  if (body) co_return co_await sendKept(response, std::move(body));
  // The page marks the rows the script leaves out from the facts of the script's own walk, so
  // a page streamed for each view remembers one bit a row, never the rows it has seen.
  const auto facts = co_await fileFacts(settings, view, *snapshot, false);
  // Another view may have kept the page while this one waited for the facts.
  body = view.kept(*snapshot);
  if (!body) {
    if (auto render = view.startRender(*snapshot)) {
      body = co_await renderKept(settings, page, *snapshot, *facts);
      render->keep(body);
    }
  }
  if (body) {
    co_await sendKept(response, std::move(body));
  } else {
    co_await renderRows(settings, page, *snapshot, *facts, response);
  }
}

}  // namespace mapper::web
