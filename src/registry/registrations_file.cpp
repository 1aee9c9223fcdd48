#include "registry/registrations_file.hpp"

#include "limits/limits.hpp"
#include "log/log.hpp"
#include "registry/row_cursor.hpp"
#include "registry/schema.hpp"
#include "registry/source.hpp"
#include "registry/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <tuple>

namespace mapper::registry {

namespace {

// The queries a connection keeps prepared, those a connection that only reads needs first.
enum Query : std::size_t {
  kSelectRows,
  kNextRow,
  kCountFrom,
  kNewestSightings,
  kInsert,
  kHolds,
  kSight,
  kFoldOne,
  kFolded,
  kExpireWindow,
  kExpire,
  kQueryCount
};
constexpr std::size_t kReadingQueries = kInsert;

constexpr std::array<std::string_view, kQueryCount> kQueries = {
    RowCursor::kSelect,
    RowCursor::kNextId,
    "SELECT count(*) FROM registrations WHERE id >= ?1",
    // The newest sighting of each row, for reading and for the fold.
    "SELECT row, max(seen) FROM sightings WHERE seq <= ?1 GROUP BY row ORDER BY row",
    // The time is the store's, in strftime's form, so that what it keeps of last_seen in memory
    // is what the row says.
    "INSERT INTO registrations (hostname, duids, iaids, ipv4s, source, accepted, last_seen) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
    "SELECT 1 FROM registrations WHERE id = ?1",
    "INSERT INTO sightings (row, seen) VALUES (?1, ?2)",
    "UPDATE registrations SET last_seen = ?2 WHERE id = ?1 AND last_seen < ?2",
    "DELETE FROM sightings WHERE seq <= ?1",
    // The expiry goes through the rows a window at a time, so that each of its transactions is
    // short.
    "SELECT count(*), max(id) FROM (SELECT id FROM registrations WHERE id >= ?1 ORDER BY id "
    "LIMIT ?2)",
    // A sighting not folded yet counts: the row was seen then.
    "DELETE FROM registrations WHERE id >= ?1 AND id <= ?2 AND last_seen < ?3 AND NOT EXISTS "
    "(SELECT 1 FROM sightings WHERE row = registrations.id AND seen >= ?3)",
};

// The longest value SQLite hands us from a row.
constexpr int kMaxValue = static_cast<int>(kLimits.bodies.storedValue);

Error failure(const std::string& path, std::string_view reason) {
  return Error{"REGISTRY_DB " + path + ": " + std::string(reason)};
}

Error systemReason(const char* operation) {
  return Error{std::string(operation) + ": " + std::strerror(errno)};
}

// Makes a rename in `folder` survive a crash.
bool syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// An empty file only its owner may read, whatever the umask: SQLite gives its log and index
// the mode of the database.
bool createPrivate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool made = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return made;
}

// The schema is written under a neighbouring name and renamed into place, so a start that dies
// half-way leaves no file behind that the next start would refuse as foreign. A log and index
// left beside the path by a file that was removed would otherwise be replayed into this one.
std::expected<void, Error> create(const std::string& path) {
  const std::string fresh = path + "-new";
  ::unlink(fresh.c_str());
  ::unlink((fresh + "-journal").c_str());
  if (!createPrivate(fresh)) return std::unexpected(systemReason("Anlegen"));
  {
    auto db = sqlite::Database::open(fresh, sqlite::Database::Access::readWrite);
    if (!db) return std::unexpected(db.error());
    if (auto made = schema::write(*db); !made) return made;
  }
  for (const char* side : {"-wal", "-shm"})
    if (::unlink((path + side).c_str()) != 0 && errno != ENOENT)
      return std::unexpected(systemReason("Entfernen"));
  if (::rename(fresh.c_str(), path.c_str()) != 0) return std::unexpected(systemReason("rename"));
  if (!syncFolder(std::filesystem::path(path).parent_path()))
    return std::unexpected(systemReason("fsync"));
  return {};
}

// What SQLite takes for something else than a file, and what is not a file or a free path in a
// folder: refused before anything is opened, since SQLite would block on a FIFO, write into a
// device, or keep the registrations in memory under a name that looks like a file.
std::expected<void, Error> checkPath(const std::string& path) {
  if (path == ":memory:" || path.starts_with("file:"))
    return std::unexpected(
        Error{"ist kein Dateipfad (SQLite nähme ihn für eine Datenbank im Speicher "
              "oder eine URI); erwartet wird der Pfad einer Datei"});
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISREG(status.st_mode)) return {};
    return std::unexpected(Error{std::string("ist keine gewöhnliche Datei, sondern ") +
                                 (S_ISDIR(status.st_mode)    ? "ein Ordner"
                                  : S_ISFIFO(status.st_mode) ? "eine FIFO"
                                  : S_ISSOCK(status.st_mode) ? "ein Socket"
                                                             : "ein Gerät")});
  }
  if (errno != ENOENT) return std::unexpected(systemReason("stat"));
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (::stat(folder.empty() ? "." : folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return std::unexpected(Error{"der Ordner " + folder.string() + " existiert nicht"});
  return {};
}

// The file at the usable path, created when nothing is there.
std::expected<void, Error> existing(const std::string& path) {
  if (auto usable = checkPath(path); !usable) return usable;
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) return {};
  if (errno != ENOENT) return std::unexpected(systemReason("stat"));
  return create(path);
}

// The file of ours at `path` opened for writing as the service writes it: write-ahead log,
// every commit flushed to the disk. An empty write transaction proves now, not at the first
// registration, that the log and its index can be written beside the file.
std::expected<sqlite::Database, Error> openWritable(const std::string& path) {
  auto db = sqlite::Database::open(path, sqlite::Database::Access::readWrite);
  if (!db) return db;
  if (db->readOnly()) return std::unexpected(Error{"keine Schreibberechtigung"});
  db->waitForLocksUntil(RegistrationsFile::Clock::now() + kLimits.registry.lockPatience);
  auto mode = db->value("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(mode.error());
  if (*mode != "wal") return std::unexpected(Error{"journal_mode bleibt " + *mode + " statt wal"});
  if (auto flushed = db->execute("PRAGMA synchronous = FULL"); !flushed)
    return std::unexpected(flushed.error());
  auto ready = db->beginImmediate();
  if (!ready) return std::unexpected(ready.error());
  if (auto committed = ready->commit(); !committed) return std::unexpected(committed.error());
  return db;
}

// Migrates a file of an earlier version and logs what became of it.
std::expected<void, Error> upgrade(sqlite::Database& db, const std::string& path) {
  auto from = schema::migrate(db);
  if (!from) return std::unexpected(from.error());
  auto rows = db.value("SELECT count(*) FROM registrations");
  if (*from < schema::kVersion)
    log::line(failure(path, schema::migrated(*from, rows ? *rows : std::string("?"))).message);
  return {};
}

// AUTOINCREMENT gives out no id past the highest ever given, and says so as a full database.
bool idsUsedUp(sqlite::Database& db) {
  auto highest = db.value(
      "SELECT max(coalesce((SELECT max(id) FROM registrations), 0), "
      "coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'registrations'), 0))");
  return highest && *highest == std::to_string(std::numeric_limits<std::int64_t>::max());
}

// SQLite's quick check: whether the file's pages and indexes are sound.
std::expected<void, Error> soundness(sqlite::Database& db, const std::string& path) {
  auto verdict = db.value("PRAGMA quick_check(1)");
  if (!verdict) return std::unexpected(failure(path, verdict.error().message));
  if (*verdict != "ok")
    return std::unexpected(failure(path, "beschädigt (quick_check: " + *verdict + ")"));
  return {};
}

void logSkipped(const std::string& path, std::int64_t id, std::string_view reason) {
  log::line(
      failure(path, "Zeile id " + std::to_string(id) + " übersprungen: " + std::string(reason))
          .message);
}

// How recently each client registered, from the last_seen of its row: the rank of its
// (last_seen, id), which texts in strftime's form order as times.
Registry::Recencies rankBySeen(const std::vector<std::string>& seen,
                               std::span<const std::int64_t> ids) {
  std::vector<std::size_t> order(seen.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(seen[a], ids[a]) < std::tie(seen[b], ids[b]);
  });
  Registry::Recencies recency(seen.size());
  for (std::size_t rank = 0; rank < order.size(); ++rank) recency[order[rank]] = rank;
  return recency;
}

// The newest sighting of each row, in the order of the rows.
using Sightings = std::vector<std::pair<std::int64_t, std::string>>;

// When the row was last seen: its last_seen, or its newest sighting when that is later.
std::string_view latest(const Sightings& sighted, std::int64_t id, std::string_view lastSeen) {
  const auto sighting =
      std::lower_bound(sighted.begin(), sighted.end(), std::pair(id, std::string()));
  if (sighting != sighted.end() && sighting->first == id && sighting->second > lastSeen)
    return sighting->second;
  return lastSeen;
}

}  // namespace

RegistrationsFile::Identity RegistrationsFile::Identity::of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  return {status.st_dev, status.st_ino, true};
}

struct RegistrationsFile::Connection {
  sqlite::Database db;
  // Declared after the connection, so they are finalized before it closes.
  std::array<sqlite::Statement, kQueryCount> queries;
  // The file, its log and its index as they were opened, to tell them from what is put in
  // their place.
  Identity file, log, index;
  std::size_t sightings = 0;  // in the file, as far as this connection wrote or deleted them
  // The fold under way: the newest sighting of each row up to `lastSighting`, by row, and the
  // next to write.
  Sightings folding;
  std::size_t foldNext = 0;
  std::int64_t lastSighting = 0;

  sqlite::Statement& operator[](Query query) { return queries[query]; }

  std::expected<void, Error> prepare(std::size_t count);
  std::expected<Sightings, Error> newestSightings(std::int64_t upTo);
  std::expected<StoredRegistrations, Error> read(const std::string& path, const Registry& budget);
  // The rows from the id `from` on, left in the file past the budget's ceiling, logged.
  std::size_t unloaded(const std::string& path, const Registry& budget, std::int64_t from);
  std::expected<void, Error> write(std::span<Row> rows, const std::string& seen,
                                   std::size_t& sighted);
  std::expected<void, Error> append(Row& row, const std::string& seen);
  std::expected<bool, Error> foldStep(sqlite::Transaction& transaction, std::size_t rows);
};

std::expected<void, Error> RegistrationsFile::Connection::prepare(std::size_t count) {
  for (std::size_t query = 0; query < count; ++query) {
    auto statement = db.prepare(kQueries[query]);
    if (!statement) return std::unexpected(statement.error());
    queries[query] = std::move(*statement);
  }
  return {};
}

auto RegistrationsFile::Connection::newestSightings(std::int64_t upTo)
    -> std::expected<Sightings, Error> {
  sqlite::Statement& newest = (*this)[kNewestSightings];
  Sightings found;
  newest.bind(1, upTo);
  for (;;) {
    auto row = newest.step();
    if (!row) {
      newest.reset();
      return std::unexpected(row.error());
    }
    if (!*row) break;
    found.emplace_back(newest.integer(0), newest.text(1));
  }
  newest.reset();
  return found;
}

std::expected<StoredRegistrations, Error> RegistrationsFile::Connection::read(
    const std::string& path, const Registry& budget) {
  auto sighted = newestSightings(std::numeric_limits<std::int64_t>::max());
  if (!sighted) return std::unexpected(failure(path, sighted.error().message));
  StoredRegistrations stored;
  std::vector<std::string> seen;     // last_seen of each client loaded, or its newest sighting
  std::optional<std::int64_t> over;  // the first row past the ceiling
  {
    RowCursor rows(db, (*this)[kSelectRows], (*this)[kNextRow], kMaxValue);
    for (;;) {
      auto row = rows.next();
      if (!row) return std::unexpected(failure(path, row.error().message));
      if (!*row) break;
      auto& [id, client, lastSeen, source] = **row;
      if (!client) {
        logSkipped(path, id, client.error().message);
        ++stored.skipped;
      } else if (!budget.weighIn(stored.weighed, std::move(*client), sourceOf(source).client)) {
        over = id;
        break;
      } else {
        stored.ids.push_back(id);
        seen.emplace_back(latest(*sighted, id, lastSeen));
        stored.seen.push_back(seenOf(seen.back()));
      }
    }
  }
  if (over) stored.unloaded = unloaded(path, budget, *over);
  stored.weighed.recency = rankBySeen(seen, stored.ids);
  return stored;
}

std::size_t RegistrationsFile::Connection::unloaded(const std::string& path, const Registry& budget,
                                                    std::int64_t from) {
  sqlite::Statement& count = (*this)[kCountFrom];
  count.bind(1, from);
  auto counted = count.step();
  const auto left = counted && *counted ? static_cast<std::size_t>(count.integer(0)) : 0;
  count.reset();
  log::line(failure(path, std::to_string(left) + " Zeilen ab id " + std::to_string(from) +
                              " nicht geladen: sie gingen über die Obergrenze von " +
                              std::to_string(budget.ceiling() >> 20) +
                              " MiB und bleiben in der Datei")
                .message);
  return left;
}

std::expected<void, Error> RegistrationsFile::Connection::write(std::span<Row> rows,
                                                                const std::string& seen,
                                                                std::size_t& sighted) {
  sqlite::Statement& holds = (*this)[kHolds];
  sqlite::Statement& sight = (*this)[kSight];
  for (Row& row : rows) {
    if (row.id != 0) {
      holds.bind(1, row.id);
      auto held = holds.step();
      holds.reset();
      if (!held) return std::unexpected(held.error());
      if (*held) {
        sight.bind(1, row.id);
        sight.bind(2, seen);
        auto done = sight.step();
        sight.reset();
        if (!done) return std::unexpected(done.error());
        ++sighted;
        continue;
      }
    }
    if (auto appended = append(row, seen); !appended) return appended;
  }
  return {};
}

std::expected<void, Error> RegistrationsFile::Connection::append(Row& row,
                                                                 const std::string& seen) {
  sqlite::Statement& insert = (*this)[kInsert];
  const EncodedLists lists = encodeLists(*row.client);
  insert.bind(1, row.client->Hostname);
  insert.bind(2, lists.duids);
  insert.bind(3, lists.iaids);
  insert.bind(4, lists.ipv4s);
  insert.bind(5, row.source);
  insert.bind(6, seen);
  auto done = insert.step();
  const bool full = db.full();
  insert.reset();
  if (!done && full && idsUsedUp(db))
    return std::unexpected(
        Error{"keine id mehr frei: die höchste, " +
              std::to_string(std::numeric_limits<std::int64_t>::max()) +
              ", ist vergeben; neue Clients erst, wenn die Zeilen neue ids bekommen haben"});
  if (!done) return std::unexpected(done.error());
  row.id = db.lastInsertId();
  return {};
}

std::expected<bool, Error> RegistrationsFile::Connection::foldStep(sqlite::Transaction& transaction,
                                                                   std::size_t rows) {
  if (folding.empty()) {
    auto last = db.value("SELECT coalesce(max(seq), 0) FROM sightings");
    if (!last) return std::unexpected(last.error());
    lastSighting = std::stoll(*last);
    auto newest = newestSightings(lastSighting);
    if (!newest) return std::unexpected(newest.error());
    folding = std::move(*newest);
    foldNext = 0;
  }
  sqlite::Statement& foldOne = (*this)[kFoldOne];
  const std::size_t end = std::min(folding.size(), foldNext + rows);
  for (; foldNext < end; ++foldNext) {
    foldOne.bind(1, folding[foldNext].first);
    foldOne.bind(2, folding[foldNext].second);
    auto done = foldOne.step();
    foldOne.reset();
    if (!done) return std::unexpected(done.error());
  }
  const bool more = foldNext < folding.size();
  std::int64_t removed = 0;
  if (!more) {
    sqlite::Statement& folded = (*this)[kFolded];
    folded.bind(1, lastSighting);
    auto done = folded.step();
    folded.reset();
    if (!done) return std::unexpected(done.error());
    removed = db.changes();
  }
  if (auto committed = transaction.commit(); !committed) return std::unexpected(committed.error());
  if (!more) {
    sightings -= std::min(sightings, static_cast<std::size_t>(removed));
    folding.clear();
  }
  return more;
}

RegistrationsFile::RegistrationsFile(std::string path, std::unique_ptr<Connection> connection)
    : path_(std::move(path)), connection_(std::move(connection)) {}
RegistrationsFile::~RegistrationsFile() {
  close();
}
RegistrationsFile::RegistrationsFile(RegistrationsFile&&) noexcept = default;
RegistrationsFile& RegistrationsFile::operator=(RegistrationsFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

std::expected<RegistrationsFile, Error> RegistrationsFile::open(const std::string& path) {
  auto fail = [&](const Error& reason) { return std::unexpected(failure(path, reason.message)); };
  if (auto there = existing(path); !there) return fail(there.error());
  auto version = schema::examine(path);
  if (!version) return fail(version.error());
  auto db = openWritable(path);
  if (!db) return fail(db.error());
  // Rows too long for this service are copied as they are, so the limit comes afterwards.
  if (*version < schema::kVersion)
    if (auto upgraded = upgrade(*db, path); !upgraded) return fail(upgraded.error());
  db->limitLength(kMaxValue);
  if (auto ours = schema::userVersion(*db); !ours || *ours != schema::kVersion)
    return fail(ours ? Error{"user_version " + std::to_string(*ours)} : ours.error());

  auto connection = std::make_unique<Connection>();
  connection->db = std::move(*db);
  if (auto prepared = connection->prepare(kQueryCount); !prepared) return fail(prepared.error());
  auto sightings = connection->db.value("SELECT count(*) FROM sightings");
  if (!sightings) return fail(sightings.error());
  connection->sightings = std::stoull(*sightings);
  connection->file = Identity::of(path);
  if (!connection->file.known) return fail(systemReason("stat"));
  connection->log = Identity::of(path + "-wal");
  connection->index = Identity::of(path + "-shm");
  return RegistrationsFile(path, std::move(connection));
}

std::expected<StoredRegistrations, Error> RegistrationsFile::readAll(const Registry& budget) {
  if (!connection_) return std::unexpected(failure(path_, "keine Datei geöffnet"));
  return connection_->read(path_, budget);
}

std::expected<StoredRegistrations, Error> RegistrationsFile::readBeside(const std::string& path,
                                                                        Identity held,
                                                                        const Registry& budget) {
  auto fail = [&](const Error& reason) { return std::unexpected(failure(path, reason.message)); };
  const auto here = [&] { return held.known && Identity::of(path) == held; };
  const Error moved{"nicht mehr die Datei unter dem Pfad"};
  if (!here()) return fail(moved);
  Connection c;
  auto db = sqlite::Database::open(path, sqlite::Database::Access::readOnly);
  if (!db) return fail(db.error());
  // Named by the path before and after it was opened, it is the file held.
  if (!here()) return fail(moved);
  c.db = std::move(*db);
  c.db.waitForLocksUntil(Clock::now() + kLimits.registry.lockPatience);
  c.db.limitLength(kMaxValue);
  if (auto prepared = c.prepare(kReadingQueries); !prepared) return fail(prepared.error());
  auto reading = c.db.begin();
  if (!reading) return fail(reading.error());
  if (auto sound = soundness(c.db, path); !sound) return std::unexpected(sound.error());
  auto given = c.db.value(
      "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = "
      "'registrations'), 0)");
  if (!given) return fail(given.error());
  auto stored = c.read(path, budget);
  if (stored) stored->given = std::stoll(*given);
  (void)reading->commit();
  return stored;
}

std::expected<void, RegistrationsFile::Failure> RegistrationsFile::commit(
    std::span<Row> rows, Clock::time_point deadline, std::chrono::system_clock::time_point now) {
  if (!connection_) return std::unexpected(Failure{failure(path_, "keine Datei geöffnet")});
  Connection& c = *connection_;
  c.db.waitForLocksUntil(deadline);
  const std::string seen = utcText(now);
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const Row& row : rows) ids.push_back(row.id);
  std::size_t sighted = 0;
  // Ends with the commit; whatever a failure left of it is rolled back once the failure is told.
  auto transaction = c.db.beginImmediate();
  auto stored = transaction ? c.write(rows, seen, sighted) : std::unexpected(transaction.error());
  if (stored) stored = transaction->commit();
  if (!stored) {
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].id = ids[i];
    return std::unexpected(Failure{failure(path_, stored.error().message), c.db.locked()});
  }
  c.sightings += sighted;
  return {};
}

std::size_t RegistrationsFile::sightings() const {
  return connection_ ? connection_->sightings : 0;
}

std::expected<bool, RegistrationsFile::Failure> RegistrationsFile::fold(Clock::time_point deadline,
                                                                        std::size_t rows) {
  if (!connection_) return std::unexpected(Failure{failure(path_, "keine Datei geöffnet")});
  Connection& c = *connection_;
  c.db.waitForLocksUntil(deadline);
  auto transaction = c.db.beginImmediate();
  auto step = transaction ? c.foldStep(*transaction, rows) : std::unexpected(transaction.error());
  if (!step) {
    // What was written of it stays; the next fold reads the sightings again.
    c.folding.clear();
    return std::unexpected(Failure{failure(path_, step.error().message), c.db.locked()});
  }
  return *step;
}

std::expected<RegistrationsFile::Expired, RegistrationsFile::Failure> RegistrationsFile::expire(
    std::chrono::system_clock::time_point cutoff, Clock::time_point deadline, std::int64_t from,
    std::int64_t rows) {
  if (!connection_) return std::unexpected(Failure{failure(path_, "keine Datei geöffnet")});
  Connection& c = *connection_;
  c.db.waitForLocksUntil(deadline);
  const auto failed = [&](const Error& reason) {
    return std::unexpected(Failure{failure(path_, reason.message), c.db.locked()});
  };
  sqlite::Statement& window = c[kExpireWindow];
  window.bind(1, from);
  window.bind(2, rows);
  auto counted = window.step();
  const std::int64_t count = counted && *counted ? window.integer(0) : 0;
  const std::int64_t last = counted && *counted ? window.integer(1) : 0;
  window.reset();
  if (!counted) return failed(counted.error());
  if (count == 0) return Expired{0, from, true};
  const std::string before = utcText(cutoff);
  sqlite::Statement& expire = c[kExpire];
  expire.bind(1, from);
  expire.bind(2, last);
  expire.bind(3, before);
  auto done = expire.step();
  expire.reset();
  if (!done) return failed(done.error());
  const bool end = count < rows || last == std::numeric_limits<std::int64_t>::max();
  return Expired{c.db.changes(), end ? last : last + 1, end};
}

RegistrationsFile::Identity RegistrationsFile::identity() const {
  return connection_ ? connection_->file : Identity{};
}

bool RegistrationsFile::atPath() const {
  return connection_ && Identity::of(path_) == connection_->file;
}

std::expected<void, Error> RegistrationsFile::check() {
  if (!connection_) return std::unexpected(failure(path_, "keine Datei geöffnet"));
  return soundness(connection_->db, path_);
}

void RegistrationsFile::rest() {
  if (!atPath()) return;
  connection_->db.waitForLocksUntil(Clock::now());
  if (connection_->db.execute("PRAGMA wal_checkpoint(TRUNCATE)")) connection_->db.releaseMemory();
}

// The log is folded back into the file held wherever it is now, even moved away or removed:
// it holds that file's committed transactions. SQLite closes a connection by checkpointing
// once more and deleting the log and index under the path's names, which once the path names
// another file are that file's or none; so then it closes without, and only what is still the
// held file's own log and index goes from beside the path. One that could not be folded back
// goes too: replayed into the file now at the path it would damage it.
void RegistrationsFile::close() {
  if (!connection_) return;
  const bool here = atPath();
  connection_->db.waitForLocksUntil(Clock::now() + kLimits.registry.lockPatience);
  (void)connection_->db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!here) connection_->db.keepLogOnClose();
  const Identity log = connection_->log, index = connection_->index;
  connection_.reset();
  if (here) return;
  if (log.known && Identity::of(path_ + "-wal") == log) ::unlink((path_ + "-wal").c_str());
  if (index.known && Identity::of(path_ + "-shm") == index) ::unlink((path_ + "-shm").c_str());
}

std::expected<bool, Error> RegistrationsFile::follow() {
  if (atPath()) return false;
  close();
  auto opened = open(path_);
  if (!opened) return std::unexpected(opened.error());
  if (auto sound = opened->check(); !sound) return std::unexpected(sound.error());
  connection_ = std::move(opened->connection_);
  return true;
}

}  // namespace mapper::registry
