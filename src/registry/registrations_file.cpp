#include "registry/registrations_file.hpp"

#include "registry/routes.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

namespace mapper {

namespace {

constexpr int kVersion = 1;

// Version 1. One row per registration keeps a client one line for administrators to list and
// delete; its DUIDs and IAIDs stay together as JSON arrays, which SQLite's json functions read.
constexpr const char* kSchema = R"(
  BEGIN;
  CREATE TABLE registrations (
    id       INTEGER PRIMARY KEY AUTOINCREMENT,
    accepted TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    hostname TEXT NOT NULL,
    duids    TEXT NOT NULL CHECK (json_type(duids) = 'array'),
    iaids    TEXT NOT NULL CHECK (json_type(iaids) = 'array')
  ) STRICT;
  PRAGMA user_version = 1;
  COMMIT;
)";

constexpr std::string_view kSelect =
    "SELECT id, hostname, duids, iaids FROM registrations ORDER BY id";
constexpr std::string_view kInsert =
    "INSERT INTO registrations (hostname, duids, iaids) VALUES (?1, ?2, ?3)";

// What a registration body decodes to takes at most three times its room as a row: an invalid
// byte becomes U+FFFD's three bytes, and no other part of the JSON grows when written again.
// Four times leaves a margin over that. Anything longer in a row was not written by us and is
// refused before it is read.
constexpr int kMaxValue = 4 * static_cast<int>(kRegisterBodyLimit);

// Long enough for an administrator's quick edit in sqlite3, short enough that a registration
// waiting for it still gets an answer.
constexpr int kBusyMilliseconds = 3000;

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

// The schema is written under a neighbouring name and renamed into place, so a start that dies
// half-way leaves no file behind that the next start would refuse as foreign.
std::expected<void, std::string> create(const std::string& path) {
  const std::string fresh = path + "-new";
  ::unlink(fresh.c_str());
  ::unlink((fresh + "-journal").c_str());
  {
    auto db = sqlite::Database::open(fresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db) return std::unexpected(db.error());
    if (auto made = db->execute("PRAGMA synchronous = FULL;"); !made)
      return std::unexpected(made.error());
    if (auto made = db->execute(kSchema); !made) return std::unexpected(made.error());
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) return std::unexpected(systemReason("rename"));
  if (!syncFolder(std::filesystem::path(path).parent_path()))
    return std::unexpected(systemReason("fsync"));
  return {};
}

std::expected<void, std::string> checkVersion(sqlite::Database& db) {
  auto version = db.value("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version != std::to_string(kVersion))
    return std::unexpected("user_version " + *version + ", expected " + std::to_string(kVersion) +
                           " (not a registry database of this service)");
  return {};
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

std::expected<Registry::Weighed, std::string> readRows(sqlite::Database& db,
                                                       const Registry& budget) {
  auto select = db.prepare(kSelect);
  if (!select) return std::unexpected(select.error());
  Registry::Weighed read;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return read;
    const std::string id = std::to_string(select->integer(0));
    payload client;
    if (!select->isText(1)) return std::unexpected("row " + id + ": hostname is not a text");
    client.Hostname = select->text(1);
    if (!select->isText(2) || !jsonTexts(select->text(2), client.DUIDs))
      return std::unexpected("row " + id + ": duids is not a JSON array of texts");
    if (!select->isText(3) || !jsonIaids(select->text(3), client.IAIDs))
      return std::unexpected("row " + id +
                             ": iaids is not a JSON array of whole numbers from 0 to 4294967295");
    if (!budget.weighIn(read, std::move(client)))
      return std::unexpected("the stored registrations exceed the registry's budget of " +
                             std::to_string(budget.capacity() >> 20) + " MiB");
  }
}

void limitValues(sqlite::Database& db) {
  sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, kMaxValue);
}

// The values as the text of a JSON array, the way a row stores a list.
std::string jsonArrayText(const auto& values) {
  boost::json::array array;
  array.reserve(values.size());
  for (const auto& value : values) array.emplace_back(value);
  return boost::json::serialize(array);
}

}  // namespace

std::expected<Registry::Weighed, Error> loadRegistrations(const std::string& path,
                                                          const Registry& budget) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) return std::unexpected(failure(path, systemReason("stat")));
    if (auto created = create(path); !created)
      return std::unexpected(failure(path, created.error()));
  }
  auto db = sqlite::Database::open(path, SQLITE_OPEN_READONLY);
  if (!db) return std::unexpected(failure(path, db.error()));
  limitValues(*db);
  if (auto ours = checkVersion(*db); !ours) return std::unexpected(failure(path, ours.error()));
  auto clients = readRows(*db, budget);
  if (!clients) return std::unexpected(failure(path, clients.error()));
  return std::move(*clients);
}

std::expected<RegistrationsFile, Error> RegistrationsFile::open(const std::string& path) {
  auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE);
  if (!db) return std::unexpected(failure(path, db.error()));
  if (db->readOnly()) return std::unexpected(failure(path, "no permission to write"));
  limitValues(*db);
  sqlite3_busy_timeout(db->handle(), kBusyMilliseconds);
  if (auto ours = checkVersion(*db); !ours) return std::unexpected(failure(path, ours.error()));
  auto mode = db->value("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(failure(path, mode.error()));
  if (*mode != "wal")
    return std::unexpected(failure(path, "journal_mode stays " + *mode + ", not wal"));
  // An empty write transaction proves now, not at the first registration, that the log and its
  // index can be written beside the file.
  if (auto ready = db->execute("PRAGMA synchronous = FULL; BEGIN IMMEDIATE; COMMIT;"); !ready)
    return std::unexpected(failure(path, ready.error()));
  auto insert = db->prepare(kInsert);
  if (!insert) return std::unexpected(failure(path, insert.error()));
  return RegistrationsFile(path, std::move(*db), std::move(*insert));
}

std::expected<Registry::Weighed, Error> RegistrationsFile::readAll(const Registry& budget) {
  auto clients = readRows(db_, budget);
  if (!clients) return std::unexpected(failure(path_, clients.error()));
  return std::move(*clients);
}

std::expected<void, Error> RegistrationsFile::append(std::span<const payload* const> clients) {
  auto stored = [&]() -> std::expected<void, std::string> {
    if (auto begun = db_.execute("BEGIN IMMEDIATE"); !begun) return begun;
    for (const payload* client : clients) {
      const std::string duids = jsonArrayText(client->DUIDs);
      const std::string iaids = jsonArrayText(client->IAIDs);
      insert_.bind(1, client->Hostname);
      insert_.bind(2, duids);
      insert_.bind(3, iaids);
      auto done = insert_.step();
      insert_.reset();
      if (!done) return std::unexpected(done.error());
    }
    return db_.execute("COMMIT");
  }();
  if (!stored) {
    // Whatever the failure left of the transaction goes, so the next append starts clean.
    if (sqlite3_get_autocommit(db_.handle()) == 0) (void)db_.execute("ROLLBACK");
    return std::unexpected(failure(path_, stored.error()));
  }
  return {};
}

}  // namespace mapper
