#pragma once
// The file REGISTRY_DB names: one SQLite table of registrations in the order they were
// accepted, which administrators may read and edit with the sqlite3 tool. Its schema is
// versioned by PRAGMA user_version; a file of another version or shape is refused, never
// changed.

#include "error/error.hpp"
#include "registry/registry.hpp"
#include "registry/sqlite.hpp"

#include <expected>
#include <span>
#include <string>

namespace mapper {

// Creates the file with its schema when nothing exists at `path` (its folder must), then reads
// every registration through a read-only connection, so that a file we refuse stays as it was.
// Refused too: registrations that together exceed the budget's capacity. They come shrunk
// and weighed against the budget, ready for Registry::replace.
std::expected<Registry::Weighed, Error> loadRegistrations(const std::string& path,
                                                          const Registry& budget);

class RegistrationsFile {
 public:
  // The file as the service writes it: write-ahead log, every commit flushed to the disk, and a
  // lock held by another process waited for a few seconds.
  static std::expected<RegistrationsFile, Error> open(const std::string& path);

  // Every registration, as loadRegistrations reads them.
  std::expected<Registry::Weighed, Error> readAll(const Registry& budget);

  // Appends the clients, in this order, in one transaction; on failure none of them is stored.
  std::expected<void, Error> append(std::span<const payload* const> clients);

  const std::string& path() const { return path_; }

 private:
  RegistrationsFile(std::string path, sqlite::Database db, sqlite::Statement insert)
      : path_(std::move(path)), db_(std::move(db)), insert_(std::move(insert)) {}

  std::string path_;
  sqlite::Database db_;
  sqlite::Statement insert_;
};

}  // namespace mapper
