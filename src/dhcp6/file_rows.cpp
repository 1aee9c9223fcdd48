/*
 * Walks a snapshot's rows in page order and tells for each whether it repeats an earlier one.
 * Given marks, it reads one bit a row; without them it looks each row up in a set of the current
 * run's rows and records the answer. The set holds positions only, so hashing and comparing go
 * back to the snapshot, which must outlive the walk.
 */
#include "dhcp6/file_rows.hpp"

#include <boost/container_hash/hash.hpp>

#include <functional>

namespace mapper::dhcp6 {

std::size_t Dhcp6FileRows::SameCommand::operator()(RowRef ref) const {
  std::size_t hash = rows->runHashes_[ref.client];
  boost::hash_combine(hash, rows->runClient(ref.client).IAIDs[ref.iaid]);
  return hash;
}

// Two IAIDs of one client share the payload, so its texts need no comparing.
bool Dhcp6FileRows::SameCommand::operator()(RowRef a, RowRef b) const {
  const registry::payload& x = rows->runClient(a.client);
  const registry::payload& y = rows->runClient(b.client);
  return x.IAIDs[a.iaid] == y.IAIDs[b.iaid] &&
         (&x == &y || (x.Hostname == y.Hostname && firstDuid(x) == firstDuid(y)));
}

Dhcp6FileRows::Dhcp6FileRows(const settings::Settings& settings,
                             std::span<const SortedClient* const> clients,
                             const std::vector<bool>* known)
    : clients_(clients),
      rows_(settings, clients),
      known_(known),
      seen_(0, SameCommand{this}, SameCommand{this}) {}

const registry::payload& Dhcp6FileRows::runClient(std::uint32_t place) const {
  return *clients_[runStart_ + place]->client;
}

bool Dhcp6FileRows::repeatsInRun() {
  const std::size_t client = rows_.clientIndex();
  if (rows_.iaidIndex() == 0) {
    const SortedClient& current = rows_.client();
    if (row_ == 0 || current.key != runKey_) {
      // Places count from runStart_: in a run starting at client 5, client 7 has place 2. Entries
      // kept across a new key would point at other clients.
      seen_.clear();
      runHashes_.clear();
      runStart_ = client;
      runKey_ = current.key;
    }
    // Computed once a client, and stored before the insert below, whose hashing reads it by place.
    std::size_t hash = std::hash<std::string_view>()(current.client->Hostname);
    boost::hash_combine(hash, std::hash<std::string_view>()(firstDuid(*current.client)));
    runHashes_.push_back(hash);
  }
  const RowRef ref{static_cast<std::uint32_t>(client - runStart_),
                   static_cast<std::uint32_t>(rows_.iaidIndex())};
  return !seen_.insert(ref).second;
}

const payloadHelper* Dhcp6FileRows::next() {
  const payloadHelper* row = rows_.next();
  current_ = row;
  if (row == nullptr) return nullptr;
  if (known_ != nullptr) {
    repeated_ = (*known_)[row_];
  } else {
    repeated_ = repeatsInRun();
    marks_.push_back(repeated_);
  }
  ++row_;
  return row;
}

// Needs a row from next() first: current_ is null before the first and after the last.
Omitted Dhcp6FileRows::omitted() const {
  // A repeat is left out first: its first row has given the command or the comment already.
  if (repeated_) return Omitted::repeat;
  return current_->CalculatedIPv6.empty() ? Omitted::noAddress : Omitted::no;
}

}  // namespace mapper::dhcp6
