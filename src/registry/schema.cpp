#include "registry/schema.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace mapper::registry::schema {

namespace {

// One row per registration keeps a client one line for administrators to list and delete; its
// DUIDs, IAIDs and addresses stay together as JSON arrays, which SQLite's json functions read,
// the addresses as the dotted texts administrators know. A client that registers again with
// the same values refreshes last_seen of its row. Each row names the address it came from, so
// an administrator can tell who sent it and remove all that one host sent; rows stored before
// that was recorded have ''.
constexpr const char* kTable = R"(
  CREATE TABLE registrations (
    id        INTEGER PRIMARY KEY AUTOINCREMENT,
    accepted  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    last_seen TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    hostname  TEXT NOT NULL,
    duids     TEXT NOT NULL CHECK (json_type(duids) = 'array'),
    iaids     TEXT NOT NULL CHECK (json_type(iaids) = 'array'),
    ipv4s     TEXT NOT NULL DEFAULT '[]' CHECK (json_type(ipv4s) = 'array'),
    source    TEXT NOT NULL DEFAULT ''
  ) STRICT;
)";

// A refresh appends a sighting rather than writing last_seen in its row, so that its commit,
// like a new client's, writes the last page of a table rather than a page anywhere in the
// registrations. seq is the rowid: each insert goes to the end of the b-tree, and no index on
// row is kept, which would be written at a page anywhere again. The sightings are folded into
// last_seen and deleted while the store rests; until then a row was last seen at the later of
// its last_seen and its newest sighting. A sighting whose row is gone names nothing.
constexpr const char* kSightings = R"(
  CREATE TABLE sightings (
    seq  INTEGER PRIMARY KEY,
    row  INTEGER NOT NULL,
    seen TEXT NOT NULL
  ) STRICT;
)";

// Version 1 had no last_seen, version 2 no ipv4s, version 3 no source, version 4 no sightings.
// SQLite cannot add a column whose default is the time, so the table is built again under its name,
// each row as it was, with no source, from versions 1 and 2 no addresses and, from version 1, seen
// when it was accepted; one way for all keeps a migrated file's schema the very text of a new
// one's. The sequence keeps its high-water mark, so the ids of deleted rows are never handed out
// again. Constraints are not checked while copying: a row an administrator slipped past them is
// carried over, to be skipped when read rather than to stop the start.
constexpr const char* kMigration = R"(
  PRAGMA ignore_check_constraints = ON;
  ALTER TABLE registrations RENAME TO registrations_old;
)";
// The copy, around the columns that give last_seen and ipv4s.
constexpr const char* kMigrationCopy = R"(
  INSERT INTO registrations (id, accepted, last_seen, hostname, duids, iaids, ipv4s)
    SELECT id, accepted, )";
constexpr const char* kMigrationCopied = R"( FROM registrations_old;
  DELETE FROM sqlite_sequence WHERE name = 'registrations';
  UPDATE sqlite_sequence SET name = 'registrations' WHERE name = 'registrations_old';
  DROP TABLE registrations_old;
  PRAGMA ignore_check_constraints = OFF;
)";

// What a file of ours must have, by version: each adds a column to the one before.
constexpr const char* kShapes[] = {
    "SELECT id, accepted, hostname, duids, iaids FROM registrations LIMIT 0",
    "SELECT id, accepted, last_seen, hostname, duids, iaids FROM registrations LIMIT 0",
    "SELECT id, accepted, last_seen, hostname, duids, iaids, ipv4s FROM registrations LIMIT 0",
    ("SELECT id, accepted, last_seen, hostname, duids, iaids, ipv4s, source FROM registrations "
     "LIMIT 0"),
    ("SELECT id, accepted, last_seen, hostname, duids, iaids, ipv4s, source, seq, row, seen FROM "
     "registrations, sightings LIMIT 0"),
};

std::string versionPragma() {
  return "PRAGMA user_version = " + std::to_string(kVersion) + ";";
}

std::expected<void, Error> checkShape(sqlite::Database& db, int version) {
  auto shape = db.prepare(kShapes[version - 1]);
  if (!shape) return std::unexpected(shape.error());
  return {};
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The steps from `version` to kVersion, as one script.
std::string migration(int version) {
  std::string steps;
  if (version < 4)
    steps = std::string(kMigration) + kTable + kMigrationCopy +
            (version == 1 ? "accepted" : "last_seen") + ", hostname, duids, iaids, " +
            (version < 3 ? "'[]'" : "ipv4s") + kMigrationCopied;
  return steps + kSightings + versionPragma();
}

}  // namespace

std::expected<void, Error> write(sqlite::Database& db) {
  if (auto flushed = db.execute("PRAGMA synchronous = FULL"); !flushed) return flushed;
  auto transaction = db.begin();
  if (!transaction) return std::unexpected(transaction.error());
  const std::string tables = std::string(kTable) + kSightings + versionPragma();
  if (auto made = db.execute(tables.c_str()); !made) return made;
  return transaction->commit();
}

std::expected<int, Error> userVersion(sqlite::Database& db) {
  auto version = db.value("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version != "1" && *version != "2" && *version != "3" && *version != "4" && *version != "5")
    return std::unexpected(
        Error{"user_version " + *version +
              ", erwartet 1, 2, 3, 4 oder 5 (keine Registrierungsdatenbank dieses Dienstes)"});
  return std::stoi(*version);
}

// Without a log beside it, the file is looked at as it lies on the disk: an immutable connection
// takes no lock and writes nothing beside a file that may turn out to be someone else's. A log
// beside it may hold committed transactions the file alone lacks, even half of them copied back
// (a process killed while checkpointing), so then it is read with its log by a connection that
// reads only and never checkpoints, and an index SQLite made for that goes again.
std::expected<int, Error> examine(const std::string& path) {
  const bool logged = exists(path + "-wal");
  const bool indexed = exists(path + "-shm");
  auto version = [&]() -> std::expected<int, Error> {
    using enum sqlite::Database::Access;
    auto db = sqlite::Database::open(path, logged ? readOnly : immutable);
    if (!db) return std::unexpected(db.error());
    db->keepLogOnClose();
    auto version = userVersion(*db);
    if (!version) return version;
    if (auto shape = checkShape(*db, *version); !shape) return std::unexpected(shape.error());
    return *version;
  }();
  if (logged && !indexed) ::unlink((path + "-shm").c_str());
  return version;
}

std::expected<int, Error> migrate(sqlite::Database& db) {
  auto transaction = db.beginImmediate();
  if (!transaction) return std::unexpected(transaction.error());
  auto version = userVersion(db);
  if (!version) return std::unexpected(version.error());
  if (*version < kVersion)
    if (auto step = db.execute(migration(*version).c_str()); !step)
      return std::unexpected(step.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return *version;
}

std::string migrated(int from, const std::string& rows) {
  return "von Schema-Version " + std::to_string(from) + " auf " + std::to_string(kVersion) +
         " umgestellt, " + rows + " Zeilen wie sie waren" +
         (from == 1 ? ", last_seen = accepted" : "") + (from < 3 ? ", ipv4s = []" : "") +
         (from < 4 ? ", source = ''" : "");
}

}  // namespace mapper::registry::schema
