#include "registry/registrations_file.hpp"

#include "convert/ipv4.hpp"
#include "convert/range.hpp"
#include "limits/limits.hpp"
#include "log/log.hpp"
#include "registry/source.hpp"
#include "text/code_points.hpp"
#include "text/hex.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>
#include <tuple>

namespace mapper::registry {

namespace {

constexpr int kVersion = 5;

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

constexpr std::string_view kSelect =
    "SELECT id, hostname, duids, iaids, ipv4s, last_seen, source FROM registrations WHERE id >= ?1 "
    "ORDER BY id";
constexpr std::string_view kNextId =
    "SELECT id FROM registrations WHERE id >= ?1 ORDER BY id LIMIT 1";
constexpr std::string_view kCountFrom = "SELECT count(*) FROM registrations WHERE id >= ?1";
// The time is the store's, in strftime's form, so that what it keeps of last_seen in memory is
// what the row says.
constexpr std::string_view kInsert =
    "INSERT INTO registrations (hostname, duids, iaids, ipv4s, source, accepted, last_seen) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)";
constexpr std::string_view kHolds = "SELECT 1 FROM registrations WHERE id = ?1";
constexpr std::string_view kSight = "INSERT INTO sightings (row, seen) VALUES (?1, ?2)";
// The newest sighting of each row, for reading and for the fold.
constexpr std::string_view kNewestSightings =
    "SELECT row, max(seen) FROM sightings WHERE seq <= ?1 GROUP BY row ORDER BY row";
constexpr std::string_view kFoldOne =
    "UPDATE registrations SET last_seen = ?2 WHERE id = ?1 AND last_seen < ?2";
constexpr std::string_view kFolded = "DELETE FROM sightings WHERE seq <= ?1";
// The expiry goes through the rows a window at a time, so that each of its transactions is short.
constexpr std::string_view kExpireWindow =
    "SELECT count(*), max(id) FROM (SELECT id FROM registrations WHERE id >= ?1 ORDER BY id "
    "LIMIT ?2)";
// A sighting not folded yet counts: the row was seen then.
constexpr std::string_view kExpire =
    "DELETE FROM registrations WHERE id >= ?1 AND id <= ?2 AND last_seen < ?3 AND NOT EXISTS "
    "(SELECT 1 FROM sightings WHERE row = registrations.id AND seen >= ?3)";

// The longest value SQLite hands us from a row.
constexpr int kMaxValue = static_cast<int>(kLimits.bodies.storedValue);

Error failure(const std::string& path, std::string_view reason) {
  return Error{"REGISTRY_DB " + path + ": " + std::string(reason)};
}

std::string systemReason(const char* operation) {
  return std::string(operation) + ": " + std::strerror(errno);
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
std::expected<void, std::string> create(const std::string& path) {
  const std::string fresh = path + "-new";
  ::unlink(fresh.c_str());
  ::unlink((fresh + "-journal").c_str());
  if (!createPrivate(fresh)) return std::unexpected(systemReason("Anlegen"));
  {
    auto db = sqlite::Database::open(fresh, SQLITE_OPEN_READWRITE);
    if (!db) return std::unexpected(db.error());
    const std::string schema = std::string("PRAGMA synchronous = FULL; BEGIN;") + kTable +
                               kSightings + "PRAGMA user_version = " + std::to_string(kVersion) +
                               "; COMMIT;";
    if (auto made = db->execute(schema.c_str()); !made) return std::unexpected(made.error());
  }
  for (const char* side : {"-wal", "-shm"})
    if (::unlink((path + side).c_str()) != 0 && errno != ENOENT)
      return std::unexpected(systemReason("Entfernen"));
  if (::rename(fresh.c_str(), path.c_str()) != 0) return std::unexpected(systemReason("rename"));
  if (!syncFolder(std::filesystem::path(path).parent_path()))
    return std::unexpected(systemReason("fsync"));
  return {};
}

// The path as an SQLite URI: only these characters mean something there.
std::string uriPath(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += '%';
      text::writeHex(uri, static_cast<unsigned char>(c), 2);
    } else {
      uri += c;
    }
  }
  return uri;
}

std::expected<int, std::string> userVersion(sqlite::Database& db) {
  auto version = db.value("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version != "1" && *version != "2" && *version != "3" && *version != "4" && *version != "5")
    return std::unexpected(
        "user_version " + *version +
        ", erwartet 1, 2, 3, 4 oder 5 (keine Registrierungsdatenbank dieses Dienstes)");
  return std::stoi(*version);
}

std::expected<void, std::string> checkShape(sqlite::Database& db, int version) {
  auto shape = db.prepare(kShapes[version - 1]);
  if (!shape) return std::unexpected(shape.error());
  return {};
}

// What SQLite takes for something else than a file, and what is not a file or a free path in a
// folder: refused before anything is opened, since SQLite would block on a FIFO, write into a
// device, or keep the registrations in memory under a name that looks like a file.
std::expected<void, std::string> checkPath(const std::string& path) {
  if (path == ":memory:" || path.starts_with("file:"))
    return std::unexpected(
        "ist kein Dateipfad (SQLite nähme ihn für eine Datenbank im Speicher "
        "oder eine URI); erwartet wird der Pfad einer Datei");
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISREG(status.st_mode)) return {};
    return std::unexpected(std::string("ist keine gewöhnliche Datei, sondern ") +
                           (S_ISDIR(status.st_mode)    ? "ein Ordner"
                            : S_ISFIFO(status.st_mode) ? "eine FIFO"
                            : S_ISSOCK(status.st_mode) ? "ein Socket"
                                                       : "ein Gerät"));
  }
  if (errno != ENOENT) return std::unexpected(systemReason("stat"));
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (::stat(folder.empty() ? "." : folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return std::unexpected("der Ordner " + folder.string() + " existiert nicht");
  return {};
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Whether the file is ours. Without a log beside it, it is looked at as it lies on the disk: an
// immutable connection takes no lock and writes nothing beside a file that may turn out to be
// someone else's. A log beside it may hold committed transactions the file alone lacks, even
// half of them copied back (a process killed while checkpointing), so then it is read with its
// log by a connection that reads only and never checkpoints, and an index SQLite made for that
// goes again.
std::expected<int, std::string> examine(const std::string& path) {
  const bool logged = exists(path + "-wal");
  const bool indexed = exists(path + "-shm");
  auto version = [&]() -> std::expected<int, std::string> {
    auto db = logged ? sqlite::Database::open(path, SQLITE_OPEN_READONLY)
                     : sqlite::Database::open(uriPath(path) + "?immutable=1",
                                              SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!db) return std::unexpected(db.error());
    sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    auto version = userVersion(*db);
    if (!version) return version;
    if (auto shape = checkShape(*db, *version); !shape) return std::unexpected(shape.error());
    return *version;
  }();
  if (logged && !indexed) ::unlink((path + "-shm").c_str());
  return version;
}

// Sleeps in growing steps while another process holds the lock, until the deadline.
int waitForLock(void* deadline, int tries) {
  using Clock = RegistrationsFile::Clock;
  const auto left = *static_cast<const Clock::time_point*>(deadline) - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto step = std::chrono::milliseconds(1 << std::min(tries, 6));
  std::this_thread::sleep_for(std::min<Clock::duration>(left, step));
  return 1;
}

// The version it migrated from, or kVersion when it found the file migrated already: the
// version on the disk may lag behind the one in the log.
std::expected<int, std::string> migrate(sqlite::Database& db) {
  auto done = [&]() -> std::expected<int, std::string> {
    if (auto begun = db.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    auto version = userVersion(db);
    if (!version) return std::unexpected(version.error());
    if (*version < kVersion) {
      std::string steps;
      if (*version < 4)
        steps = std::string(kMigration) + kTable + kMigrationCopy +
                (*version == 1 ? "accepted" : "last_seen") + ", hostname, duids, iaids, " +
                (*version < 3 ? "'[]'" : "ipv4s") + kMigrationCopied;
      steps += std::string(kSightings) + "PRAGMA user_version = " + std::to_string(kVersion) + ";";
      if (auto step = db.execute(steps.c_str()); !step) return std::unexpected(step.error());
    }
    if (auto committed = db.execute("COMMIT"); !committed)
      return std::unexpected(committed.error());
    return *version;
  }();
  if (!done && sqlite3_get_autocommit(db.handle()) == 0) (void)db.execute("ROLLBACK");
  return done;
}

// A stored list: a JSON array, or nothing when the text is not one.
std::optional<boost::json::array> parseJsonArray(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec || !value.is_array()) return std::nullopt;
  return std::move(value.get_array());
}

// The items of a stored list of texts, appended to `into`; false when the text is not one.
bool jsonTexts(std::string_view text, std::vector<std::string>& into) {
  const auto array = parseJsonArray(text);
  if (!array) return false;
  for (const auto& item : *array) {
    if (!item.is_string()) return false;
    into.emplace_back(item.get_string());
  }
  return true;
}

// The items of a stored list of IAIDs, appended to `into`; false when the text is not one.
bool jsonIaids(std::string_view text, std::vector<std::uint32_t>& into) {
  const auto array = parseJsonArray(text);
  if (!array) return false;
  for (const auto& item : *array) {
    boost::system::error_code ec;
    const auto number = item.to_number<std::int64_t>(ec);
    if (ec || !item.is_number() || item.is_double() || number < 0 ||
        number > std::numeric_limits<std::uint32_t>::max())
      return false;
    into.push_back(static_cast<std::uint32_t>(number));
  }
  return true;
}

// The addresses of a stored list of dotted texts, appended to `into`; false when the text is not
// one or an address is one the converter refuses.
bool jsonAddresses(std::string_view text, std::vector<std::uint32_t>& into) {
  std::vector<std::string> texts;
  if (!jsonTexts(text, texts)) return false;
  for (const auto& dotted : texts) {
    const auto address = convert::parseIPv4(dotted);
    if (!address) return false;
    into.push_back(convert::ipToUint32(*address));
  }
  return true;
}

// The client a row of kSelect holds, or why it holds none.
std::expected<payload, std::string> decodeRow(const sqlite::Statement& row) {
  payload client;
  if (!row.isText(1)) return std::unexpected("hostname ist kein Text");
  if (!text::wellFormedUtf8(row.text(1)))
    return std::unexpected("hostname ist kein gültiges UTF-8");
  client.Hostname = row.text(1);
  if (!row.isText(2) || !jsonTexts(row.text(2), client.DUIDs))
    return std::unexpected("duids ist kein JSON-Array von Texten");
  if (!row.isText(3) || !jsonIaids(row.text(3), client.IAIDs))
    return std::unexpected("iaids ist kein JSON-Array ganzer Zahlen von 0 bis 4294967295");
  if (!row.isText(4) || !jsonAddresses(row.text(4), client.IPv4s))
    return std::unexpected("ipv4s ist kein JSON-Array von IPv4-Adressen");
  if (!client.IPv4s.empty() && client.IPv4s.size() != client.IAIDs.size())
    return std::unexpected("ipv4s hat nicht eine Adresse je IAID");
  return client;
}

// The dotted texts of the addresses, the way a row stores them.
std::vector<std::string> dottedTexts(const std::vector<std::uint32_t>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const std::uint32_t address : addresses)
    convert::appendDotted(texts.emplace_back(), convert::uint32ToIP(address));
  return texts;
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

// The values as the text of a JSON array, the way a row stores a list.
std::string jsonArrayText(const auto& values) {
  boost::json::array array;
  array.reserve(values.size());
  for (const auto& value : values) array.emplace_back(value);
  return boost::json::serialize(array);
}

// The time as SQLite's strftime('%Y-%m-%dT%H:%M:%fZ') writes it, so texts compare as times.
std::string utcText(std::chrono::system_clock::time_point when) {
  const auto millis =
      std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ",
                static_cast<int>(((millis % 1000) + 1000) % 1000));
  return text;
}

// The seconds of a text in strftime's form; 0 for one that names no time after 1970.
Seen seenOf(std::string_view text) {
  std::tm utc{};
  const std::string copy(text.substr(0, 19));
  const char* end = ::strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
  if (end == nullptr || *end != '\0') return 0;
  return seenAt(std::chrono::system_clock::from_time_t(::timegm(&utc)));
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
  if (!verdict) return std::unexpected(failure(path, verdict.error()));
  if (*verdict != "ok")
    return std::unexpected(failure(path, "beschädigt (quick_check: " + *verdict + ")"));
  return {};
}

void logSkipped(const std::string& path, std::int64_t id, std::string_view reason) {
  log::line(
      failure(path, "Zeile id " + std::to_string(id) + " übersprungen: " + std::string(reason))
          .message);
}

}  // namespace

Seen seenAt(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  return static_cast<Seen>(std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<Seen>::max()));
}

RegistrationsFile::Identity RegistrationsFile::Identity::of(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  return {status.st_dev, status.st_ino, true};
}

struct RegistrationsFile::Connection {
  sqlite::Database db;
  // Declared after the connection, so they are finalized before it closes.
  sqlite::Statement select, nextId, countFrom, insert, holds, sight, newestSightings, foldOne,
      folded, expireWindow, expire;
  // The file, its log and its index as they were opened, to tell them from what is put in
  // their place.
  Identity file, log, index;
  // Read by the busy handler, which holds its address.
  Clock::time_point deadline{};
  std::size_t sightings = 0;  // in the file, as far as this connection wrote or deleted them
  // The fold under way: the newest sighting of each row up to `lastSighting`, by row, and the
  // next to write.
  Sightings folding;
  std::size_t foldNext = 0;
  std::int64_t lastSighting = 0;
};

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
  auto fail = [&](std::string_view reason) { return std::unexpected(failure(path, reason)); };
  if (auto usable = checkPath(path); !usable) return fail(usable.error());
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) return fail(systemReason("stat"));
    if (auto created = create(path); !created) return fail(created.error());
  }
  auto version = examine(path);
  if (!version) return fail(version.error());

  auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE);
  if (!db) return fail(db.error());
  if (db->readOnly()) return fail("keine Schreibberechtigung");
  auto connection = std::make_unique<Connection>();
  connection->deadline = Clock::now() + kLimits.registry.lockPatience;
  sqlite3_busy_handler(db->handle(), waitForLock, &connection->deadline);
  auto mode = db->value("PRAGMA journal_mode = WAL");
  if (!mode) return fail(mode.error());
  if (*mode != "wal") return fail("journal_mode bleibt " + *mode + " statt wal");
  // An empty write transaction proves now, not at the first registration, that the log and its
  // index can be written beside the file.
  if (auto ready = db->execute("PRAGMA synchronous = FULL; BEGIN IMMEDIATE; COMMIT;"); !ready)
    return fail(ready.error());
  if (*version < kVersion) {
    // Rows too long for this service are copied as they are, so the limit comes afterwards.
    auto migrated = migrate(*db);
    if (!migrated) return fail(migrated.error());
    auto rows = db->value("SELECT count(*) FROM registrations");
    if (*migrated < kVersion)
      log::line(failure(path, "von Schema-Version " + std::to_string(*migrated) + " auf " +
                                  std::to_string(kVersion) + " umgestellt, " +
                                  (rows ? *rows : std::string("?")) + " Zeilen wie sie waren" +
                                  (*migrated == 1 ? ", last_seen = accepted" : "") +
                                  (*migrated < 3 ? ", ipv4s = []" : "") +
                                  (*migrated < 4 ? ", source = ''" : ""))
                    .message);
  }
  sqlite3_limit(db->handle(), SQLITE_LIMIT_LENGTH, kMaxValue);
  if (auto ours = userVersion(*db); !ours || *ours != kVersion)
    return fail(ours ? "user_version " + std::to_string(*ours) : ours.error());

  const std::pair<std::string_view, sqlite::Statement*> statements[] = {
      {kSelect, &connection->select},
      {kNextId, &connection->nextId},
      {kCountFrom, &connection->countFrom},
      {kInsert, &connection->insert},
      {kHolds, &connection->holds},
      {kSight, &connection->sight},
      {kNewestSightings, &connection->newestSightings},
      {kFoldOne, &connection->foldOne},
      {kFolded, &connection->folded},
      {kExpireWindow, &connection->expireWindow},
      {kExpire, &connection->expire}};
  for (const auto& [sql, into] : statements) {
    auto statement = db->prepare(sql);
    if (!statement) return fail(statement.error());
    *into = std::move(*statement);
  }
  auto sightings = db->value("SELECT count(*) FROM sightings");
  if (!sightings) return fail(sightings.error());
  connection->sightings = std::stoull(*sightings);
  connection->file = Identity::of(path);
  if (!connection->file.known) return fail(systemReason("stat"));
  connection->log = Identity::of(path + "-wal");
  connection->index = Identity::of(path + "-shm");
  connection->db = std::move(*db);
  return RegistrationsFile(path, std::move(connection));
}

std::expected<StoredRegistrations, Error> RegistrationsFile::readAll(const Registry& budget) {
  if (!connection_) return std::unexpected(failure(path_, "keine Datei geöffnet"));
  return read(*connection_, path_, budget);
}

std::expected<StoredRegistrations, Error> RegistrationsFile::readBeside(const std::string& path,
                                                                        Identity held,
                                                                        const Registry& budget) {
  auto fail = [&](std::string_view reason) { return std::unexpected(failure(path, reason)); };
  const auto here = [&] { return held.known && Identity::of(path) == held; };
  if (!here()) return fail("nicht mehr die Datei unter dem Pfad");
  auto db = sqlite::Database::open(path, SQLITE_OPEN_READONLY);
  if (!db) return fail(db.error());
  // Named by the path before and after it was opened, it is the file held.
  if (!here()) return fail("nicht mehr die Datei unter dem Pfad");
  Connection c;
  c.deadline = Clock::now() + kLimits.registry.lockPatience;
  sqlite3_busy_handler(db->handle(), waitForLock, &c.deadline);
  sqlite3_limit(db->handle(), SQLITE_LIMIT_LENGTH, kMaxValue);
  const std::pair<std::string_view, sqlite::Statement*> statements[] = {
      {kSelect, &c.select},
      {kNextId, &c.nextId},
      {kCountFrom, &c.countFrom},
      {kNewestSightings, &c.newestSightings}};
  for (const auto& [sql, into] : statements) {
    auto statement = db->prepare(sql);
    if (!statement) return fail(statement.error());
    *into = std::move(*statement);
  }
  c.db = std::move(*db);
  if (auto begun = c.db.execute("BEGIN"); !begun) return fail(begun.error());
  if (auto sound = soundness(c.db, path); !sound) return std::unexpected(sound.error());
  auto given = c.db.value(
      "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = "
      "'registrations'), 0)");
  if (!given) return fail(given.error());
  auto stored = read(c, path, budget);
  if (stored) stored->given = std::stoll(*given);
  (void)c.db.execute("COMMIT");
  return stored;
}

std::expected<StoredRegistrations, Error> RegistrationsFile::read(Connection& c,
                                                                  const std::string& path,
                                                                  const Registry& budget) {
  StoredRegistrations stored;
  auto sighted = newestSightings(c, std::numeric_limits<std::int64_t>::max());
  if (!sighted) return std::unexpected(failure(path, sighted.error()));
  std::vector<std::string> seen;  // last_seen of each client loaded, or its newest sighting
  const auto loaded = [&] {
    stored.weighed.recency = rankBySeen(seen, stored.ids);
    return std::move(stored);
  };
  // Every id SQLite can hold is read, the least one too: `from` is the first not yet read.
  std::int64_t from = std::numeric_limits<std::int64_t>::min(), after = from;
  const auto past = [&](std::int64_t id) {
    after = id;
    if (id == std::numeric_limits<std::int64_t>::max()) return false;
    from = id + 1;
    return true;
  };
  for (;;) {
    c.select.reset();
    c.select.bind(1, from);
    for (;;) {
      auto row = c.select.step();
      if (!row) {
        if (c.db.code() != SQLITE_TOOBIG) return std::unexpected(failure(path, row.error()));
        // The row's value is too long to be read at all; the next id names it.
        c.nextId.reset();
        c.nextId.bind(1, from);
        auto next = c.nextId.step();
        if (!next || !*next) return std::unexpected(failure(path, row.error()));
        const bool more = past(c.nextId.integer(0));
        c.nextId.reset();
        logSkipped(path, after, "ein Wert ist länger als " + std::to_string(kMaxValue) + " Bytes");
        ++stored.skipped;
        if (!more) {
          c.select.reset();
          return loaded();
        }
        break;
      }
      if (!*row) {
        c.select.reset();
        return loaded();
      }
      past(c.select.integer(0));
      auto client = decodeRow(c.select);
      if (!client) {
        logSkipped(path, after, client.error());
        ++stored.skipped;
        continue;
      }
      if (!budget.weighIn(stored.weighed, std::move(*client), sourceOf(c.select.text(6)).client)) {
        c.select.reset();
        c.countFrom.reset();
        c.countFrom.bind(1, after);
        auto counted = c.countFrom.step();
        stored.unloaded =
            counted && *counted ? static_cast<std::size_t>(c.countFrom.integer(0)) : 0;
        c.countFrom.reset();
        log::line(failure(path, std::to_string(stored.unloaded) + " Zeilen ab id " +
                                    std::to_string(after) +
                                    " nicht geladen: sie gingen über die Obergrenze von " +
                                    std::to_string(budget.ceiling() >> 20) +
                                    " MiB und bleiben in der Datei")
                      .message);
        return loaded();
      }
      stored.ids.push_back(after);
      seen.emplace_back(c.select.text(5));
      if (const auto sighting =
              std::lower_bound(sighted->begin(), sighted->end(), std::pair(after, std::string()));
          sighting != sighted->end() && sighting->first == after && sighting->second > seen.back())
        seen.back() = sighting->second;
      stored.seen.push_back(seenOf(seen.back()));
    }
  }
}

auto RegistrationsFile::newestSightings(Connection& c, std::int64_t upTo)
    -> std::expected<Sightings, std::string> {
  Sightings newest;
  c.newestSightings.bind(1, upTo);
  for (;;) {
    auto row = c.newestSightings.step();
    if (!row) {
      c.newestSightings.reset();
      return std::unexpected(row.error());
    }
    if (!*row) break;
    newest.emplace_back(c.newestSightings.integer(0), c.newestSightings.text(1));
  }
  c.newestSightings.reset();
  return newest;
}

std::expected<void, RegistrationsFile::Failure> RegistrationsFile::commit(
    std::span<Row> rows, Clock::time_point deadline, std::chrono::system_clock::time_point now) {
  if (!connection_) return std::unexpected(Failure{failure(path_, "keine Datei geöffnet")});
  Connection& c = *connection_;
  c.deadline = deadline;
  const std::string seen = utcText(now);
  auto append = [&](Row& row) -> std::expected<void, std::string> {
    const std::string duids = jsonArrayText(row.client->DUIDs);
    const std::string iaids = jsonArrayText(row.client->IAIDs);
    const std::string ipv4s = jsonArrayText(dottedTexts(row.client->IPv4s));
    c.insert.bind(1, row.client->Hostname);
    c.insert.bind(2, duids);
    c.insert.bind(3, iaids);
    c.insert.bind(4, ipv4s);
    c.insert.bind(5, row.source);
    c.insert.bind(6, seen);
    auto done = c.insert.step();
    const int code = c.db.code();
    c.insert.reset();
    if (!done && code == SQLITE_FULL && idsUsedUp(c.db))
      return std::unexpected(
          "keine id mehr frei: die höchste, " +
          std::to_string(std::numeric_limits<std::int64_t>::max()) +
          ", ist vergeben; neue Clients erst, wenn die Zeilen neue ids bekommen haben");
    if (!done) return std::unexpected(done.error());
    row.id = c.db.lastInsertId();
    return {};
  };
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const Row& row : rows) ids.push_back(row.id);
  std::size_t sighted = 0;
  auto stored = [&]() -> std::expected<void, std::string> {
    if (auto begun = c.db.execute("BEGIN IMMEDIATE"); !begun) return begun;
    for (Row& row : rows) {
      if (row.id != 0) {
        c.holds.bind(1, row.id);
        auto held = c.holds.step();
        c.holds.reset();
        if (!held) return std::unexpected(held.error());
        if (*held) {
          c.sight.bind(1, row.id);
          c.sight.bind(2, seen);
          auto done = c.sight.step();
          c.sight.reset();
          if (!done) return std::unexpected(done.error());
          ++sighted;
          continue;
        }
      }
      if (auto appended = append(row); !appended) return appended;
    }
    return c.db.execute("COMMIT");
  }();
  if (!stored) {
    const bool locked = c.db.code() == SQLITE_BUSY;
    // Whatever the failure left of the transaction goes, so the next commit starts clean.
    if (sqlite3_get_autocommit(c.db.handle()) == 0) (void)c.db.execute("ROLLBACK");
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].id = ids[i];
    return std::unexpected(Failure{failure(path_, stored.error()), locked});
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
  c.deadline = deadline;
  auto step = [&]() -> std::expected<bool, std::string> {
    if (auto begun = c.db.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    if (c.folding.empty()) {
      auto last = c.db.value("SELECT coalesce(max(seq), 0) FROM sightings");
      if (!last) return std::unexpected(last.error());
      c.lastSighting = std::stoll(*last);
      auto newest = newestSightings(c, c.lastSighting);
      if (!newest) return std::unexpected(newest.error());
      c.folding = std::move(*newest);
      c.foldNext = 0;
    }
    const std::size_t end = std::min(c.folding.size(), c.foldNext + rows);
    for (; c.foldNext < end; ++c.foldNext) {
      c.foldOne.bind(1, c.folding[c.foldNext].first);
      c.foldOne.bind(2, c.folding[c.foldNext].second);
      auto done = c.foldOne.step();
      c.foldOne.reset();
      if (!done) return std::unexpected(done.error());
    }
    const bool more = c.foldNext < c.folding.size();
    std::int64_t removed = 0;
    if (!more) {
      c.folded.bind(1, c.lastSighting);
      auto done = c.folded.step();
      c.folded.reset();
      if (!done) return std::unexpected(done.error());
      removed = c.db.changes();
    }
    if (auto committed = c.db.execute("COMMIT"); !committed)
      return std::unexpected(committed.error());
    if (!more) {
      c.sightings -= std::min(c.sightings, static_cast<std::size_t>(removed));
      c.folding.clear();
    }
    return more;
  }();
  if (!step) {
    const bool locked = c.db.code() == SQLITE_BUSY;
    if (sqlite3_get_autocommit(c.db.handle()) == 0) (void)c.db.execute("ROLLBACK");
    // What was written of it stays; the next fold reads the sightings again.
    c.folding.clear();
    return std::unexpected(Failure{failure(path_, step.error()), locked});
  }
  return *step;
}

std::expected<RegistrationsFile::Expired, RegistrationsFile::Failure> RegistrationsFile::expire(
    std::chrono::system_clock::time_point cutoff, Clock::time_point deadline, std::int64_t from,
    std::int64_t rows) {
  if (!connection_) return std::unexpected(Failure{failure(path_, "keine Datei geöffnet")});
  Connection& c = *connection_;
  c.deadline = deadline;
  const auto failed = [&](const std::string& reason) {
    return std::unexpected(Failure{failure(path_, reason), c.db.code() == SQLITE_BUSY});
  };
  c.expireWindow.bind(1, from);
  c.expireWindow.bind(2, rows);
  auto window = c.expireWindow.step();
  const std::int64_t count = window && *window ? c.expireWindow.integer(0) : 0;
  const std::int64_t last = window && *window ? c.expireWindow.integer(1) : 0;
  c.expireWindow.reset();
  if (!window) return failed(window.error());
  if (count == 0) return Expired{0, from, true};
  const std::string before = utcText(cutoff);
  c.expire.bind(1, from);
  c.expire.bind(2, last);
  c.expire.bind(3, before);
  auto done = c.expire.step();
  c.expire.reset();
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
  connection_->deadline = Clock::now();
  if (connection_->db.execute("PRAGMA wal_checkpoint(TRUNCATE)"))
    sqlite3_db_release_memory(connection_->db.handle());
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
  connection_->deadline = Clock::now() + kLimits.registry.lockPatience;
  (void)connection_->db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!here)
    sqlite3_db_config(connection_->db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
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
