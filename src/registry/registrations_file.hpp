#pragma once
// The file REGISTRY_DB names: one SQLite table of registrations in the order they were
// accepted, which administrators may read and edit with the sqlite3 tool. Its schema is
// versioned by PRAGMA user_version; a file of an earlier version is migrated in place, one of
// another version or shape is refused, never changed.

#include "error/error.hpp"
#include "registry/registry.hpp"
#include "registry/stored_row.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mapper::registry {

// What the file holds, as far as it can be served.
struct StoredRegistrations {
  // The clients, shrunk and weighed, in the order of their rows, ranked by last_seen.
  Registry::Weighed weighed;
  std::vector<std::int64_t> ids;  // the row of each client
  std::vector<Seen> seen;         // when each was last seen, as its row says
  std::size_t skipped = 0;        // rows that do not decode, each logged and left in the file
  std::size_t unloaded = 0;       // rows past the registry's ceiling, left in the file
  // The highest id given out when it was read: a row committed later has a higher one.
  std::int64_t given = 0;
};

class RegistrationsFile {
 public:
  using Clock = std::chrono::steady_clock;

  // What a name on the disk stands for: the same device and inode are the same file.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;

    static Identity of(const std::string& path);
    bool operator==(const Identity&) const = default;
  };

  // The file as the service writes it: write-ahead log, every commit flushed to the disk.
  // `path` must name a regular file or a free name in an existing folder. When nothing exists
  // there, the file is created, readable by its owner only, after removing a log left beside it
  // by an earlier file. A file of schema version 1 to 4 is migrated to version 5 in one
  // transaction. A file that is not ours is refused before anything is written beside it.
  static std::expected<RegistrationsFile, Error> open(const std::string& path);
  ~RegistrationsFile();
  RegistrationsFile(RegistrationsFile&&) noexcept;
  RegistrationsFile& operator=(RegistrationsFile&&) noexcept;

  // Every registration that decodes, in the order of the rows, up to the budget's ceiling, each
  // counted against its recorded source, last seen at the later of its row's last_seen and its
  // newest sighting. Rows that do not decode or pass the ceiling stay in
  // the file and are logged.
  std::expected<StoredRegistrations, Error> readAll(const Registry& budget);

  // The same, after SQLite's quick check, of the file at `path`, which must be the one `held`
  // names, read on a connection of its own in one read transaction: one consistent state,
  // while commits to the file go on. Any thread.
  static std::expected<StoredRegistrations, Error> readBeside(const std::string& path,
                                                              Identity held,
                                                              const Registry& budget);

  // A client to commit: appended when it has no row yet (id 0), with the address it came from,
  // otherwise a sighting of its row appended, its source as it was. A row that an administrator
  // deleted meanwhile is appended again.
  struct Row {
    const payload* client;
    std::int64_t id;
    std::string_view source{};  // the plain address, empty when not known
  };
  struct Failure {
    Error error;
    bool locked = false;  // another process held the lock until the deadline
  };
  // Commits the rows in one transaction to the file held, waiting for another process's lock
  // until `deadline`, with `now` as the time they were accepted or last seen; sets the id of
  // every row appended. On failure nothing is stored. Whether the path still names that file is
  // for the caller to ask first (follow()).
  std::expected<void, Failure> commit(
      std::span<Row> rows, Clock::time_point deadline,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Sightings appended and not folded yet.
  std::size_t sightings() const;
  // Writes the newest sighting of each row into its last_seen, `rows` rows at a time in the
  // order of their ids, each step one transaction of its own, and once all are written deletes
  // the sightings folded, those of rows gone too: true while steps are left. Sightings appended
  // meanwhile wait for the next fold. A failed step leaves what the earlier ones wrote, which
  // the next fold writes again.
  std::expected<bool, Failure> fold(Clock::time_point deadline, std::size_t rows);

  // Deletes, of the `rows` rows from the id `from` on, those last seen before `cutoff`, in one
  // transaction of its own: how many, and where the next window begins, unless none is left.
  struct Expired {
    std::int64_t removed = 0;
    std::int64_t next = 0;
    bool done = false;
  };
  std::expected<Expired, Failure> expire(std::chrono::system_clock::time_point cutoff,
                                         Clock::time_point deadline, std::int64_t from,
                                         std::int64_t rows);

  // The file held; unknown while none is.
  Identity identity() const;

  // Whether a file is held and the path still names it: one stat.
  bool atPath() const;

  // When the path does not name the file held (another moved over it, or removed, or none held),
  // closes the one held and opens the file there now, creating it as open() does; true when it
  // did. A file there that is not ours or fails SQLite's quick check is refused and none is
  // held until a later call succeeds.
  std::expected<bool, Error> follow();

  // SQLite's quick check of the file held: whether its pages and indexes are sound.
  std::expected<void, Error> check();

  // Folds the log back into the file held while no other process reads it, and forgets the
  // pages read so far: a file copied over the one held while it rests is then read afresh by
  // the next transaction, and no page of the log is ever replayed into it.
  void rest();

  // Folds the log back into the file held and lets it go, leaving beside the path no log or
  // index that is not the file's there. Nothing is held afterwards; follow() opens it again.
  void close();

  const std::string& path() const { return path_; }

 private:
  struct Connection;
  RegistrationsFile(std::string path, std::unique_ptr<Connection> connection);

  std::string path_;
  std::unique_ptr<Connection> connection_;  // none once closed, or follow() found no usable file
};

}  // namespace mapper::registry
