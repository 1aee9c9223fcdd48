// The DHCPv6 page's reservations as files to download: a PowerShell script of its commands and
// a CSV table for Import-Csv, kept whole per state of the registry, or streamed from its
// snapshot for each view when the state keeps none.
#include "dhcp6/file_lines.hpp"
#include "dhcp6/handlers.hpp"
#include "dhcp6/page_cache.hpp"
#include "dhcp6/row_marks.hpp"
#include "dhcp6/splice.hpp"
#include "limits/limits.hpp"
#include "yield/yield.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mapper::dhcp6 {

namespace {

// Rows left out write nothing, so a walk also counts the bytes of the client text it has
// looked at and lets the thread's other work run after each flush's worth of them.
class Pace {
 public:
  bool due(const payloadHelper& row) {
    walked_ += kRowCost + row.Hostname.size() + row.DUID.size() + row.NameArgument.size() +
               row.DuidArgument.size();
    if (walked_ < kLimits.http.flushThreshold) return false;
    walked_ = 0;
    return true;
  }

 private:
  // What a row's fixed texts and its derivation weigh besides the client's text.
  static constexpr std::size_t kRowCost = 128;
  std::size_t walked_ = 0;
};

// What makes a reservation file: its type and name, the cache's body of it, the opening
// written after the byte order mark, and the line for each row that `line` keeps (it says
// whether it wrote one, told whether and why the script leaves the row out, and for a row
// whose address another keeps, which).
// The writers are passed as named objects, never temporaries: g++ 12 destroys a temporary with a
// destructor twice when it is an argument of a co_awaited coroutine.
struct ScriptWriter {
  static constexpr std::string_view type = "text/plain; charset=utf-8";
  static constexpr std::string_view filename = "dhcp6-reservierungen.ps1";
  static constexpr auto kept = &PageCache::script;
  void opening(std::string& body, const RowMarks& marks) const {
    appendCount(body, marks.commands);
  }
  bool line(std::string& body, const payloadHelper& row, Omitted omitted,
            const RowName& holder) const {
    appendScriptLine(body, row, omitted, &holder);
    return true;
  }
};

struct CsvWriter {
  static constexpr std::string_view type = "text/csv; charset=utf-8";
  static constexpr std::string_view filename = "dhcp6-reservierungen.csv";
  static constexpr auto kept = &PageCache::csv;
  const settings::Settings& settings;
  std::string name{};  // each row's name, written in place
  void opening(std::string& body, const RowMarks&) const { appendCsvHeader(body, settings); }
  bool line(std::string& body, const payloadHelper& row, Omitted omitted, const RowName&) {
    if (!csvKeeps(settings, row, omitted)) return false;
    appendCsvRow(body, settings, row, name);
    return true;
  }
};

// Where a file's lines go: after each one, `next` says whether to go on.
class FileOut {
 public:
  virtual ~FileOut() = default;
  virtual boost::asio::awaitable<bool> next(std::string& body) = 0;
};

// Into memory, within a limit.
class KeptFile final : public FileOut {
 public:
  explicit KeptFile(std::size_t limit) : limit_(limit) {}
  boost::asio::awaitable<bool> next(std::string& body) override {
    if (body.size() > limit_) co_return false;
    if (body.size() - written_ >= kLimits.http.flushThreshold) {
      written_ = body.size();
      co_await yield::toOtherWork();
    }
    co_return true;
  }

 private:
  std::size_t limit_;
  std::size_t written_ = 0;
};

// To the response, a flush at a time.
class StreamedFile final : public FileOut {
 public:
  explicit StreamedFile(http::Response& response) : response_(response) {}
  boost::asio::awaitable<bool> next(std::string&) override {
    co_await response_.flush();
    co_return !response_.stopped();
  }

 private:
  http::Response& response_;
};

// The file's bytes into `body`, each repeat of a row skipped; false when `out` stopped them.
template <class Writer>
boost::asio::awaitable<bool> writeFile(const Dhcp6Snapshot& snapshot, const RowMarks& marks,
                                       Writer& writer, BodyRows& rows, std::string& body,
                                       FileOut& out) {
  body.append(kBom);
  writer.opening(body, marks);
  Pace pace;
  while (const payloadHelper* row = rows.next()) {
    if (pace.due(*row)) co_await yield::toOtherWork();
    const Omitted omitted = rows.omitted();
    if (omitted == Omitted::repeat) continue;
    const RowName holder =
        omitted == Omitted::conflict ? rowName(snapshot.sorted, rows.holder()) : RowName{};
    if (!writer.line(body, *row, omitted, holder)) continue;
    if (!co_await out.next(body)) co_return false;
  }
  co_return true;
}

template <class Writer>
boost::asio::awaitable<std::shared_ptr<const KeptText>> keepFile(
    const settings::Settings& settings, const Dhcp6Snapshot& snapshot, const RowMarks& marks,
    const std::vector<RowRef>* only, Writer& writer, std::size_t limit) {
  auto body = std::make_shared<KeptText>();
  // A whole file is made at its bound's size at once, as the page is.
  if (only == nullptr) body->text.reserve(limit);
  BodyRows rows(settings, snapshot.sorted, marks, only, &body->text, &body->rows);
  KeptFile out(limit);
  if (!co_await writeFile(snapshot, marks, writer, rows, body->text, out) ||
      body->text.size() > limit)
    co_return nullptr;
  co_return body;
}

void startFile(http::Response& response, std::string_view type, std::string_view name) {
  response.setStatus(200);
  response.setHeader("Content-Type", type);
  response.setHeader("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
}

// The state's file: kept whole, or streamed from its snapshot.
template <class Writer>
boost::asio::awaitable<void> sendFile(const settings::Settings& settings, PageCache& cache,
                                      http::Response& response, Writer& writer) {
  const std::shared_ptr<const Dhcp6State> state = co_await cache.state();
  startFile(response, Writer::type, Writer::filename);
  if (auto body = co_await (cache.*Writer::kept)(state))
    co_return co_await response.finishShared(std::move(body));
  StreamedFile out(response);
  BodyRows rows(settings, state->snapshot->sorted, *state->marks);
  co_await writeFile(*state->snapshot, *state->marks, writer, rows, response.body(), out);
}

}  // namespace

boost::asio::awaitable<RowMarks> findMarks(const settings::Settings& settings,
                                           const Dhcp6Snapshot& snapshot) {
  const Recency recency = [&snapshot](const SortedClient& client) {
    return snapshot.recencyOf(client);
  };
  MarksFinder finder(settings, snapshot.sorted, recency);
  Pace pace;
  while (const payloadHelper* row = finder.next())
    if (pace.due(*row)) co_await yield::toOtherWork();
  co_return finder.take();
}

boost::asio::awaitable<std::shared_ptr<const KeptText>> buildScript(
    const settings::Settings& settings, const Dhcp6Snapshot& snapshot, const RowMarks& marks,
    const std::vector<RowRef>* only, std::size_t limit) {
  ScriptWriter writer;
  co_return co_await keepFile(settings, snapshot, marks, only, writer, limit);
}

boost::asio::awaitable<std::shared_ptr<const KeptText>> buildCsv(const settings::Settings& settings,
                                                                 const Dhcp6Snapshot& snapshot,
                                                                 const RowMarks& marks,
                                                                 const std::vector<RowRef>* only,
                                                                 std::size_t limit) {
  CsvWriter writer{settings};
  co_return co_await keepFile(settings, snapshot, marks, only, writer, limit);
}

boost::asio::awaitable<void> getdhcp6Script(const settings::Settings& settings, PageCache& cache,
                                            http::Response& response) {
  ScriptWriter writer;
  co_await sendFile(settings, cache, response, writer);
}

boost::asio::awaitable<void> getdhcp6Csv(const settings::Settings& settings, PageCache& cache,
                                         http::Response& response) {
  CsvWriter writer{settings};
  co_await sendFile(settings, cache, response, writer);
}

}  // namespace mapper::dhcp6
