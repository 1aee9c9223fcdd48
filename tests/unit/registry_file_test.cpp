#include "registry/registrations_file.hpp"

#include "registry/decode.hpp"

#include "stored_registrations.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace mapper {
namespace {

using testing::readBytes;
using testing::TempFolder;
using testing::writeBytes;

// Values as hostile as decoding lets through: NUL, controls, quotes, non-ASCII, extremes.
const std::vector<registry::payload> kClients = {
    {"PC1015", {"00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"}, {7}},
    {std::string("A\0B\"'\\", 6), {"", "x\x01\n\u202e", "ü→"}, {0, 4294967295u}},
    {"", {}, {}},
    {"PC1015", {"second"}, {7, 7}},
    {"PC1015", {"00-01"}, {7, 8}, {0xAC100A0F, 0}},
};

// Leaves out ids and weights, so a comparison covers the registrations and their order.
std::vector<registry::payload> contents(const registry::StoredRegistrations& stored) {
  return {stored.weighed.clients.begin(), stored.weighed.clients.end()};
}

// Writes them all in one transaction as new rows, which is what id 0 stands for. `commit` puts the
// given ids into the rows; they are dropped here, so tests that need them build the rows
// themselves.
std::expected<void, registry::RegistrationsFile::Failure> appendEach(
    registry::RegistrationsFile& file, const std::vector<registry::payload>& all) {
  std::vector<registry::RegistrationsFile::Row> rows;
  // The row keeps a pointer, so the loop has to go by reference: the address of a copy would
  // dangle before the commit.
  for (const auto& client : all) rows.push_back({&client, 0});
  return file.commit(rows, registry::RegistrationsFile::Clock::now());
}

// The throw ends the test, as a fatal assertion cannot be used in a function that returns a value,
// and going on would read a file that is not there.
registry::RegistrationsFile openFile(const std::string& path) {
  auto file = registry::RegistrationsFile::open(path);
  EXPECT_TRUE(file) << file.error().message;
  if (!file) throw std::runtime_error(file.error().message);
  return std::move(*file);
}

bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

TEST(RegistrationsFile, KeepsEveryRegistrationExactlyAndInOrder) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  const registry::Registry budget;
  auto file = openFile(path);
  EXPECT_TRUE(contents(*file.readAll(budget)).empty());
  // One transaction, then one more: order holds across commits.
  ASSERT_TRUE(appendEach(file, {kClients.begin(), kClients.begin() + 3}));
  ASSERT_TRUE(appendEach(file, {kClients.begin() + 3, kClients.end()}));
  const auto stored = file.readAll(budget);
  EXPECT_EQ(contents(*stored), kClients);
  EXPECT_EQ(stored->ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(contents(*openFile(path).readAll(budget)), kClients);
  // Addresses as administrators read them; none sent is an empty list.
  EXPECT_EQ(testing::queryFile(path, "SELECT group_concat(ipv4s, ' ') FROM registrations"),
            R"([] [] [] [] ["172.16.10.15","0.0.0.0"])");
}

// A repeat appends a sighting of its row, which reading takes for its last_seen; a row deleted
// meanwhile is written again.
TEST(RegistrationsFile, RefreshesTheRowsItIsGiven) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  auto file = openFile(path);
  ASSERT_TRUE(appendEach(file, {kClients[0], kClients[1]}));
  testing::executeOnFile(path, "UPDATE registrations SET last_seen = '2020-01-01T00:00:00.000Z'");
  testing::executeOnFile(path, "DELETE FROM registrations WHERE id = 2");
  std::vector<registry::RegistrationsFile::Row> rows = {{&kClients[0], 1}, {&kClients[1], 2}};
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(file.commit(rows, registry::RegistrationsFile::Clock::now(), now));
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[1].id, 3);
  EXPECT_EQ(testing::queryFile(path, "SELECT group_concat(id) FROM registrations"), "1,3");
  EXPECT_EQ(testing::queryFile(path, "SELECT group_concat(last_seen > '2026') FROM registrations"),
            "0,1");
  EXPECT_EQ(testing::queryFile(path, "SELECT group_concat(row) FROM sightings"), "1");
  EXPECT_EQ(file.sightings(), 1u);
  const auto stored = openFile(path).readAll(registry::Registry());
  EXPECT_EQ(stored->seen,
            (std::vector<registry::Seen>{registry::seenAt(now), registry::seenAt(now)}));
}

// The newest sighting of each row becomes its last_seen, a few rows at a time, each step a
// transaction of its own; the sightings go once all are written, those of a row deleted by hand
// too, and one appended meanwhile waits for the next fold. A sighting never sets a row back.
TEST(RegistrationsFile, FoldsTheSightingsIntoLastSeenAWindowAtATime) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  auto file = openFile(path);
  ASSERT_TRUE(appendEach(file, kClients));  // rows 1 to 5
  testing::executeOnFile(path,
                         "UPDATE registrations SET last_seen = '2024-01-01T00:00:00.000Z'; "
                         "UPDATE registrations SET last_seen = '2025-06-01T00:00:00.000Z' "
                         "WHERE id = 4; "
                         "INSERT INTO sightings (row, seen) VALUES "
                         "(2, '2025-01-01T00:00:00.000Z'), (1, '2025-02-01T00:00:00.000Z'), "
                         "(2, '2025-03-01T00:00:00.000Z'), (5, '2025-04-01T00:00:00.000Z'), "
                         "(4, '2025-01-01T00:00:00.000Z'), (3, '2025-05-01T00:00:00.000Z')");
  testing::executeOnFile(path, "DELETE FROM registrations WHERE id = 5");
  file = openFile(path);
  EXPECT_EQ(file.sightings(), 6u);
  const auto deadline = [] { return registry::RegistrationsFile::Clock::now(); };
  const std::string seen = "SELECT group_concat(last_seen) FROM registrations";
  EXPECT_EQ(file.fold(deadline(), 2), true);  // rows 1 and 2
  EXPECT_EQ(testing::queryFile(path, seen),
            "2025-02-01T00:00:00.000Z,2025-03-01T00:00:00.000Z,2024-01-01T00:00:00.000Z,"
            "2025-06-01T00:00:00.000Z");
  std::vector<registry::RegistrationsFile::Row> rows = {{&kClients[0], 1}};
  ASSERT_TRUE(
      file.commit(rows, deadline(), std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)));
  EXPECT_EQ(file.fold(deadline(), 2), true);   // rows 3 and 4
  EXPECT_EQ(file.fold(deadline(), 2), false);  // row 5 is gone; the sightings go
  EXPECT_EQ(testing::queryFile(path, seen),
            "2025-02-01T00:00:00.000Z,2025-03-01T00:00:00.000Z,2025-05-01T00:00:00.000Z,"
            "2025-06-01T00:00:00.000Z");
  EXPECT_EQ(testing::queryFile(path, "SELECT group_concat(row || ' ' || seen) FROM sightings"),
            "1 2026-01-01T00:00:00.000Z");
  EXPECT_EQ(file.sightings(), 1u);
  EXPECT_EQ(file.fold(deadline(), 2), false);
  EXPECT_EQ(testing::queryFile(path, "SELECT count(*) FROM sightings"), "0");
  EXPECT_EQ(testing::queryFile(path, "SELECT last_seen FROM registrations WHERE id = 1"),
            "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(file.sightings(), 0u);
}

// The expiry counts a sighting not folded yet as the row's last_seen.
TEST(RegistrationsFile, TheExpiryCountsTheSightings) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  auto file = openFile(path);
  ASSERT_TRUE(appendEach(file, {kClients[0], kClients[1], kClients[2]}));
  testing::executeOnFile(path,
                         "UPDATE registrations SET last_seen = '2024-01-01T00:00:00.000Z'; "
                         "INSERT INTO sightings (row, seen) VALUES "
                         "(1, '2025-06-01T00:00:00.000Z'), (2, '2024-02-01T00:00:00.000Z')");
  const auto expired = file.expire(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1),
                                   registry::RegistrationsFile::Clock::now(),
                                   std::numeric_limits<std::int64_t>::min(), 256);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->removed, 2);
  EXPECT_EQ(testing::queryFile(path, "SELECT group_concat(id) FROM registrations"), "1");
}

// Each new row names the address it came from, which a refresh leaves as it is; read back, the
// rows count against their sources' clients (one IPv6 /64 being one client), while a row of no
// known source, or of one an administrator wrote that is no address, counts against none.
TEST(RegistrationsFile, RecordsWhereEachRowCameFromAndCountsItAgainstThatClient) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  auto file = openFile(path);
  std::vector<registry::RegistrationsFile::Row> rows = {{&kClients[0], 0, "192.0.2.7"},
                                                        {&kClients[1], 0, "2001:db8:1:2::10"},
                                                        {&kClients[2], 0, "2001:db8:1:2:ff::20"},
                                                        {&kClients[3], 0, ""},
                                                        {&kClients[4], 0, "198.51.100.1"}};
  ASSERT_TRUE(file.commit(rows, registry::RegistrationsFile::Clock::now()));
  std::vector<registry::RegistrationsFile::Row> again = {{&kClients[0], 1, "198.51.100.9"}};
  ASSERT_TRUE(file.commit(again, registry::RegistrationsFile::Clock::now()));
  testing::executeOnFile(path, "UPDATE registrations SET source = 'von Hand' WHERE id = 5");
  EXPECT_EQ(testing::queryFile(path, "SELECT group_concat(quote(source), ' ') FROM registrations"),
            "'192.0.2.7' '2001:db8:1:2::10' '2001:db8:1:2:ff::20' '' 'von Hand'");

  const registry::Registry budget;
  const auto stored = openFile(path).readAll(budget);
  ASSERT_TRUE(stored);
  EXPECT_EQ(contents(*stored), kClients);
  const auto weight = [&](std::size_t i) { return budget.weight(kClients[i]); };
  const registry::Registry::Holdings held = {
      {boost::asio::ip::make_address("192.0.2.7"), weight(0)},
      {boost::asio::ip::make_address("2001:db8:1:2::"), weight(1) + weight(2)}};
  EXPECT_EQ(stored->weighed.held, held);
}

// A commit that fails after BEGIN, at an INSERT the file refuses (a value over SQLite's length
// limit), leaves nothing of itself: no row, no refreshed last_seen, no id. The next commit starts
// a transaction of its own and is stored.
TEST(RegistrationsFile, AFailedInsertRollsBackAndTheNextCommitIsStored) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  auto file = openFile(path);
  ASSERT_TRUE(appendEach(file, {kClients[0]}));
  testing::executeOnFile(path, "UPDATE registrations SET last_seen = '2020-01-01T00:00:00.000Z'");

  const registry::payload tooLong{std::string(kLimits.bodies.storedValue + 1, 'a'), {}, {}};
  std::vector<registry::RegistrationsFile::Row> failing = {
      {&kClients[0], 1}, {&kClients[1], 0}, {&tooLong, 0}};
  const auto failed = file.commit(failing, registry::RegistrationsFile::Clock::now());
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().locked);
  EXPECT_EQ(failing[1].id, 0);
  EXPECT_EQ(testing::queryFile(path, "SELECT group_concat(id) FROM registrations"), "1");
  EXPECT_EQ(testing::queryFile(path, "SELECT last_seen FROM registrations"),
            "2020-01-01T00:00:00.000Z");

  const auto next = appendEach(file, {kClients[1]});
  ASSERT_TRUE(next) << next.error().error.message;
  EXPECT_EQ(contents(*openFile(path).readAll(registry::Registry())),
            (std::vector<registry::payload>{kClients[0], kClients[1]}));
}

// Every id SQLite holds is read, the least one too; once the highest is given out, a new row is
// refused saying so, not as a full disk.
TEST(RegistrationsFile, IdsAtBothEndsOfTheRange) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  auto file = openFile(path);
  testing::executeOnFile(
      path,
      "INSERT INTO registrations (id, hostname, duids, iaids) VALUES "
      "(-9223372036854775808, 'PC-LOW', '[]', '[]'), (9223372036854775807, 'PC-HIGH', '[]', '[]')");
  const auto stored = file.readAll(registry::Registry());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ids, (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(),
                                                    std::numeric_limits<std::int64_t>::max()}));
  EXPECT_EQ(stored->skipped, 0u);

  const auto refused = appendEach(file, {kClients[0]});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().error.message.find(
                "keine id mehr frei: die höchste, 9223372036854775807, ist vergeben"),
            std::string::npos)
      << refused.error().error.message;
}

// What a process killed while checkpointing leaves: transactions in the log that the file
// alone lacks, here its whole schema. Taken with its log, the file is ours and whole.
TEST(RegistrationsFile, AFileIsExaminedWithTheLogBesideIt) {
  TempFolder folder;
  const std::string source = folder.file("source.db"), path = folder.file("registry.db");
  ASSERT_TRUE(
      appendEach(*std::make_unique<registry::RegistrationsFile>(openFile(source)), kClients));
  const std::string schema =
      testing::queryFile(source, "SELECT sql FROM sqlite_schema WHERE name = 'registrations'");
  {
    auto db = registry::sqlite::Database::open(path, registry::sqlite::Database::Access::create);
    ASSERT_TRUE(db);
    db->keepLogOnClose();
    ASSERT_TRUE(db->execute(("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                             "ATTACH '" +
                             source + "' AS source; BEGIN; " + schema +
                             "; INSERT INTO registrations SELECT * FROM source.registrations; "
                             "PRAGMA user_version = 3; COMMIT;")
                                .c_str()));
  }
  ASSERT_TRUE(exists(path + "-wal"));
  EXPECT_EQ(contents(*openFile(path).readAll(registry::Registry())), kClients);
  EXPECT_FALSE(exists(path + "-wal"));
}

// Every invalid byte a body may hold decodes to U+FFFD's three bytes, so the largest body the
// route takes can make a row three times its size.
TEST(RegistrationsFile, KeepsTheLargestRegistrationABodyCanHold) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  const std::string open = R"({"hostname":")", middle = R"(","duids":[")", close = R"("]})";
  const std::size_t invalid =
      kLimits.bodies.registration - open.size() - middle.size() - close.size();
  const std::string body = open + std::string(invalid / 2, '\xff') + middle +
                           std::string(invalid - invalid / 2, '\xff') + close;
  ASSERT_EQ(body.size(), kLimits.bodies.registration);
  const auto client = registry::decodePayload(body);
  ASSERT_TRUE(client);

  auto file = openFile(path);
  const auto appended = appendEach(file, {*client});
  ASSERT_TRUE(appended) << appended.error().error.message;
  const auto reloaded = openFile(path).readAll(registry::Registry());
  ASSERT_TRUE(reloaded) << reloaded.error().message;
  EXPECT_EQ(contents(*reloaded), std::vector<registry::payload>{*client});
  EXPECT_EQ(reloaded->skipped, 0u);
}

TEST(RegistrationsFile, RefusesWhatIsNotOursAndLeavesItAsItWas) {
  TempFolder folder;
  const std::string ours = folder.file("ours.db");
  openFile(ours);
  auto edit = [&](const std::string& name, const char* sql) {
    const std::string path = folder.file(name);
    writeBytes(path, readBytes(ours));
    testing::executeOnFile(path, sql);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    return path;
  };
  const std::string garbage = folder.file("garbage.db");
  writeBytes(garbage, std::string(4096, 'x'));
  const std::string empty = folder.file("empty.db");
  writeBytes(empty, "");
  const std::string fifo = folder.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const struct {
    std::string path, reason;
  } cases[] = {
      {garbage, "file is not a database"},
      {empty, "user_version 0, erwartet 1, 2, 3, 4 oder 5"},
      {edit("future.db", "PRAGMA user_version = 6"), "user_version 6, erwartet 1, 2, 3, 4 oder 5"},
      {edit("no-addresses.db", "ALTER TABLE registrations DROP COLUMN ipv4s"),
       "no such column: ipv4s"},
      {edit("no-source.db", "ALTER TABLE registrations DROP COLUMN source"),
       "no such column: source"},
      {edit("no-table.db", "DROP TABLE registrations"), "no such table: registrations"},
      {edit("no-sightings.db", "DROP TABLE sightings"), "no such table: sightings"},
      {edit("renamed.db", "ALTER TABLE registrations RENAME COLUMN iaids TO x"),
       "no such column: iaids"},
      {folder.file("missing/registry.db"),
       "der Ordner " + folder.file("missing") + " existiert nicht"},
      // Not a file at all: refused before SQLite would block on it, write into it, or keep
      // the registrations in memory under a file's name.
      {fifo, "ist keine gewöhnliche Datei, sondern eine FIFO"},
      {folder.file(""), "ist keine gewöhnliche Datei, sondern ein Ordner"},
      {"/dev/null", "ist keine gewöhnliche Datei, sondern ein Gerät"},
      {":memory:", "ist kein Dateipfad"},
      {"file:" + folder.file("uri.db"), "ist kein Dateipfad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const bool existed = exists(c.path);
    const bool regular = std::filesystem::is_regular_file(c.path);
    const std::string before = regular ? readBytes(c.path) : "";
    const auto opened = registry::RegistrationsFile::open(c.path);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message.starts_with("REGISTRY_DB " + c.path + ": "))
        << opened.error().message;
    EXPECT_NE(opened.error().message.find(c.reason), std::string::npos) << opened.error().message;
    EXPECT_EQ(exists(c.path), existed);
    EXPECT_EQ(regular ? readBytes(c.path) : "", before);
    EXPECT_FALSE(exists(c.path + "-wal"));
    EXPECT_FALSE(exists(c.path + "-shm"));
  }
}

// A row the service would never write is skipped, logged with its id and why, and left in the
// file; the rows around it load.
TEST(RegistrationsFile, SkipsEveryRowThatDoesNotDecode) {
  const std::string big(kLimits.bodies.storedValue + 1, 'a');
  // Built by appending: g++ 12 warns falsely about "'" + big + "'".
  const auto literal = [](std::string_view before, const std::string& text,
                          std::string_view after) {
    std::string sql(before);
    sql.append(text).append(after);
    return sql;
  };
  const struct {
    std::string hostname, duids, iaids, reason, ipv4s = "'[]'";
  } rows[] = {
      {"'a'", "'[1]'", "'[]'", "duids ist kein JSON-Array von Texten"},
      {"'a'", "'[\"x\", null]'", "'[]'", "duids ist kein JSON-Array von Texten"},
      {"'a'", "'[]'", "'[-1]'", "iaids ist kein JSON-Array ganzer Zahlen von 0 bis 4294967295"},
      {"'a'", "'[]'", "'[4294967296]'", "iaids ist kein JSON-Array ganzer Zahlen"},
      {"'a'", "'[]'", "'[1.5]'", "iaids ist kein JSON-Array ganzer Zahlen"},
      {"'a'", "'[]'", "'[null]'", "iaids ist kein JSON-Array ganzer Zahlen"},
      {"'a'", "'[]'", "'{\"not\": \"an array\"}'", "iaids ist kein JSON-Array ganzer Zahlen"},
      {"'a'", "'[]'", "'[1]'", "ipv4s ist kein JSON-Array von IPv4-Adressen", "'[\"01.2.3.4\"]'"},
      {"'a'", "'[]'", "'[1]'", "ipv4s ist kein JSON-Array von IPv4-Adressen", "'[16909060]'"},
      {"'a'", "'[]'", "'[1]'", "ipv4s ist kein JSON-Array von IPv4-Adressen", "'[null]'"},
      {"'a'", "'[]'", "'[1]'", "ipv4s ist kein JSON-Array von IPv4-Adressen", "'{}'"},
      {"'a'", "'[]'", "'[]'", "ipv4s hat nicht eine Adresse je IAID", "'[\"1.2.3.4\"]'"},
      {"'a'", "'[]'", "'[1,2]'", "ipv4s hat nicht eine Adresse je IAID", "'[\"1.2.3.4\"]'"},
      {"CAST(x'50c3' AS TEXT)", "'[]'", "'[]'", "hostname ist kein gültiges UTF-8"},
      {literal("'", big, "'"), "'[]'", "'[]'", "ein Wert ist länger als 4194304 Bytes"},
      {"'a'", literal("'[\"", big, "\"]'"), "'[]'", "ein Wert ist länger als 4194304 Bytes"},
  };
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  {
    auto file = openFile(path);
    ASSERT_TRUE(appendEach(file, {kClients[0]}));
  }
  // A constraint turned off is how a JSON object gets past the table's check.
  std::string sql = "PRAGMA ignore_check_constraints = ON;";
  for (const auto& row : rows)
    sql += "INSERT INTO registrations (hostname, duids, iaids, ipv4s) VALUES (" + row.hostname +
           ", " + row.duids + ", " + row.iaids + ", " + row.ipv4s + ");";
  testing::executeOnFile(path, sql);
  {
    auto file = openFile(path);
    ASSERT_TRUE(appendEach(file, {kClients[3]}));
  }

  ::testing::internal::CaptureStderr();
  const auto stored = openFile(path).readAll(registry::Registry());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(contents(*stored), (std::vector<registry::payload>{kClients[0], kClients[3]}));
  EXPECT_EQ(stored->ids, (std::vector<std::int64_t>{1, std::size(rows) + 2}));
  EXPECT_EQ(stored->skipped, std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::string line = "REGISTRY_DB " + path + ": Zeile id " + std::to_string(i + 2) +
                             " übersprungen: " + rows[i].reason;
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log.substr(0, 2000);
  }
  EXPECT_EQ(testing::queryFile(path, "SELECT count(*) FROM registrations"),
            std::to_string(std::size(rows) + 2));
}

// Registrations over the budget are all read, up to a ceiling of twice the budget; the rest
// stays in the file.
TEST(RegistrationsFile, ReadsUpToTheCeilingAndCountsTheRest) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  auto file = openFile(path);
  ASSERT_TRUE(appendEach(file, kClients));
  std::size_t all = 0;
  for (const auto& client : kClients) all += registry::Registry().weight(client);
  const auto over = file.readAll(registry::Registry({}, all / 2));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->weighed.clients.size(), kClients.size());
  ::testing::internal::CaptureStderr();
  const auto beyond = file.readAll(registry::Registry({}, (all - 1) / 2));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->weighed.clients.size(), kClients.size() - 1);
  EXPECT_EQ(beyond->unloaded, 1u);
  EXPECT_NE(log.find("1 Zeilen ab id 5 nicht geladen"), std::string::npos) << log;
}

// A file of an earlier version keeps every row, every id and its sequence, all in one
// transaction; its rows have no source before version 4 (nor addresses before version 3), and
// its schema becomes the very text a new file has, or from version 4 gains its sightings.
TEST(RegistrationsFile, MigratesAnEarlierVersionInPlace) {
  const std::vector<registry::payload> sent = {{"PC1015", {"00-01"}, {7}},
                                               {"PC0102", {"00-03"}, {1, 2}},
                                               {"PC1015", {"00-01"}, {7}},
                                               {"PC2020", {}, {}}};
  const struct {
    int version;
    std::string logged;
    // The last_seen of rows 1 to 3 after it: from version 1 the time accepted, from 2 its own.
    std::string seen;
    // The addresses of rows 1 to 3 after it: version 3 kept them.
    std::string ipv4s = "[] [] []";
  } cases[] = {
      {1,
       "von Schema-Version 1 auf 5 umgestellt, 3 Zeilen wie sie waren, last_seen = accepted, "
       "ipv4s = [], source = ''",
       "2021-01-01T00:00:01.000Z,2021-01-01T00:00:02.000Z,2021-01-01T00:00:03.000Z"},
      {2, "von Schema-Version 2 auf 5 umgestellt, 3 Zeilen wie sie waren, ipv4s = [], source = ''",
       "2024-05-01T00:00:00.000Z,2024-03-01T00:00:00.000Z,2024-04-01T00:00:00.000Z"},
      {3, "von Schema-Version 3 auf 5 umgestellt, 3 Zeilen wie sie waren, source = ''",
       "2024-05-01T00:00:00.000Z,2024-03-01T00:00:00.000Z,2024-04-01T00:00:00.000Z",
       R"(["172.16.10.15"] [] [])"},
      {4, "von Schema-Version 4 auf 5 umgestellt, 3 Zeilen wie sie waren\n",
       "2024-05-01T00:00:00.000Z,2024-03-01T00:00:00.000Z,2024-04-01T00:00:00.000Z",
       R"(["172.16.10.15"] [] [])"},
  };
  TempFolder folder;
  const std::string fresh = folder.file("fresh.db");
  openFile(fresh);
  const std::string schema = "SELECT sql FROM sqlite_master WHERE name = 'registrations'";
  const std::string sightings = "SELECT sql FROM sqlite_master WHERE name = 'sightings'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string path = folder.file(std::to_string(c.version).append(".db"));
    testing::writeEarlierVersion(path, c.version, sent);
    testing::executeOnFile(path,
                           "UPDATE registrations SET accepted = '2021-01-01T00:00:0' || id || "
                           "'.000Z'; DELETE FROM registrations WHERE id = 4");
    if (c.version >= 3)
      testing::executeOnFile(path,
                             R"(UPDATE registrations SET ipv4s = '["172.16.10.15"]' WHERE id = 1)");
    if (c.version >= 2)
      testing::executeOnFile(path,
                             "UPDATE registrations SET last_seen = CASE id "
                             "WHEN 1 THEN '2024-05-01T00:00:00.000Z' "
                             "WHEN 2 THEN '2024-03-01T00:00:00.000Z' "
                             "ELSE '2024-04-01T00:00:00.000Z' END");
    ::testing::internal::CaptureStderr();
    auto file = openFile(path);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("REGISTRY_DB " + path + ": " + c.logged), std::string::npos) << log;
    EXPECT_EQ(testing::queryFile(path, "PRAGMA user_version"), "5");
    // Version 4's table is kept as it stands.
    if (c.version < 4) {
      EXPECT_EQ(testing::queryFile(path, schema), testing::queryFile(fresh, schema));
    }
    EXPECT_EQ(testing::queryFile(path, sightings), testing::queryFile(fresh, sightings));
    EXPECT_EQ(testing::queryFile(path, "SELECT group_concat(accepted) FROM registrations"),
              "2021-01-01T00:00:01.000Z,2021-01-01T00:00:02.000Z,2021-01-01T00:00:03.000Z");
    EXPECT_EQ(testing::queryFile(path, "SELECT group_concat(last_seen) FROM registrations"),
              c.seen);
    EXPECT_EQ(testing::queryFile(path, "SELECT group_concat(ipv4s, ' ') FROM registrations"),
              c.ipv4s);
    EXPECT_EQ(testing::queryFile(path, "SELECT count(*) FROM registrations WHERE source = ''"),
              "3");
    const auto stored = file.readAll(registry::Registry());
    std::vector<registry::payload> kept{sent.begin(), sent.end() - 1};
    if (c.version >= 3) kept[0].IPv4s = {0xAC100A0F};
    EXPECT_EQ(contents(*stored), kept);
    EXPECT_TRUE(stored->weighed.held.empty());
    EXPECT_EQ(stored->ids, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(stored->weighed.recency, (c.version == 1 ? registry::Registry::Recencies{0, 1, 2}
                                                       : registry::Registry::Recencies{2, 0, 1}));
    // The sequence stayed at the deleted row's id.
    ASSERT_TRUE(appendEach(file, {sent.back()}));
    EXPECT_EQ(testing::queryFile(path, "SELECT max(id) FROM registrations"), "5");

    ::testing::internal::CaptureStderr();
    openFile(path);  // once
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("umgestellt"), std::string::npos);
  }
}

// A row an administrator slipped past the constraints is carried over as it was, to be skipped
// when read: the migration never fails the start over one row.
TEST(RegistrationsFile, MigrationCarriesOverRowsPastTheConstraints) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  testing::writeEarlierVersion(path, 2, {{"PC1015", {"00-01"}, {7}}});
  testing::executeOnFile(path,
                         "PRAGMA ignore_check_constraints = ON; INSERT INTO registrations "
                         "(hostname, duids, iaids) VALUES ('bad', '{}', '[]')");
  auto file = openFile(path);
  ::testing::internal::CaptureStderr();
  const auto stored = file.readAll(registry::Registry());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(contents(*stored), (std::vector<registry::payload>{{"PC1015", {"00-01"}, {7}}}));
  EXPECT_NE(log.find("Zeile id 2 übersprungen: duids ist kein JSON-Array"), std::string::npos)
      << log;
  EXPECT_EQ(testing::queryFile(path, "SELECT duids FROM registrations WHERE id = 2"), "{}");
}

// An administrator who removes the file to start empty may leave its log and index beside it;
// replayed into the new file, they would bring back what was removed.
TEST(RegistrationsFile, ANewFileIgnoresTheLogOfARemovedOne) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  {
    auto file = openFile(path);
    ASSERT_TRUE(appendEach(file, kClients));
    // Copied while the file is open, because SQLite removes both when its last connection closes.
    for (const char* side : {"-wal", "-shm"})
      std::filesystem::copy_file(path + side, folder.file(std::string("saved") + side));
  }
  std::filesystem::remove(path);
  // Back under the names that SQLite would look for beside a new file at this path.
  for (const char* side : {"-wal", "-shm"})
    std::filesystem::rename(folder.file(std::string("saved") + side), path + side);
  EXPECT_TRUE(contents(*openFile(path).readAll(registry::Registry())).empty());
}

TEST(RegistrationsFile, CreatesItsFilesForItsOwnerOnlyWhateverTheUmask) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  // With a umask of 0 nothing is masked out, so the modes below can only come from the code that
  // creates the files. The umask belongs to the whole process and is put back before an assertion
  // can leave the test.
  const mode_t before = ::umask(0);
  auto file = registry::RegistrationsFile::open(path);
  ::umask(before);
  ASSERT_TRUE(file);
  // The file stays open through the checks, as the log and index exist only while a connection
  // does.
  ASSERT_TRUE(appendEach(*file, kClients));
  for (const std::string& name : {path, path + "-wal", path + "-shm"}) {
    struct stat status {};
    ASSERT_EQ(::stat(name.c_str(), &status), 0) << name;
    // The mask drops the file type, which `st_mode` holds too.
    EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
  }
}

// A file moved over the path while it is held is taken up; the same file is not opened again.
TEST(RegistrationsFile, FollowsAFileReplacedOnTheDisk) {
  TempFolder folder;
  const std::string path = folder.file("registry.db"), other = folder.file("other.db");
  auto file = openFile(path);
  ASSERT_TRUE(appendEach(file, {kClients[0]}));
  const auto same = file.follow();
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  {
    auto replacement = openFile(other);
    ASSERT_TRUE(appendEach(replacement, {kClients[1], kClients[2]}));
  }
  std::filesystem::rename(other, path);
  const auto followed = file.follow();
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_TRUE(*followed);
  ASSERT_TRUE(appendEach(file, {kClients[3]}));
  EXPECT_EQ(contents(*file.readAll(registry::Registry())),
            (std::vector<registry::payload>{kClients[1], kClients[2], kClients[3]}));

  // Refused, the garbage holds nothing; the file moved away took its log along, nothing of it
  // is left beside the path, and no file is held.
  std::filesystem::rename(path, other);
  writeBytes(folder.file("garbage"), std::string(4096, 'x'));
  std::filesystem::rename(folder.file("garbage"), path);
  const auto refused = file.follow();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("file is not a database"), std::string::npos);
  EXPECT_FALSE(file.atPath());
  EXPECT_FALSE(appendEach(file, {kClients[4]}));
  EXPECT_EQ(readBytes(path), std::string(4096, 'x'));
  EXPECT_FALSE(exists(path + "-wal"));
  EXPECT_FALSE(exists(path + "-shm"));
  EXPECT_FALSE(exists(other + "-wal"));
  EXPECT_EQ(contents(*openFile(other).readAll(registry::Registry())),
            (std::vector<registry::payload>{kClients[1], kClients[2], kClients[3]}));

  std::filesystem::rename(other, path);
  const auto back = file.follow();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(*back);
  EXPECT_TRUE(file.atPath());
}

}  // namespace
}  // namespace mapper
