// The DHCPv6 page's reservations as files to download: a PowerShell script of its commands and
// a CSV table for Import-Csv. Both stream from the cache's snapshot as the page does.
#include "dhcp6/handlers.hpp"
#include "dhcp6/page_cache.hpp"
#include "dhcp6/powershell_quote.hpp"
#include "dhcp6/reservation_command.hpp"
#include "dhcp6/row_marks.hpp"
#include "http/limits.hpp"
#include "yield/yield.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mapper::dhcp6 {

namespace {

// Windows PowerShell 5.1 reads a script without a byte order mark as ANSI, and Excel a CSV file
// likewise.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kLineEnd = "\r\n";
// How often a view waiting for another's walk looks again.
constexpr std::chrono::milliseconds kWalkPoll{2};

// Rows left out write nothing, so a walk also counts the bytes of the client text it has
// looked at and lets the thread's other work run after each flush's worth of them.
class Pace {
 public:
  bool due(const payloadHelper& row) {
    walked_ += kRowCost + row.Hostname.size() + row.DUID.size() + row.NameArgument.size() +
               row.DuidArgument.size();
    if (walked_ < http::kFlushThreshold) return false;
    walked_ = 0;
    return true;
  }

 private:
  // What a row's fixed texts and its derivation weigh besides the client's text.
  static constexpr std::size_t kRowCost = 128;
  std::size_t walked_ = 0;
};

void appendDecimal(std::string& out, std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void appendRowName(std::string& out, std::string_view hostname, std::string_view duid,
                   std::string_view iaid) {
  out.append("Hostname \"");
  appendCommentText(out, hostname);
  out.append("\", DUID \"");
  appendCommentText(out, duid);
  out.append("\", IAID ").append(iaid);
}

// A row the script holds no command for is a comment naming the client instead: one without an
// IPv6 address, or one whose address another row keeps, which it names too.
void appendScriptLine(std::string& out, const payloadHelper& row, Omitted omitted,
                      const RowName* holder) {
  if (omitted == Omitted::no) {
    appendCommand(out, row);
  } else if (omitted == Omitted::conflict) {
    out.append("# Adresse ");
    appendCommentText(out, row.CalculatedIPv6);
    out.append(" schon vergeben, kein Befehl: ");
    appendRowName(out, row.Hostname, row.DUID, row.IAID);
    out.append("; die Adresse erhält ");
    std::string iaid;
    appendDecimal(iaid, holder->iaid);
    appendRowName(out, holder->hostname, holder->duid, iaid);
  } else {
    out.append("# Keine IPv6-Adresse ableitbar, kein Befehl: ");
    appendRowName(out, row.Hostname, row.DUID, row.IAID);
  }
  out.append(kLineEnd);
}

void appendCount(std::string& out, std::size_t commands) {
  out.append("# ");
  appendDecimal(out, commands);
  out.append(commands == 1 ? " Reservierungsbefehl" : " Reservierungsbefehle");
  out.append(kLineEnd);
}

// Whether the row has a line in the CSV: it needs an address, and every value written raw. A
// terminal that shows the file (cat, type) acts on control characters, and the bidi controls
// change how a line reads; CSV quoting guards only CR and LF. The script builds such values
// with [char], which a CSV field cannot, so a row holding any other of them is left out.
bool csvKeeps(const settings::Settings& settings, const payloadHelper& row, Omitted omitted) {
  return omitted == Omitted::no && standsRaw(row.Hostname) && standsRaw(row.DUID) &&
         standsRaw(settings.dhcpServer) && standsRaw(settings.ulaPrefix) &&
         standsRaw(settings.dhcpDomain);
}

// A spreadsheet reads a cell that starts like this as a formula.
bool formulaStart(std::string_view field) {
  if (field.empty()) return false;
  switch (field.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\r':
      return true;
    default:
      return false;
  }
}

bool needsQuotes(char c) {
  return c == '"' || c == ',' || c == '\r' || c == '\n';
}

// One field with RFC 4180 quoting, and a leading "'" where a spreadsheet would see a formula.
void appendCsvField(std::string& out, std::string_view field) {
  const bool quoted = std::any_of(field.begin(), field.end(), needsQuotes);
  if (quoted) out.push_back('"');
  if (formulaStart(field)) out.push_back('\'');
  if (!quoted) {
    out.append(field);
    return;
  }
  for (auto quote = field.find('"'); quote != std::string_view::npos; quote = field.find('"')) {
    out.append(field.substr(0, quote + 1)).push_back('"');
    field.remove_prefix(quote + 1);
  }
  out.append(field).push_back('"');
}

// Without a server the command acts on the computer it runs on, and so does the table without
// its column, where an empty ComputerName would be an argument the cmdlet refuses.
void appendCsvHeader(std::string& out, const settings::Settings& settings) {
  if (!settings.dhcpServer.empty()) out.append("ComputerName,");
  out.append("Prefix,IPAddress,ClientDuid,Iaid,Name,Description").append(kLineEnd);
}

// The row's command as the named values Add-DhcpServerv6Reservation takes from a pipeline.
void appendCsvRow(std::string& out, const settings::Settings& settings, const payloadHelper& row,
                  std::string& name) {
  name.assign(row.Hostname).append(".").append(settings.dhcpDomain);
  if (!settings.dhcpServer.empty()) {
    appendCsvField(out, settings.dhcpServer);
    out.push_back(',');
  }
  for (const std::string_view field : {std::string_view(settings.ulaPrefix), row.CalculatedIPv6,
                                       row.DUID, row.IAID, std::string_view(name)}) {
    appendCsvField(out, field);
    out.push_back(',');
  }
  out.append("Auto-reserved after rollout").append(kLineEnd);
}

// The walk over all rows of a snapshot for its marks, which the cache then keeps. A HEAD needs
// to know no more than that a file streams, so its walk stops once the lines of both files
// reach a flush's worth, and it gets nothing then; lines exist only in the second walk, when
// the rows are marked.
boost::asio::awaitable<std::shared_ptr<const PageCache::RowMarks>> walkForMarks(
    const settings::Settings& settings, PageCache& cache, const Dhcp6Snapshot& snapshot,
    bool head) {
  const Recency recency = [&cache, &snapshot](const SortedClient& client) {
    return cache.recency(snapshot, client);
  };
  MarksFinder finder(settings, snapshot.sorted, recency);
  Pace pace;
  std::string script;
  std::string csv;
  std::string name;
  while (const payloadHelper* row = finder.next()) {
    if (pace.due(*row)) co_await yield::toOtherWork();
    if (!head || !finder.marking()) continue;
    const Omitted omitted = finder.omitted();
    if (omitted == Omitted::repeat) continue;
    if (script.size() < http::kFlushThreshold) {
      const RowName holder =
          omitted == Omitted::conflict ? rowName(snapshot.sorted, finder.holder()) : RowName{};
      appendScriptLine(script, *row, omitted, &holder);
    }
    if (csv.size() < http::kFlushThreshold && csvKeeps(settings, *row, omitted))
      appendCsvRow(csv, settings, *row, name);
    if (script.size() >= http::kFlushThreshold && csv.size() >= http::kFlushThreshold)
      co_return nullptr;
  }
  auto marks = std::make_shared<const PageCache::RowMarks>(finder.take());
  cache.keepRowMarks(snapshot, marks);
  co_return marks;
}

}  // namespace

// While another view walks, this one waits for what it finds.
boost::asio::awaitable<std::shared_ptr<const PageCache::RowMarks>> rowMarksFor(
    const settings::Settings& settings, PageCache& cache, const Dhcp6Snapshot& snapshot,
    bool head) {
  for (;;) {
    if (auto known = cache.rowMarks(snapshot)) co_return known;
    if (const auto walk = cache.startMarksWalk()) {
      // The walk it waited for may have been of this snapshot.
      if (auto known = cache.rowMarks(snapshot)) co_return known;
      co_return co_await walkForMarks(settings, cache, snapshot, head);
    }
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kWalkPoll);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

namespace {

// Without marks a file is at least a flush long, and the response is a HEAD, whose head goes
// out as a streamed GET's would at the first flush with the buffer dropped unsent; a flush's
// worth of anything stands in for the lines, so they are neither walked again nor remembered.
boost::asio::awaitable<void> sendStreamedHead(http::Response& response) {
  response.body().resize(http::kFlushThreshold);
  co_await response.flush();
}

void startFile(http::Response& response, std::string_view type, std::string_view name) {
  response.setStatus(200);
  response.setHeader("Content-Type", type);
  response.setHeader("Content-Disposition", "attachment; filename=\"" + std::string(name) + "\"");
}

// What makes a reservation file: its type and name, the opening written after the byte order
// mark, and the line for each row that `writeLine` keeps (it says whether it wrote one, told
// whether and why the script leaves the row out, and for a row whose address another keeps,
// which).
template <class Opening, class Line>
struct FileFormat {
  std::string_view type;
  std::string_view filename;
  const Opening& writeOpening;
  Line& writeLine;
};

// A reservation file in `format`, streamed from the cache's snapshot, each repeat of a row
// skipped.
template <class Opening, class Line>
boost::asio::awaitable<void> sendFile(const settings::Settings& settings, PageCache& cache,
                                      const http::Request& request, http::Response& response,
                                      const FileFormat<Opening, Line>& format) {
  const std::shared_ptr<const Dhcp6Snapshot> snapshot = cache.snapshot();
  const auto marks = co_await rowMarksFor(settings, cache, *snapshot, request.method == "HEAD");
  startFile(response, format.type, format.filename);
  if (!marks) co_return co_await sendStreamedHead(response);
  std::string& body = response.body();
  body.append(kBom);
  format.writeOpening(body, *marks);
  Dhcp6FileRows rows(settings, snapshot->sorted, *marks);
  Pace pace;
  while (const payloadHelper* row = rows.next()) {
    if (pace.due(*row)) co_await yield::toOtherWork();
    const Omitted omitted = rows.omitted();
    if (omitted == Omitted::repeat) continue;
    const RowName holder =
        omitted == Omitted::conflict ? rowName(snapshot->sorted, rows.holder()) : RowName{};
    if (!format.writeLine(body, *row, omitted, holder)) continue;
    co_await response.flush();
    if (response.stopped()) co_return;
  }
}

}  // namespace

// The writers and their format are named locals, not temporaries: g++ 12 destroys a closure with
// a destructor twice when it is a temporary argument of a co_awaited coroutine.
boost::asio::awaitable<void> getdhcp6Script(const settings::Settings& settings, PageCache& cache,
                                            const http::Request& request,
                                            http::Response& response) {
  const auto opening = [](std::string& body, const PageCache::RowMarks& marks) {
    appendCount(body, marks.commands);
  };
  auto line = [](std::string& body, const payloadHelper& row, Omitted omitted,
                 const RowName& holder) {
    appendScriptLine(body, row, omitted, &holder);
    return true;
  };
  const FileFormat script{"text/plain; charset=utf-8", "dhcp6-reservierungen.ps1", opening, line};
  co_await sendFile(settings, cache, request, response, script);
}

boost::asio::awaitable<void> getdhcp6Csv(const settings::Settings& settings, PageCache& cache,
                                         const http::Request& request, http::Response& response) {
  const auto opening = [&settings](std::string& body, const PageCache::RowMarks&) {
    appendCsvHeader(body, settings);
  };
  std::string name;  // each row's name, written in place
  auto line = [&](std::string& body, const payloadHelper& row, Omitted omitted, const RowName&) {
    if (!csvKeeps(settings, row, omitted)) return false;
    appendCsvRow(body, settings, row, name);
    return true;
  };
  const FileFormat csv{"text/csv; charset=utf-8", "dhcp6-reservierungen.csv", opening, line};
  co_await sendFile(settings, cache, request, response, csv);
}

}  // namespace mapper::dhcp6
