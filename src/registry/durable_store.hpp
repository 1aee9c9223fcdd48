#pragma once
// The optional durable side of the registry. Its own thread does all the database work: each
// registration is committed to the registrations file before it joins the in-memory registry,
// and what arrives while a commit runs goes into the next one, so concurrent registrations
// share the flush to the disk. A client that registers again exactly as stored refreshes its
// row (a sighting of it, folded into the row later) rather than adding one; a row's last_seen
// is written again only once it is an hour old
// (Limits::Registry::seenEvery), far finer than the days of the expiry, so a client that
// comes back within the hour has nothing to write and is answered at once on its own thread,
// without a commit and without changing the registry. Which of two rows keeps a contested address
// (the most recent) then has that hour's resolution too, as the file has. reread() (what a hangup
// asks for) makes it read the file again on a connection and thread of its own while commits go on;
// then this thread takes what it read, with the rows committed meanwhile, as the registry.

#include "error/error.hpp"
#include "limits/limits.hpp"
#include "log/rate_limit.hpp"
#include "registry/registrations_file.hpp"
#include "registry/registry.hpp"
#include "registry/row_index.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mapper::registry {

// Clients not seen for `days` are removed at start and then every `every`; never when 0. `now`
// is the store's wall clock, for that and for the times it writes as last_seen.
struct Expiry {
  int days = 0;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  std::chrono::steady_clock::duration every = kLimits.registry.sweepEvery;
};

class DurableStore {
 public:
  // `stored` as a new row, or `refreshed`: a stored row, or one the same commit stores for an
  // equal registration before it, was seen again.
  enum class Outcome { stored, refreshed, full, failed };
  // Called on the store's thread with true before a re-read that a hangup asks for and with
  // false once it is over or the store can no longer, or again, keep registrations, so that
  // whoever supervises the service can tell it is reloading and why registrations are refused.
  // `status` is empty while nothing went wrong since the start.
  using ReloadObserver = std::function<void(bool reloading, const std::string& status)>;

  // Opens the file at `path` (created when missing), removes what expired and loads the rest
  // into `clients`, then keeps it.
  static std::expected<std::unique_ptr<DurableStore>, Error> open(const std::string& path,
                                                                  Registry& clients,
                                                                  Expiry expiry = {},
                                                                  ReloadObserver observer = {});
  // `ids` are the rows of the clients `clients` holds, in their order, `seen` when each was
  // last seen.
  DurableStore(RegistrationsFile file, Registry& clients, std::vector<std::int64_t> ids,
               std::vector<Seen> seen, Expiry expiry = {}, ReloadObserver observer = {});
  ~DurableStore();
  DurableStore(const DurableStore&) = delete;
  DurableStore& operator=(const DurableStore&) = delete;

  // Stores the client, which came from the address text `peer`: committed to the file, then added
  // to the registry, or, when it repeats a stored client exactly, that row's last_seen refreshed
  // (its source stays the one that first sent it) and the client made the registry's most recent;
  // `refreshed` at once, nothing written or changed, when that row was seen within
  // Limits::Registry::seenEvery. `full` when a new client does not fit the registry or its source's
  // share and `failed` when the commit failed; nothing is stored in either case. The awaiting
  // coroutine resumes on its own executor, which never waits for the disk.
  boost::asio::awaitable<Outcome> keep(payload client, std::string_view peer);

  // Has the file read again, as a hangup asks: the path looked at for a file put in its place
  // and the registry taken from it, with the observer told before and after. From any thread;
  // one asked for while a reading is under way follows it.
  void reread();

  // Transactions committed since open; with the registrations they held, what shows how well
  // concurrent registrations share commits.
  std::uint64_t commits() const { return commits_.load(std::memory_order_relaxed); }

 private:
  using Clock = RegistrationsFile::Clock;
  struct Pending {
    payload client;
    Source source;
    std::size_t weight;          // what weight() says, worked out on the caller's thread
    Clock::time_point deadline;  // until when it may wait for another process's lock
    std::move_only_function<void(Outcome)> done;  // resumes the caller on its own executor
    Outcome outcome = Outcome::failed;
  };

  // The registrations of one commit, the rows it writes, and the row each registration went to.
  struct Batch {
    // No row to write: it does not fit, or it is a refresh with nothing to write.
    static constexpr std::size_t kNoRow = SIZE_MAX;
    static constexpr std::size_t kRetried = SIZE_MAX - 1;  // back in the queue, not answered
    std::vector<Pending> pending;
    std::vector<RegistrationsFile::Row> rows;
    std::vector<std::size_t> rowOf;
    Clock::time_point deadline = Clock::time_point::max();  // the earliest of the rows'
  };

  void enqueue(Pending pending);
  void commitQueued();
  Batch planRows(std::vector<Pending> pending);
  void takeCommitted(Batch& batch, std::span<const RegistrationsFile::Row> before, Seen seen);
  // Whether the row was seen so lately that a refresh has nothing to write. Any thread.
  bool seenLately(const RowIndex::Held& row) const;
  // Whether the client's row was, and the path still names the file that holds it, so that it
  // is answered without a commit. Any thread.
  bool answeredAtOnce(const payload& client) const;
  // What the callers' threads compare the path with: the file whose rows rows_ holds, unknown
  // while it holds none of the file at the path.
  void publishHeld(RegistrationsFile::Identity held);
  void retryOrFail(Batch& batch, const RegistrationsFile::Failure& failure);
  // A failure's line within the bound for its kind (its text); the count of those left out
  // once their second is over, at the latest when the store stops.
  void logFailure(const std::string& message);
  void flushFailures(RegistrationsFile::Clock::time_point now);
  void reload();
  void awaitExpiry();
  // One pass of the expiry through the rows, a window of Limits::Registry::sweepRows at a time.
  struct Sweep {
    std::chrono::system_clock::time_point cutoff;                  // rows last seen before it go
    std::int64_t from = std::numeric_limits<std::int64_t>::min();  // the next window's first id
    std::int64_t removed = 0;
  };
  static Sweep sweepFrom(const Expiry& expiry);
  static bool sweepWindow(RegistrationsFile& file, const Expiry& expiry, Sweep& sweep);
  void expire();
  void sweepOn();
  // The sightings are folded into last_seen at start, before an expiry pass (which then
  // begins) and once enough wait (Limits::Registry::foldAt).
  void foldThen(bool sweep);
  void foldOn();
  // Reads the file held beside the commits and takes it; `announced` when a hangup asked, which
  // the observer was told.
  void readAgainBeside(bool announced);
  // What the store writes to after followPath(): the file it held, the one the path names now
  // (opened and read), or none, and registrations are refused.
  enum class Held { same, renewed, none };
  Held followPath();
  // Registrations are refused until the path holds a usable file: said once, and tried again
  // every few seconds as well as before each commit.
  void refuse(const Error& why);
  void recover();
  void awaitRetry();
  void tell(bool reloading) const;
  // Once no commit came for a moment, the file is left with its log folded back.
  void awaitRest();
  // Takes what the file holds as the whole registry; what it loaded.
  std::expected<std::string, Error> readBack();
  // `prepared` holds the rows of the first clients of `stored`, or none.
  std::string takeRead(StoredRegistrations stored, RowIndex::Prepared prepared = {});
  // A row committed while the file is read beside: its client, when the row is new.
  struct Committed {
    std::int64_t id;
    Seen seen;
    std::optional<payload> client;
    ClientKey source;
  };
  void takeReadBeside(RegistrationsFile::Identity read,
                      std::expected<StoredRegistrations, Error> stored,
                      RowIndex::Prepared prepared);
  // `prepared` holds the rows of what was read, which learn when they were seen meanwhile.
  void catchUp(StoredRegistrations& stored, RowIndex::Prepared& prepared,
               std::vector<Committed> meanwhile) const;
  void logReadAgain(const std::string& loaded) const;
  // Says why the file was not read again, and that the registry stays as it was.
  void logKept(const Error& error) const;

  RegistrationsFile file_;
  const std::string path_;  // file_'s, for any thread
  Registry& clients_;
  ReloadObserver observer_;
  const Expiry expiry_;
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      context_.get_executor()};
  boost::asio::steady_timer expiryTimer_;
  boost::asio::steady_timer retryTimer_;
  boost::asio::steady_timer failureTimer_;
  boost::asio::steady_timer restTimer_;
  // Touched on the store's thread only.
  log::RateLimit<std::string> failures_;
  bool refusing_ = false;
  bool reloading_ = false;
  std::string status_;  // what the observer is told
  RowIndex rows_;       // any thread finds; this one changes
  mutable std::mutex heldMutex_;
  RegistrationsFile::Identity held_;  // file_'s, under heldMutex_
  std::vector<Pending> queue_;
  bool commitPosted_ = false;
  bool stopping_ = false;
  std::atomic<std::uint64_t> commits_{0};
  Sweep sweep_;
  bool folding_ = false;
  bool sweepAfterFold_ = false;
  bool readingBeside_ = false;
  bool announced_ = false;
  // Another read was asked for while the file was read beside; by a hangup, if announced.
  bool readAgain_ = false;
  bool announceAgain_ = false;
  std::vector<Committed> meanwhile_;  // while it is
  std::jthread thread_;
  std::jthread reader_;  // the last read beside; joined after thread_
};

}  // namespace mapper::registry
