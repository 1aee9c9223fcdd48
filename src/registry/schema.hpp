#pragma once
// What a registrations file of ours is: its tables, versioned by PRAGMA user_version; how they
// are written into a new file; how a file is recognised as ours before anything is written
// beside it; and how one of an earlier version is migrated in place.

#include "error/error.hpp"
#include "registry/sqlite.hpp"

#include <expected>
#include <string>

namespace mapper::registry::schema {

inline constexpr int kVersion = 5;

// Writes the tables of version kVersion into the empty file of the connection, in one
// transaction, every commit flushed to the disk.
std::expected<void, Error> write(sqlite::Database& db);

// The schema version of the file, refused when it is none of ours.
std::expected<int, Error> userVersion(sqlite::Database& db);

// The version of the file at `path`, once its version and shape say it is ours, looked at
// without writing anything beside it that was not there.
std::expected<int, Error> examine(const std::string& path);

// Migrates the file of the connection to kVersion in one transaction: the version it migrated
// from, or kVersion when it found the file migrated already, since the version on the disk may
// lag behind the one in the log.
std::expected<int, Error> migrate(sqlite::Database& db);

// What a migration from `from` did to the `rows` rows, for the log.
std::string migrated(int from, const std::string& rows);

}  // namespace mapper::registry::schema
