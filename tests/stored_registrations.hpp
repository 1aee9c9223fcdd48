#pragma once
// What a registrations file holds, read as the service reads it at start.

#include "registry/registrations_file.hpp"
#include "registry/sqlite.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mapper::testing {

inline std::vector<registry::payload> storedRegistrations(const std::string& path) {
  auto file = registry::RegistrationsFile::open(path);
  EXPECT_TRUE(file) << file.error().message;
  if (!file) return {};
  auto stored = file->readAll(registry::Registry());
  EXPECT_TRUE(stored) << stored.error().message;
  return stored ? std::vector<registry::payload>(stored->weighed.clients.begin(),
                                                 stored->weighed.clients.end())
                : std::vector<registry::payload>{};
}

// Rows as the service writes them, written before it starts.
inline void writeRows(const std::string& path, const std::vector<registry::payload>& clients) {
  auto file = registry::RegistrationsFile::open(path);
  ASSERT_TRUE(file) << file.error().message;
  std::vector<registry::RegistrationsFile::Row> rows;
  for (const auto& client : clients) rows.push_back({&client, 0});
  ASSERT_TRUE(file->commit(rows, registry::RegistrationsFile::Clock::now()));
}

// One value that `sql` reads from the file, opened beside the service as an administrator's
// sqlite3 would.
inline std::string queryFile(const std::string& path, const std::string& sql) {
  auto db = registry::sqlite::Database::open(path, registry::sqlite::Database::Access::readWrite);
  EXPECT_TRUE(db);
  if (!db) return "";
  auto value = db->value(sql.c_str());
  EXPECT_TRUE(value) << sql << ": " << value.error().message;
  return value ? *value : "";
}

// When a row of the file was last seen: its last_seen, or its newest sighting not folded yet.
inline constexpr const char* kLastSeen =
    "max(last_seen, coalesce((SELECT max(seen) FROM sightings WHERE row = registrations.id), ''))";

// Runs `sql` on the file the same way.
inline void executeOnFile(const std::string& path, const std::string& sql) {
  auto db = registry::sqlite::Database::open(path, registry::sqlite::Database::Access::readWrite);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute(sql.c_str())) << sql;
}

// A file as earlier releases of the service wrote it, with these rows (their addresses left
// out): schema version 1, before last_seen, 2, before the addresses, or 3, before the source.
inline void writeEarlierVersion(const std::string& path, int version,
                                const std::vector<registry::payload>& clients) {
  ASSERT_TRUE(version >= 1 && version <= 4);
  auto db = registry::sqlite::Database::open(path, registry::sqlite::Database::Access::create);
  ASSERT_TRUE(db);
  // Each version added a column to the one before, in the place it still has.
  std::string table = R"(
    PRAGMA journal_mode = WAL;
    PRAGMA synchronous = FULL;
    CREATE TABLE registrations (
      id        INTEGER PRIMARY KEY AUTOINCREMENT,
      accepted  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),)";
  if (version >= 2)
    table += "last_seen TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),";
  table += R"(
      hostname  TEXT NOT NULL,
      duids     TEXT NOT NULL CHECK (json_type(duids) = 'array'),
      iaids     TEXT NOT NULL CHECK (json_type(iaids) = 'array'))";
  if (version >= 3)
    table += ", ipv4s TEXT NOT NULL DEFAULT '[]' CHECK (json_type(ipv4s) = 'array')";
  if (version >= 4) table += ", source TEXT NOT NULL DEFAULT ''";
  table.append(") STRICT; PRAGMA user_version = ").append(std::to_string(version)).append(";");
  ASSERT_TRUE(db->execute(table.c_str()));
  auto insert = db->prepare(
      "INSERT INTO registrations (hostname, duids, iaids) VALUES (?1, json(?2), json(?3))");
  ASSERT_TRUE(insert);
  for (const auto& client : clients) {
    // Built by appending: g++ 12 warns falsely about "[" + text + "]".
    std::string duids = "[", iaids = "[";
    for (const auto& duid : client.DUIDs)
      duids.append(duids.size() > 1 ? ",\"" : "\"").append(duid).append("\"");
    for (const auto iaid : client.IAIDs)
      iaids.append(iaids.size() > 1 ? "," : "").append(std::to_string(iaid));
    duids.append("]");
    iaids.append("]");
    insert->bind(1, client.Hostname);
    insert->bind(2, duids);
    insert->bind(3, iaids);
    ASSERT_TRUE(insert->step());
    insert->reset();
  }
}

}  // namespace mapper::testing
