#include "dhcp6/row_marks.hpp"

#include <boost/container_hash/hash.hpp>

namespace mapper::dhcp6 {

std::size_t MarksFinder::SameCommand::operator()(RunRef ref) const {
  std::size_t hash = finder->runClients_[ref.client].first;
  boost::hash_combine(hash, finder->runClient(ref.client).IAIDs[ref.iaid]);
  boost::hash_combine(hash, finder->runAddress(ref).value_or(0));
  return hash;
}

bool MarksFinder::SameCommand::operator()(RunRef a, RunRef b) const {
  const registry::payload& x = finder->runClient(a.client);
  const registry::payload& y = finder->runClient(b.client);
  return x.IAIDs[a.iaid] == y.IAIDs[b.iaid] && finder->runAddress(a) == finder->runAddress(b) &&
         (&x == &y || (x.Hostname == y.Hostname && firstDuid(x) == firstDuid(y)));
}

MarksFinder::MarksFinder(const settings::Settings& settings,
                         std::span<const SortedClient* const> clients, Recency recency)
    : settings_(settings),
      clients_(clients),
      recency_(std::move(recency)),
      seen_(0, SameCommand{this}, SameCommand{this}) {
  rows_.emplace(settings_, clients_, false);
}

const registry::payload& MarksFinder::runClient(std::uint32_t place) const {
  return *clients_[runStart_ + place]->client;
}

std::optional<std::uint32_t> MarksFinder::runAddress(RunRef ref) const {
  const registry::payload& client = runClient(ref.client);
  if (ref.iaid < client.IPv4s.size()) return client.IPv4s[ref.iaid];
  return runClients_[ref.client].second;
}

std::pair<bool, RowPlace> MarksFinder::repeatsInRun() {
  const std::size_t client = rows_->clientIndex();
  const RowPlace place{static_cast<std::uint32_t>(client),
                       static_cast<std::uint32_t>(rows_->iaidIndex())};
  if (place.iaid == 0) {
    const SortedClient& current = rows_->client();
    if (row_ == 0 || current.key != runKey_) {
      seen_.clear();
      runClients_.clear();
      runStart_ = client;
      runKey_ = current.key;
    }
    std::size_t hash = std::hash<std::string_view>()(current.client->Hostname);
    boost::hash_combine(hash, std::hash<std::string_view>()(firstDuid(*current.client)));
    runClients_.emplace_back(hash, rows_->clientValues().Address);
    clientRecency_ = recency_(current);
  }
  const auto [first, added] =
      seen_.insert({static_cast<std::uint32_t>(client - runStart_), place.iaid});
  if (added) return {false, place};
  return {true, {static_cast<std::uint32_t>(runStart_ + first->client), first->iaid}};
}

void MarksFinder::claim(std::uint32_t address, RowPlace keeper) {
  const Holder claim{clientRecency_, static_cast<std::uint32_t>(rows_->iaidIndex()), keeper};
  const auto [held, added] = holders_.try_emplace(address, claim);
  if (added) return;
  Holder& holder = held->second;
  // Of claims equally recent, from one registration, the first IAID's stands; the earlier row
  // in page order keeps an address otherwise.
  if (claim.recency > holder.recency ||
      (claim.recency == holder.recency && claim.iaid < holder.iaid))
    holder = claim;
}

void MarksFinder::mark(const payloadHelper& row) {
  const RowPlace place{static_cast<std::uint32_t>(rows_->clientIndex()),
                       static_cast<std::uint32_t>(rows_->iaidIndex())};
  bool lost = false;
  if (marks_.repeats[row_]) {
    omitted_ = Omitted::repeat;
  } else if (!row.Address) {
    omitted_ = Omitted::noAddress;
  } else if (const RowPlace holder = holders_.find(*row.Address)->second.row; holder != place) {
    omitted_ = Omitted::conflict;
    lost = true;
    marks_.holders.push_back(holder);
    ++marks_.conflicts;
  } else {
    omitted_ = Omitted::no;
    ++marks_.commands;
  }
  marks_.lostAddress.push_back(lost);
}

const payloadHelper* MarksFinder::next() {
  const payloadHelper* row = rows_->next();
  if (row == nullptr && !second_) {
    second_ = true;
    row_ = 0;
    rows_.emplace(settings_, clients_, false);
    row = rows_->next();
  }
  if (row == nullptr) {
    // What only the walks needed goes before the marks are kept.
    seen_ = {};
    runClients_ = {};
    holders_ = {};
    return nullptr;
  }
  if (second_) {
    mark(*row);
  } else {
    const auto [repeat, keeper] = repeatsInRun();
    marks_.repeats.push_back(repeat);
    if (row->Address) claim(*row->Address, keeper);
  }
  ++row_;
  return row;
}

std::size_t MarksFinder::bytesPerRow() {
  // A flat table grows to twice its slots once 7/8 are used, so after growing it uses fewer
  // than half of them, while the old slots are still held; each slot has a byte of metadata
  // and a little of its group's.
  constexpr std::size_t slot = sizeof(std::pair<const std::uint32_t, Holder>) + 2;
  // Two bits a row, and a holder for each row left out over its address, in vectors that grow
  // to twice their size.
  return 4 * slot + 2 * sizeof(RowPlace) + 1;
}

Dhcp6FileRows::Dhcp6FileRows(const settings::Settings& settings,
                             std::span<const SortedClient* const> clients, const RowMarks& marks)
    : rows_(settings, clients), marks_(marks) {}

const payloadHelper* Dhcp6FileRows::next() {
  const payloadHelper* row = rows_.next();
  if (row == nullptr) return nullptr;
  if (marks_.repeats[row_]) {
    omitted_ = Omitted::repeat;
  } else if (marks_.lostAddress[row_]) {
    omitted_ = Omitted::conflict;
    ++conflicts_;
  } else {
    omitted_ = row->CalculatedIPv6.empty() ? Omitted::noAddress : Omitted::no;
  }
  ++row_;
  return row;
}

void Dhcp6FileRows::seek(const RowRef& row) {
  rows_.seek(row.client, row.iaid);
  row_ = row.row;
  conflicts_ = row.conflictsBefore;
}

RowName rowName(std::span<const SortedClient* const> clients, RowPlace place) {
  const registry::payload& client = *clients[place.client]->client;
  return {client.Hostname, firstDuid(client), client.IAIDs[place.iaid]};
}

}  // namespace mapper::dhcp6
