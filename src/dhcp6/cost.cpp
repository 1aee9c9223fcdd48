#include "dhcp6/cost.hpp"

#include "dhcp6/file_lines.hpp"
#include "dhcp6/page_fields.hpp"
#include "dhcp6/row_marks.hpp"
#include "dhcp6/rows.hpp"
#include "dhcp6/snapshot.hpp"
#include "html/escape.hpp"
#include "http/response.hpp"
#include "limits/limits.hpp"
#include "memory/heap_cost.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace mapper::dhcp6 {

namespace {

// `count` rows of the same fields, for measuring the template.
class SameRows final : public templating::FieldRows {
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

std::size_t pageSize(const settings::Settings& settings, const templating::Template& page,
                     std::span<const std::string_view> row, std::size_t count) {
  SameRows rows(row, count);
  const PageFields data(settings, &rows, ConflictCount::longest());
  std::string out;
  // Measured once at start, before any server runs, on a context of its own.
  boost::asio::io_context context;
  boost::asio::co_spawn(context,
                        page.renderInto(out, data.values, std::numeric_limits<std::size_t>::max(),
                                        kLimits.http.flushThreshold),
                        boost::asio::detached);
  context.run();
  return out.size();
}

// The row fields whose values differ between the rows of a client (the addresses, where it sent
// one per IAID, and the IAID), and the mark, which depends on the other clients.
constexpr std::size_t kIPv4Slot = templating::fieldSlot(kRowFields, "CalculatedIPv4");
constexpr std::size_t kIPv6Slot = templating::fieldSlot(kRowFields, "CalculatedIPv6");
constexpr std::size_t kIaidSlot = templating::fieldSlot(kRowFields, "IAID");
constexpr std::size_t kOmittedSlot = templating::fieldSlot(kRowFields, "Omitted");

std::size_t escapedSize(std::string_view text, std::string& scratch) {
  scratch.clear();
  html::appendEscaped(scratch, text);
  return scratch.size();
}

}  // namespace

// Rows of empty fields give the fixed part of a row; a field of known length alone gives how
// often a row shows it. A row's size is then exact, whatever the field values, but for the
// mark of a row the script leaves out: whether a row repeats another depends on the other
// clients, so every row is weighed with the longest mark, which bounds what any row shows.
RegistrationCost::RegistrationCost(const settings::Settings& settings,
                                   const templating::Template& page)
    : settings_(settings), uses_(kPageSchema.rowTexts.size()) {
  constexpr std::size_t kProbe = 64;
  const std::string probe(kProbe, 'x');
  const std::string mark(kOmittedMarkMax, 'x');
  std::vector<std::string_view> row(uses_.size());
  frame_ = pageSize(settings, page, row, 0);
  row[kOmittedSlot] = mark;
  fixedRow_ = pageSize(settings, page, row, 1) - frame_;
  for (std::size_t field = 0; field < row.size(); ++field) {
    if (field == kOmittedSlot) continue;
    row[field] = probe;
    uses_[field] = (pageSize(settings, page, row, 1) - frame_ - fixedRow_) / kProbe;
    row[field] = {};
  }
  std::string script(kBom);
  appendCount(script, std::numeric_limits<std::size_t>::max());
  std::string csv(kBom);
  appendCsvHeader(csv, settings);
  frames_ = {frame_, script.size(), csv.size()};
}

// The hostname's address texts may be as long as the hostname, so they are measured once per
// client; only an address the client sent is measured on its own row.
std::size_t RegistrationCost::rowBytes(const registry::payload& client) const {
  if (client.IAIDs.empty()) return 0;
  const SortedClient entry{&client, {}};
  const SortedClient* const one[] = {&entry};
  Dhcp6Rows rows(settings_, one);
  std::vector<std::string_view> fields(uses_.size());
  std::string scratch;
  const payloadHelper* row = rows.next();
  rowFields({row, {}}, fields);
  std::size_t perRow = fixedRow_;
  for (std::size_t field = 0; field < fields.size(); ++field)
    if (field != kIPv4Slot && field != kIPv6Slot && field != kIaidSlot)
      perRow += uses_[field] * escapedSize(fields[field], scratch);
  const ClientValues& derived = rows.clientValues();
  const std::size_t derivedBytes = uses_[kIPv4Slot] * escapedSize(derived.CalculatedIPv4, scratch) +
                                   uses_[kIPv6Slot] * escapedSize(derived.CalculatedIPv6, scratch);
  std::size_t size = perRow * client.IAIDs.size();
  for (; row != nullptr; row = rows.next()) {
    size += uses_[kIaidSlot] * escapedSize(row->IAID, scratch);
    size += rows.iaidIndex() < client.IPv4s.size()
                ? uses_[kIPv4Slot] * escapedSize(row->CalculatedIPv4, scratch) +
                      uses_[kIPv6Slot] * escapedSize(row->CalculatedIPv6, scratch)
                : derivedBytes;
  }
  return size;
}

// A row without an address is a comment in the script and has no line in the CSV. Whether a
// row with one is a command or a comment depends on the other clients, so it is weighed with
// the longer of the two, a conflict's comment naming the row itself as the one that keeps the
// address, and with its CSV line; a state whose script outgrows what its clients were weighed
// with (an address kept by a far longer name than the rows that name it) streams it instead.
// The lines of a client's rows are the same texts around their IAID and address, neither of
// which is ever escaped or quoted on its own, so one row of each kind (with the address the
// client sent, or the hostname's) is written out and the others are weighed by how long their
// IAID and address are: a client of many IAIDs and a long name costs no more than its page.
OutputBytes RegistrationCost::bytes(const registry::payload& client) const {
  struct Measured {
    bool done = false;
    std::size_t iaid = 0;
    std::size_t address = 0;
    std::size_t noAddress = 0;  // the lines a row with this IAID and address has
    std::size_t command = 0;
    std::size_t conflict = 0;
    std::size_t csv = 0;
  };
  Measured kinds[2];  // rows with the hostname's address, rows with one the client sent
  OutputBytes size{rowBytes(client), 0, 0};
  const SortedClient entry{&client, {}};
  const SortedClient* const one[] = {&entry};
  Dhcp6Rows rows(settings_, one);
  std::string line;
  std::string name;
  const auto measure = [&line](auto&& write) {
    line.clear();
    write();
    return line.size();
  };
  for (const payloadHelper* row = rows.next(); row != nullptr; row = rows.next()) {
    Measured& kind = kinds[rows.iaidIndex() < client.IPv4s.size() ? 1 : 0];
    if (!kind.done) {
      const RowName self{row->Hostname, row->DUID, client.IAIDs[rows.iaidIndex()]};
      kind = {true,
              row->IAID.size(),
              row->CalculatedIPv6.size(),
              measure([&] { appendScriptLine(line, *row, Omitted::noAddress, nullptr); }),
              measure([&] { appendScriptLine(line, *row, Omitted::no, nullptr); }),
              measure([&] { appendScriptLine(line, *row, Omitted::conflict, &self); }),
              measure([&] { appendCsvRow(line, settings_, *row, name); })};
    }
    // Each row's IAID and address against those of the row measured: the conflict's comment
    // holds the IAID twice, every other line once, and each line holds the address once.
    const std::size_t iaid = row->IAID.size() - kind.iaid;
    const std::size_t address = row->CalculatedIPv6.size() - kind.address;
    if (!row->Address) {
      size.script += kind.noAddress + iaid;
      continue;
    }
    size.script += std::max(kind.command + iaid, kind.conflict + 2 * iaid) + address;
    size.csv += kind.csv + iaid + address;
  }
  return size;
}

std::size_t RegistrationCost::operator()(const registry::payload& client) const {
  const OutputBytes size = bytes(client);
  return size.page + size.script + size.csv + snapshotCost(client);
}

// Where each of a row's texts starts in the three kept bodies.
constexpr std::size_t kBodiesPerRow = 3 * sizeof(std::uint32_t);

std::size_t snapshotCost(const registry::payload& client) {
  std::size_t size = sizeof(const registry::payload*);
  if (client.IAIDs.empty()) return size;
  const std::string key = sortKey(client.Hostname);
  return size + memory::dequeCost<SortedClient>() + memory::stringCost(key) +
         sizeof(std::pair<const SortedClient*, std::size_t>) + 2 * sizeof(const SortedClient*) +
         2 * sizeof(std::uint64_t) +
         client.IAIDs.size() * (MarksFinder::bytesPerRow() + 2 * kBodiesPerRow);
}

}  // namespace mapper::dhcp6
