#include "registry/durable_store.hpp"

#include "log/log.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace mapper::registry {

namespace asio = boost::asio;

namespace {

std::string mebibytes(std::size_t bytes) {
  return std::to_string((bytes + (std::size_t{1} << 20) - 1) >> 20) + " MiB";
}

std::string loadedLine(const StoredRegistrations& stored) {
  return std::to_string(stored.ids.size()) + " Clients, " + std::to_string(stored.skipped) +
         " Zeilen übersprungen";
}

// Said once per reading: what was read is served in full, but nothing more is taken.
void logOverBudget(const std::string& path, const Registry& clients) {
  if (clients.used() <= clients.capacity()) return;
  log::line("REGISTRY_DB " + path + ": die gespeicherten Registrierungen wiegen " +
            mebibytes(clients.used()) + ", mehr als das Budget von " +
            mebibytes(clients.capacity()) +
            "; alle werden bedient, neue Clients mit 503 abgewiesen, bis wieder Platz ist");
}

std::string foldFailed(const Error& error) {
  return error.message + "; Sichtungen nicht in last_seen übernommen";
}

void logRemoved(const std::string& path, std::int64_t removed, int days) {
  log::line("REGISTRY_DB " + path + ": " + std::to_string(removed) +
            " Clients entfernt, seit mehr als " + std::to_string(days) + " Tagen nicht gesehen");
}

}  // namespace

// Deletes the expired rows of the next window; false once the pass is over, its line logged.
bool DurableStore::sweepWindow(RegistrationsFile& file, const Expiry& expiry, Sweep& sweep) {
  const auto window =
      file.expire(sweep.cutoff, RegistrationsFile::Clock::now() + kLimits.registry.lockPatience,
                  sweep.from, kLimits.registry.sweepRows);
  if (!window) {
    log::line(window.error().error.message + "; abgelaufene Clients nicht entfernt");
    if (sweep.removed > 0) logRemoved(file.path(), sweep.removed, expiry.days);
    return false;
  }
  sweep.removed += window->removed;
  sweep.from = window->next;
  if (!window->done) return true;
  logRemoved(file.path(), sweep.removed, expiry.days);
  return false;
}

DurableStore::Sweep DurableStore::sweepFrom(const Expiry& expiry) {
  return {expiry.now() - std::chrono::days(expiry.days)};
}

std::expected<std::unique_ptr<DurableStore>, Error> DurableStore::open(const std::string& path,
                                                                       Registry& clients,
                                                                       Expiry expiry,
                                                                       ReloadObserver observer) {
  auto file = RegistrationsFile::open(path);
  if (!file) return std::unexpected(file.error());
  // Nothing is served yet, so the steps and windows follow one another.
  for (;;) {
    const auto folded = file->fold(RegistrationsFile::Clock::now() + kLimits.registry.lockPatience,
                                   kLimits.registry.foldRows);
    if (!folded) log::line(foldFailed(folded.error().error));
    if (!folded || !*folded) break;
  }
  if (expiry.days > 0)
    for (Sweep sweep = sweepFrom(expiry); sweepWindow(*file, expiry, sweep);) {
    }
  auto stored = file->readAll(clients);
  if (!stored) return std::unexpected(stored.error());
  const std::string loaded = loadedLine(*stored);
  // Within the ceiling, as read, so always taken.
  clients.replace(std::move(stored->weighed));
  log::line("REGISTRY_DB " + path + " geladen: " + loaded);
  logOverBudget(path, clients);
  return std::make_unique<DurableStore>(std::move(*file), clients, std::move(stored->ids),
                                        std::move(stored->seen), std::move(expiry),
                                        std::move(observer));
}

DurableStore::DurableStore(RegistrationsFile file, Registry& clients, std::vector<std::int64_t> ids,
                           std::vector<Seen> seen, Expiry expiry, ReloadObserver observer)
    : file_(std::move(file)),
      path_(file_.path()),
      clients_(clients),
      observer_(std::move(observer)),
      expiry_(std::move(expiry)),
      expiryTimer_(context_),
      retryTimer_(context_),
      failureTimer_(context_),
      restTimer_(context_) {
  rows_.reset(clients_.addedSince(nullptr, 0), ids, seen);
  publishHeld(file_.identity());
  if (expiry_.days > 0) awaitExpiry();
  thread_ = std::jthread([this] { context_.run(); });
}

// What is still queued is committed and answered rather than dropped: an unanswered caller's
// coroutine would otherwise be destroyed here, on the wrong thread. Once the expiry and the
// other waits are over, and not taken up again by one that came in just before, the thread runs
// out of work and ends.
DurableStore::~DurableStore() {
  asio::post(context_, [this] {
    stopping_ = true;
    expiryTimer_.cancel();
    retryTimer_.cancel();
    failureTimer_.cancel();
    restTimer_.cancel();
    flushFailures(Clock::time_point::max());
  });
  work_.reset();
  thread_.join();
  if (reader_.joinable()) reader_.join();
}

// The client is weighed and its peer read here, on the caller's thread, so that the store's
// single thread is left with the database work alone. The peer comes as a view, which a
// coroutine keeps as it is: a by-value Source here is not moved into the frame reliably by
// g++ 12, whose copy keeps pointing into the caller's frame. Its wait for another process's lock
// counts from now.
asio::awaitable<DurableStore::Outcome> DurableStore::keep(payload client, std::string_view peer) {
  if (answeredAtOnce(client)) co_return Outcome::refreshed;
  shrinkToFit(client);
  const std::size_t weight = clients_.weight(client);
  const auto deadline = Clock::now() + kLimits.registry.lockPatience;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [this, weight, deadline](auto handler, payload client, Source source) {
        enqueue(Pending{std::move(client), std::move(source), weight, deadline,
                        [handler = std::move(handler)](Outcome outcome) mutable {
                          asio::post(asio::append(std::move(handler), outcome));
                        }});
      },
      asio::use_awaitable, std::move(client), sourceOf(peer));
}

bool DurableStore::seenLately(const RowIndex::Held& row) const {
  const Seen now = seenAt(expiry_.now());
  return row.id != 0 && row.seen <= now && now - row.seen < kLimits.registry.seenEvery.count();
}

// A registration answered 204 is in the file the path names, so the path is asked too: one
// stat, against the file the store holds.
bool DurableStore::answeredAtOnce(const payload& client) const {
  if (!seenLately(rows_.find(client))) return false;
  std::lock_guard lock(heldMutex_);
  return held_.known && RegistrationsFile::Identity::of(path_) == held_;
}

void DurableStore::publishHeld(RegistrationsFile::Identity held) {
  std::lock_guard lock(heldMutex_);
  held_ = held;
}

// Runs on the caller's thread; the queue itself is only ever touched on the store's. The first
// arrival after a commit posts the next one behind everything already waiting to be queued, so
// all that came in during a commit shares the following transaction.
void DurableStore::enqueue(Pending pending) {
  asio::post(context_, [this, pending = std::move(pending)]() mutable {
    queue_.push_back(std::move(pending));
    if (std::exchange(commitPosted_, true)) return;
    asio::post(context_, [this] { commitQueued(); });
  });
}

// Registrations that fail to fit, the registry or their source's share, take no row, and equal
// registrations in one batch share one (the first one's source). This thread alone adds to the
// registry, so what fits the room now still fits after the commit.
DurableStore::Batch DurableStore::planRows(std::vector<Pending> pending) {
  Batch batch;
  batch.rowOf.assign(pending.size(), Batch::kNoRow);
  batch.pending = std::move(pending);
  std::size_t room = clients_.room();
  Registry::Holdings shareLeft;  // of the sources in the batch, what they may still add
  std::unordered_map<const payload*, std::size_t, PayloadHash, PayloadEqual> inBatch;
  for (std::size_t i = 0; i < batch.pending.size(); ++i) {
    Pending& one = batch.pending[i];
    if (const auto same = inBatch.find(one.client); same != inBatch.end()) {
      batch.rowOf[i] = same->second;
    } else {
      const RowIndex::Held held = rows_.find(one.client);
      const std::int64_t id = held.id;
      if (seenLately(held)) {
        one.outcome = Outcome::refreshed;
        continue;
      }
      if (id == 0) {
        const ClientKey& from = one.source.client;
        std::size_t* left = nullptr;
        if (from) {
          const auto [at, first] = shareLeft.try_emplace(*from, 0);
          if (first) at->second = clients_.room(from);
          left = &at->second;
        }
        if (one.weight > room || (left != nullptr && one.weight > *left)) {
          one.outcome = Outcome::full;
          continue;
        }
        room -= one.weight;
        if (left != nullptr) *left -= one.weight;
      }
      batch.rowOf[i] = batch.rows.size();
      inBatch.emplace(&one.client, batch.rows.size());
      batch.rows.push_back({&one.client, id, one.source.address});
    }
    batch.deadline = std::min(batch.deadline, one.deadline);
  }
  return batch;
}

// Nothing is committed to a file the path no longer names: one that took its place is opened
// and read first, as a hangup would, and without one the batch is refused.
void DurableStore::commitQueued() {
  commitPosted_ = false;
  if (followPath() == Held::none) {
    for (Pending& one : std::exchange(queue_, {})) one.done(Outcome::failed);
    return;
  }
  Batch batch = planRows(std::exchange(queue_, {}));
  if (!batch.rows.empty()) {
    const std::vector<RegistrationsFile::Row> before = batch.rows;
    const auto now = expiry_.now();
    if (const auto committed = file_.commit(batch.rows, batch.deadline, now))
      takeCommitted(batch, before, seenAt(now));
    else
      retryOrFail(batch, committed.error());
  }
  for (std::size_t i = 0; i < batch.pending.size(); ++i)
    if (batch.rowOf[i] != Batch::kRetried) batch.pending[i].done(batch.pending[i].outcome);
}

// The rows are taken in the order they were planned, which is the order their first
// registrations arrived, so the last of them is the most recent. Their clients move into the
// registry only now that nothing reads them any more. `before` is the batch's rows as planned.
void DurableStore::takeCommitted(Batch& batch, std::span<const RegistrationsFile::Row> before,
                                 Seen seen) {
  commits_.fetch_add(1, std::memory_order_relaxed);
  awaitRest();
  const auto& rows = batch.rows;
  std::vector<std::int64_t> added;
  std::vector<bool> taken(rows.size(), false);
  for (std::size_t i = 0; i < batch.pending.size(); ++i) {
    const std::size_t row = batch.rowOf[i];
    if (row == Batch::kNoRow) continue;
    Pending& one = batch.pending[i];
    const bool first = !taken[row];
    taken[row] = true;
    one.outcome = first && before[row].id == 0 ? Outcome::stored : Outcome::refreshed;
    if (!first) continue;
    if (readingBeside_)
      meanwhile_.push_back(
          {rows[row].id, seen,
           rows[row].id != before[row].id ? std::optional(one.client) : std::nullopt,
           one.source.client});
    if (before[row].id == 0) {
      added.push_back(rows[row].id);
      clients_.add(std::move(one.client), one.weight, one.source.client);
      continue;
    }
    rows_.refreshed(*rows[row].client, rows[row].id, seen);
    clients_.refresh(rows_.find(*rows[row].client).index);
  }
  rows_.catchUp(clients_, added, seen);
  if (file_.sightings() >= std::max(kLimits.registry.foldAt, rows_.size() / 2)) foldThen(false);
}

// A lock another process holds fails only the registrations that waited for it as long as they
// may; the others try again with the next commit, before what arrived since.
void DurableStore::retryOrFail(Batch& batch, const RegistrationsFile::Failure& failure) {
  const auto now = Clock::now();
  std::vector<Pending> again;
  bool failed = false;
  for (std::size_t i = 0; i < batch.pending.size(); ++i) {
    if (batch.rowOf[i] == Batch::kNoRow) continue;
    Pending& one = batch.pending[i];
    if (failure.locked && one.deadline > now) {
      again.push_back(std::move(one));
      batch.rowOf[i] = Batch::kRetried;
    } else {
      one.outcome = Outcome::failed;
      failed = true;
    }
  }
  if (failed) logFailure(failure.error.message);
  if (again.empty()) return;
  std::move(queue_.begin(), queue_.end(), std::back_inserter(again));
  queue_ = std::move(again);
  if (!std::exchange(commitPosted_, true)) asio::post(context_, [this] { commitQueued(); });
}

void DurableStore::logFailure(const std::string& message) {
  const auto verdict = failures_.admit(message, Clock::now());
  if (verdict.leftOut > 0) log::line(log::leftOutLine(message, verdict.leftOut));
  if (verdict.write) log::line(message);
  if (!verdict.flushAt || stopping_) return;
  failureTimer_.expires_at(*verdict.flushAt);
  failureTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) flushFailures(Clock::now());
  });
}

void DurableStore::flushFailures(Clock::time_point now) {
  for (const auto& [message, count] : failures_.flush(now))
    log::line(log::leftOutLine(message, count));
}

void DurableStore::reread() {
  asio::post(context_, [this] {
    if (!stopping_) reload();
  });
}

void DurableStore::awaitExpiry() {
  expiryTimer_.expires_after(expiry_.every);
  expiryTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || stopping_) return;
    expire();
    awaitExpiry();
  });
}

// Each window is one short transaction, and the next waits behind the commits that came
// meanwhile; the registry drops what went by a read beside, as a hangup reads.
void DurableStore::expire() {
  if (followPath() == Held::none) return;
  sweep_ = sweepFrom(expiry_);
  foldThen(true);
}

void DurableStore::foldThen(bool sweep) {
  sweepAfterFold_ = sweepAfterFold_ || sweep;
  if (std::exchange(folding_, true)) return;
  foldOn();
}

void DurableStore::foldOn() {
  if (stopping_) return;
  const auto folded =
      file_.fold(Clock::now() + kLimits.registry.lockPatience, kLimits.registry.foldRows);
  if (folded && *folded) {
    asio::post(context_, [this] { foldOn(); });
    return;
  }
  if (!folded) logFailure(foldFailed(folded.error().error));
  folding_ = false;
  if (std::exchange(sweepAfterFold_, false)) sweepOn();
}

void DurableStore::sweepOn() {
  if (stopping_) return;
  if (sweepWindow(file_, expiry_, sweep_)) {
    asio::post(context_, [this] { sweepOn(); });
    return;
  }
  if (sweep_.removed > 0) readAgainBeside(false);
}

DurableStore::Held DurableStore::followPath() {
  const auto followed = file_.follow();
  if (!followed) {
    publishHeld({});
    refuse(followed.error());
    return Held::none;
  }
  if (!*followed) return Held::same;
  publishHeld({});
  log::line("REGISTRY_DB " + file_.path() + ": neue Datei unter dem Pfad geöffnet");
  // Its rows are what later refreshes name, so a file that cannot be read is not written either.
  const auto loaded = readBack();
  if (!loaded) {
    file_.close();
    refuse(loaded.error());
    return Held::none;
  }
  publishHeld(file_.identity());
  logReadAgain(*loaded);
  recover();
  return Held::renewed;
}

// Said once, and again at each hangup that finds it so, not at every refused commit.
void DurableStore::refuse(const Error& why) {
  if (refusing_ && !reloading_) return;
  status_ = why.message +
            "; Registrierungen werden mit 503 abgewiesen, bis unter dem Pfad eine brauchbare "
            "Datei liegt";
  log::line(status_ + "; der Dienst bedient weiter die bisherigen " +
            std::to_string(clients_.addedSince(nullptr, 0).stored) + " Clients");
  if (std::exchange(refusing_, true)) return;
  if (!reloading_) tell(false);
  awaitRetry();
}

void DurableStore::recover() {
  if (!std::exchange(refusing_, false)) return;
  retryTimer_.cancel();
  status_ = "REGISTRY_DB " + file_.path() + ": Registrierungen werden wieder gespeichert";
  log::line(status_);
  if (!reloading_) tell(false);
}

void DurableStore::awaitRetry() {
  retryTimer_.expires_after(kLimits.registry.retryEvery);
  retryTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || stopping_ || !refusing_) return;
    if (followPath() == Held::none) awaitRetry();
  });
}

void DurableStore::awaitRest() {
  if (stopping_) return;
  restTimer_.expires_after(kLimits.registry.restAfter);
  restTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || stopping_) return;
    file_.rest();
  });
}

void DurableStore::tell(bool reloading) const {
  if (observer_) observer_(reloading, status_);
}

std::expected<std::string, Error> DurableStore::readBack() {
  auto stored = file_.readAll(clients_);
  if (!stored) return std::unexpected(stored.error());
  return takeRead(std::move(*stored));
}

std::string DurableStore::takeRead(StoredRegistrations stored, RowIndex::Prepared prepared) {
  std::string loaded = loadedLine(stored);
  // Within the ceiling, as read, so always taken; were it not, the prepared rows would name
  // clients that are gone.
  if (!clients_.replace(std::move(stored.weighed))) prepared = {};
  rows_.reset(std::move(prepared), clients_.addedSince(nullptr, 0), stored.ids, stored.seen);
  logOverBudget(file_.path(), clients_);
  return loaded;
}

void DurableStore::logReadAgain(const std::string& loaded) const {
  log::line("REGISTRY_DB neu gelesen (" + std::to_string(commits()) +
            " Commits seit dem Start): " + loaded);
}

void DurableStore::logKept(const Error& error) const {
  log::line(error.message + "; nicht neu gelesen, der Dienst bedient weiter die bisherigen " +
            std::to_string(clients_.addedSince(nullptr, 0).stored) + " Clients");
}

// A file put in the place of the one held is opened and read here, after the commits so far
// went to the old one. The one held is read beside, checked first, while registrations are
// committed to it; a damaged one is left as it is while the service goes on with what it
// holds. One read at a time: a hangup meanwhile asks for another once it is over.
void DurableStore::reload() {
  if (readingBeside_) {
    readAgain_ = announceAgain_ = true;
    return;
  }
  reloading_ = true;
  tell(true);
  const Held held = followPath();
  reloading_ = false;
  if (held != Held::same) {
    tell(false);
    return;
  }
  readAgainBeside(true);
}

void DurableStore::readAgainBeside(bool announced) {
  if (readingBeside_) {
    readAgain_ = true;
    announceAgain_ = announceAgain_ || announced;
    return;
  }
  readingBeside_ = true;
  announced_ = announced;
  if (reader_.joinable()) reader_.join();
  reader_ = std::jthread([this, read = file_.identity(), work = asio::make_work_guard(context_)] {
    auto stored = RegistrationsFile::readBeside(path_, read, clients_);
    RowIndex::Prepared prepared;
    if (stored) prepared = RowIndex::prepare(stored->weighed.clients, stored->ids, stored->seen);
    asio::post(context_,
               [this, read, stored = std::move(stored), prepared = std::move(prepared)]() mutable {
                 takeReadBeside(read, std::move(stored), std::move(prepared));
               });
  });
}

// What was read is taken only while the store still holds that file: one that took its place
// meanwhile was read when it was opened.
void DurableStore::takeReadBeside(RegistrationsFile::Identity read,
                                  std::expected<StoredRegistrations, Error> stored,
                                  RowIndex::Prepared prepared) {
  readingBeside_ = false;
  std::vector<Committed> meanwhile = std::exchange(meanwhile_, {});
  if (stopping_) return;
  if (file_.identity() == read) {
    if (stored) {
      catchUp(*stored, prepared, std::move(meanwhile));
      const std::string loaded = takeRead(std::move(*stored), std::move(prepared));
      if (announced_) logReadAgain(loaded);
    } else {
      logKept(stored.error());
    }
  }
  if (announced_) tell(false);
  // What changed after the read began (an expiry pass, a hangup) is read again.
  if (!std::exchange(readAgain_, false)) return;
  if (std::exchange(announceAgain_, false))
    reload();
  else
    readAgainBeside(false);
}

// The rows committed while the file was read: those the read began too early to see are
// appended, and each client seen meanwhile becomes, in the order of the commits, the most
// recent, as a read after them would have ranked it.
void DurableStore::catchUp(StoredRegistrations& stored, RowIndex::Prepared& prepared,
                           std::vector<Committed> meanwhile) const {
  auto& recency = stored.weighed.recency;
  std::uint64_t latest = recency.size();  // the read ranks its clients 0 to size - 1
  for (Committed& one : meanwhile) {
    const auto at = std::lower_bound(stored.ids.begin(), stored.ids.end(), one.id);
    if (at != stored.ids.end() && *at == one.id) {
      const auto i = static_cast<std::size_t>(at - stored.ids.begin());
      stored.seen[i] = one.seen;
      recency[i] = latest++;
      const auto row = prepared.rows.find(&stored.weighed.clients[i]);
      if (row != prepared.rows.end() && row->second.id == one.id) row->second.seen = one.seen;
    } else if (one.client && one.id > stored.given &&
               clients_.weighIn(stored.weighed, std::move(*one.client), one.source)) {
      stored.ids.push_back(one.id);
      stored.seen.push_back(one.seen);
      recency.push_back(latest++);
    }
  }
}

}  // namespace mapper::registry
