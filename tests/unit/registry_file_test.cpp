#include "registry/registrations_file.hpp"

#include "registry/decode.hpp"
#include "registry/routes.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mapper {
namespace {

using testing::readBytes;
using testing::TempFolder;
using testing::writeBytes;

// Values as hostile as decoding lets through: NUL, controls, quotes, non-ASCII, extremes.
const std::vector<payload> kClients = {
    {"PC1015", {"00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"}, {7}},
    {std::string("A\0B\"'\\", 6), {"", "x\x01\n\u202e", "ü→"}, {0, 4294967295u}},
    {"", {}, {}},
    {"PC1015", {"second"}, {7, 7}},
};

std::vector<payload> contents(const Registry::Store& store) {
  return {store.begin(), store.end()};
}

std::expected<void, Error> appendEach(RegistrationsFile& file, const std::vector<payload>& all) {
  std::vector<const payload*> pointers;
  for (const auto& client : all) pointers.push_back(&client);
  return file.append(pointers);
}

TEST(RegistrationsFile, KeepsEveryRegistrationExactlyAndInOrder) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  const Registry budget;
  auto empty = loadRegistrations(path, budget);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->clients.empty());

  auto file = RegistrationsFile::open(path);
  ASSERT_TRUE(file) << file.error().message;
  // One transaction, then one more: order holds across commits.
  ASSERT_TRUE(appendEach(*file, {kClients.begin(), kClients.begin() + 3}));
  ASSERT_TRUE(appendEach(*file, {kClients.begin() + 3, kClients.end()}));
  EXPECT_EQ(contents(file->readAll(budget)->clients), kClients);

  auto reloaded = loadRegistrations(path, budget);
  ASSERT_TRUE(reloaded) << reloaded.error().message;
  EXPECT_EQ(contents(reloaded->clients), kClients);
}

// Every invalid byte a body may hold decodes to U+FFFD's three bytes, so the largest body the
// route takes can make a row three times its size.
TEST(RegistrationsFile, KeepsTheLargestRegistrationABodyCanHold) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  const std::string open = R"({"hostname":")", middle = R"(","duids":[")", close = R"("]})";
  const std::size_t invalid = kRegisterBodyLimit - open.size() - middle.size() - close.size();
  const std::string body = open + std::string(invalid / 2, '\xff') + middle +
                           std::string(invalid - invalid / 2, '\xff') + close;
  ASSERT_EQ(body.size(), kRegisterBodyLimit);
  const auto client = decodePayload(body);
  ASSERT_TRUE(client);

  ASSERT_TRUE(loadRegistrations(path, Registry()));
  auto file = RegistrationsFile::open(path);
  ASSERT_TRUE(file) << file.error().message;
  const auto appended = appendEach(*file, {*client});
  ASSERT_TRUE(appended) << appended.error().message;
  const auto reloaded = loadRegistrations(path, Registry());
  ASSERT_TRUE(reloaded) << reloaded.error().message;
  EXPECT_EQ(contents(reloaded->clients), std::vector<payload>{*client});
}

TEST(RegistrationsFile, RefusesWhatIsNotOursAndLeavesItAsItWas) {
  TempFolder folder;
  const std::string ours = folder.file("ours.db");
  ASSERT_TRUE(loadRegistrations(ours, Registry()));
  auto edit = [&](const std::string& name, const char* sql) {
    const std::string path = folder.file(name);
    writeBytes(path, readBytes(ours));
    auto db = sqlite::Database::open(path, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(db && db->execute(sql)) << sql;
    return path;
  };
  const std::string garbage = folder.file("garbage.db");
  writeBytes(garbage, std::string(4096, 'x'));
  const std::string empty = folder.file("empty.db");
  writeBytes(empty, "");

  const struct {
    std::string path, reason;
  } cases[] = {
      {garbage, "file is not a database"},
      {empty, "user_version 0, expected 1"},
      {edit("future.db", "PRAGMA user_version = 2"), "user_version 2, expected 1"},
      {edit("no-table.db", "DROP TABLE registrations"), "no such table: registrations"},
      {edit("renamed.db", "ALTER TABLE registrations RENAME COLUMN iaids TO x"),
       "no such column: iaids"},
      {edit("bad-duids.db",
            "INSERT INTO registrations (hostname, duids, iaids) VALUES ('a', '[1]', '[]')"),
       "row 1: duids is not a JSON array of texts"},
      {edit(
           "bad-iaid.db",
           "INSERT INTO registrations (hostname, duids, iaids) VALUES ('a', '[]', '[4294967296]')"),
       "row 1: iaids is not a JSON array of whole numbers"},
      {edit("fraction.db",
            "INSERT INTO registrations (hostname, duids, iaids) VALUES ('a', '[]', '[1.5]')"),
       "row 1: iaids is not a JSON array of whole numbers"},
      {folder.file("missing/registry.db"), "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const bool existed = std::filesystem::exists(c.path);
    const std::string before = existed ? readBytes(c.path) : "";
    const auto loaded = loadRegistrations(c.path, Registry());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message.starts_with("REGISTRY_DB " + c.path + ": "))
        << loaded.error().message;
    EXPECT_NE(loaded.error().message.find(c.reason), std::string::npos) << loaded.error().message;
    EXPECT_EQ(std::filesystem::exists(c.path), existed);
    EXPECT_EQ(existed ? readBytes(c.path) : "", before);
  }
}

TEST(RegistrationsFile, RefusesStoredRegistrationsOverTheBudget) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  ASSERT_TRUE(loadRegistrations(path, Registry()));
  {
    auto file = RegistrationsFile::open(path);
    ASSERT_TRUE(file && appendEach(*file, kClients));
  }
  std::size_t all = 0;
  for (const auto& client : kClients) all += Registry().weight(client);
  EXPECT_TRUE(loadRegistrations(path, Registry({}, all)));
  const auto over = loadRegistrations(path, Registry({}, all - 1));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message.find("exceed the registry's budget"), std::string::npos);
}

}  // namespace
}  // namespace mapper
