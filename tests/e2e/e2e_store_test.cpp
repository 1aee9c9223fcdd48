#include "e2e/mapper_process.hpp"
#include "stored_registrations.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace mapper::e2e {
namespace {

using testing::readBytes;
using testing::storedRegistrations;
using testing::TempFolder;

// Full paths, because MapperProcess starts the first word with posix_spawn, which does not search
// PATH.
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kShell = "/bin/sh";

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A launcher that runs `script` in a private mount namespace, then executes the binary ("$1");
// nothing when this machine does not let us make one.
std::optional<Launcher> inMountNamespace(const std::string& script) {
  // Mounting needs privileges. Without root, -r also creates a user namespace in which the current
  // user is mapped to root.
  const std::string flags = ::geteuid() == 0 ? "-m" : "-rm";
  // A trial run with `true` finds out whether the kernel and the installed tools permit this, so
  // callers can skip instead of failing.
  if (std::system((std::string(kUnshare) + " " + flags + " true 2>/dev/null").c_str()) != 0)
    return std::nullopt;
  // MapperProcess appends the binary as the last word. After `sh -c script`, the word "sh" becomes
  // $0 and the binary $1. The exec keeps the process id, so signals sent to mapper.pid() reach the
  // service and not a shell; the && keeps the binary from starting when the script fails.
  return Launcher{{kUnshare, flags, kShell, "-c", script + " && exec \"$1\"", "sh"}};
}

// Ends the service by SIGTERM and returns once it has been reaped or the patience has run out.
// waitExit keeps reading both pipes meanwhile, so a service that logs while stopping cannot block
// on a full one.
void stop(MapperProcess& mapper) {
  ::kill(mapper.pid(), SIGTERM);
  mapper.waitExit();
}

// Registers each client with its first DUID and IAID; the DHCPv6 page after them.
std::string registerEach(const std::vector<registry::payload>& clients) {
  // Each client needs at least one DUID and one IAID. EXPECT is used because ASSERT needs a
  // function returning void.
  for (const auto& client : clients)
    EXPECT_EQ(httpPost("/register", registration(client.Hostname, client.DUIDs[0], client.IAIDs[0]))
                  .status,
              204)
        << client.Hostname;
  return httpGet("/dhcp6").body;
}

TEST(E2eStore, RegistrationsSurviveARestartInTheirOrder) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  // PC1015 appears twice with different DUIDs, so the two entries must stay separate: three rows
  // and three reservations.
  const std::vector<registry::payload> sent = {
      {"PC1015", {"00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"}, {7}},
      {"PC0102", {"00-03"}, {1}},
      {"PC1015", {"00-02"}, {8}},
  };
  std::string page;
  {
    MapperProcess mapper({{"REGISTRY_DB", path}});
    page = registerEach(sent);
    stop(mapper);
  }
  // Read while no service runs, so this is what the first process left behind. The same check at
  // the end shows that loading the file did not change it.
  EXPECT_EQ(storedRegistrations(path), sent);
  MapperProcess mapper({{"REGISTRY_DB", path}});
  EXPECT_EQ(httpGet("/dhcp6").body, page);
  EXPECT_EQ(count(page, "Add-DhcpServerv6Reservation"), 3u);
  EXPECT_EQ(storedRegistrations(path), sent);
}

// The addresses a client sends are kept with it, and the log tells a new client, with what it
// sent, from one that came back.
TEST(E2eStore, AddressesAreKeptAndAClientThatComesBackIsLoggedAsOne) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  const std::string withAddresses = R"({"hostname":"PC-R204-17","duids":["00-01"],"iaids":[7,8],)"
                                    R"("ipv4s":["172.16.204.17","10.0.0.17"]})";
  const std::string newLine =
      "neuer Client: PC-R204-17 → DUIDs=[00-01] IAIDs=[7 8] IPv4=[172.16.204.17 10.0.0.17] von "
      "127.0.0.1\n";
  {
    MapperProcess mapper({{"REGISTRY_DB", path}});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(httpPost("/register", withAddresses).status, 204);
    ASSERT_EQ(httpPost("/register", registration("PC1015", "00-02", 3)).status, 204);
    EXPECT_TRUE(mapper.readUntil([&] {
      return mapper.err().find("neuer Client: PC1015 → DUIDs=[00-02] IAIDs=[3] von 127.0.0.1\n") !=
             std::string::npos;
    })) << mapper.err();
    EXPECT_EQ(count(mapper.err(), newLine), 1u) << mapper.err();
    EXPECT_EQ(count(mapper.err(), "Client erneut gemeldet: PC-R204-17\n"), 2u) << mapper.err();
    stop(mapper);
  }
  EXPECT_EQ(
      storedRegistrations(path),
      (std::vector<registry::payload>{{"PC-R204-17", {"00-01"}, {7, 8}, {0xAC10CC11, 0x0A000011}},
                                      {"PC1015", {"00-02"}, {3}}}));
  EXPECT_EQ(testing::queryFile(path, "SELECT group_concat(ipv4s, ' ') FROM registrations"),
            R"(["172.16.204.17","10.0.0.17"] [])");
  // Each row names where it came from, as the administrator knows the address.
  EXPECT_EQ(testing::queryFile(path, "SELECT group_concat(source, ' ') FROM registrations"),
            "127.0.0.1 127.0.0.1");
  // Read back after a restart, the row is the same client: it comes back, it is not new.
  MapperProcess mapper({{"REGISTRY_DB", path}});
  ASSERT_EQ(httpPost("/register", withAddresses).status, 204);
  EXPECT_TRUE(mapper.readUntil([&] {
    return mapper.err().find("Client erneut gemeldet: PC-R204-17\n") != std::string::npos;
  })) << mapper.err();
  EXPECT_EQ(testing::queryFile(path, "SELECT count(*) FROM registrations"), "2");
}

// Client c's k-th registration, as the kill tests' clients send them: PC<c> with DUID and IAID k,
// so each is a row of its own.
int registerAgain(int c, unsigned k) {
  return httpPost("/register", registration("PC" + std::to_string(c), k)).status;
}

// Killed while 16 clients register as fast as they can: every registration answered 204 is in
// the file exactly once and in order, and the only others are whole ones that were in flight.
TEST(E2eStore, KillNineLosesNothingThatWasAnswered) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  constexpr int kClients = 16;
  std::vector<int> answered(kClients, 0);
  {
    MapperProcess mapper({{"REGISTRY_DB", path}});
    ASSERT_EQ(httpGet("/").status, 200);
    RegisteringClients clients(kClients, registerAgain);
    EXPECT_TRUE(clients.reach(400)) << "the clients stopped before the kill";
    ::kill(mapper.pid(), SIGKILL);
    answered = clients.join();
    mapper.waitExit();
  }

  MapperProcess mapper({{"REGISTRY_DB", path}});
  const auto page = httpGet("/dhcp6").body;
  const auto rows = storedRegistrations(path);
  std::vector<int> next(kClients, 0);
  for (const auto& row : rows) {
    const int c = std::stoi(row.Hostname.substr(2));
    ASSERT_EQ(row.DUIDs, std::vector<std::string>{std::to_string(next[c])});
    ASSERT_EQ(row.IAIDs, std::vector<std::uint32_t>{static_cast<std::uint32_t>(next[c])});
    ++next[c];
  }
  for (int c = 0; c < kClients; ++c) {
    EXPECT_GE(next[c], answered[c]) << "client " << c;
    EXPECT_LE(next[c], answered[c] + 1) << "client " << c;
  }
  EXPECT_EQ(count(page, "Add-DhcpServerv6Reservation"), rows.size());
}

// Killed while 16 clients come back after two days, as fast as they can: every refresh answered
// 204 is read back as its row's last_seen, and the start folds the sightings into the rows.
TEST(E2eStore, KillNineLosesNoRefreshThatWasAnswered) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  constexpr int kClients = 16, kRows = 200;
  {
    std::vector<registry::payload> clients;
    for (int c = 0; c < kClients; ++c)
      for (int k = 0; k < kRows; ++k)
        clients.push_back(
            {"PC" + std::to_string(c), {std::to_string(k)}, {static_cast<std::uint32_t>(k)}});
    testing::writeRows(path, clients);
  }
  testing::executeOnFile(
      path,
      "UPDATE registrations SET last_seen = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 days')");
  std::vector<int> answered(kClients, 0);
  {
    MapperProcess mapper({{"REGISTRY_DB", path}});
    ASSERT_EQ(httpGet("/").status, 200);
    RegisteringClients clients(kClients, registerAgain);
    EXPECT_TRUE(clients.reach(kClients * kRows / 4)) << "the clients stopped before the kill";
    ::kill(mapper.pid(), SIGKILL);
    answered = clients.join();
    mapper.waitExit();
  }
  ASSERT_GT(std::stoi(testing::queryFile(path, "SELECT count(*) FROM sightings")), 0);

  MapperProcess mapper({{"REGISTRY_DB", path}});
  EXPECT_EQ(count(httpGet("/dhcp6").body, "Add-DhcpServerv6Reservation"),
            std::size_t{kClients * kRows});
  EXPECT_EQ(testing::queryFile(path, "SELECT count(*) FROM sightings"), "0");
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    // The rows seen within the hour are the first ones the client sent again.
    const std::string recent =
        "FROM registrations WHERE hostname = 'PC" + std::to_string(c) +
        "' AND last_seen > strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hours')";
    const int seen = std::stoi(testing::queryFile(path, "SELECT count(*) " + recent));
    EXPECT_GE(seen, answered[static_cast<std::size_t>(c)]);
    EXPECT_LE(seen, answered[static_cast<std::size_t>(c)] + 1);
    EXPECT_EQ(testing::queryFile(path, "SELECT coalesce(max(iaids ->> 0), -1) " + recent),
              std::to_string(seen - 1));
  }
}

// A kill -9 at any moment of a long migration, copying the table or checkpointing it into the
// file, leaves what the next start serves in full: the rows as they were or as migrated.
TEST(E2eStore, KillNineDuringAMigrationLeavesAFileTheNextStartServes) {
  TempFolder folder;
  const std::string original = folder.file("version2.db"), path = folder.file("registry.db");
  constexpr int kRows = 200'000;
  testing::writeEarlierVersion(original, 2, {});
  testing::executeOnFile(original,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < " +
                             std::to_string(kRows) +
                             ") INSERT INTO registrations (hostname, duids, iaids) "
                             "SELECT 'PC' || i, json_array('00-01-' || i), "
                             "json_array(i) FROM n");
  const std::string loaded = "geladen: " + std::to_string(kRows) + " Clients, 0 Zeilen";

  // How long a start takes to migrate, to spread the kills over it.
  std::filesystem::copy_file(original, path);
  const auto began = Clock::now();
  Clock::duration migration{};
  {
    MapperProcess mapper({{"REGISTRY_DB", path}});
    ASSERT_TRUE(
        mapper.readUntil([&] { return mapper.err().find("umgestellt") != std::string::npos; }));
    migration = Clock::now() - began;
  }
  constexpr int kKills = 8;
  for (int kill = 0; kill < kKills; ++kill) {
    const auto at = migration * kill / (kKills - 2);  // the last ones after it
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(at).count());
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    std::filesystem::copy_file(original, path);
    {
      MapperProcess mapper({{"REGISTRY_DB", path}});
      std::this_thread::sleep_for(at);
      ::kill(mapper.pid(), SIGKILL);
      mapper.waitExit();
    }
    MapperProcess mapper({{"REGISTRY_DB", path}});
    EXPECT_TRUE(mapper.readUntil([&] { return mapper.err().find(loaded) != std::string::npos; }))
        << mapper.err();
    ASSERT_EQ(httpGet("/").status, 200);
    ::kill(mapper.pid(), SIGTERM);
    EXPECT_EQ(mapper.waitExit(), 0) << mapper.err();
    EXPECT_EQ(testing::queryFile(path, "PRAGMA quick_check"), "ok");
    EXPECT_EQ(testing::queryFile(path, "PRAGMA user_version"), "5");
  }
}

// What stops the start: one log line naming the file and the reason, exit 1, the file as it was.
TEST(E2eStore, AFileItCannotUseStopsTheStartAndStaysAsItWas) {
  TempFolder folder;
  const std::string ours = folder.file("ours.db");
  {
    MapperProcess mapper({{"REGISTRY_DB", ours}});
    ASSERT_EQ(httpPost("/register", registration("PC1015", "00-01", 7)).status, 204);
    stop(mapper);
  }
  const std::string garbage = folder.file("garbage.db");
  testing::writeBytes(garbage, "SQLite format 3" + std::string(200, '\x7f'));
  auto foreign = [&](const std::string& name, const char* sql) {
    const std::string path = folder.file(name);
    auto db = registry::sqlite::Database::open(path, registry::sqlite::Database::Access::create);
    EXPECT_TRUE(db && db->execute(sql));
    return path;
  };
  struct Case {
    std::string path, reason;
    Launcher launcher;
  };
  std::vector<Case> cases = {
      {garbage, "file is not a database", {}},
      {foreign("version.db", "PRAGMA journal_mode = WAL; PRAGMA user_version = 7"),
       "user_version 7, erwartet 1, 2, 3, 4 oder 5",
       {}},
      {foreign("table.db", "PRAGMA user_version = 1; CREATE TABLE clients (x)"),
       "no such table: registrations",
       {}},
  };
  if (auto readOnly = inMountNamespace("mount --bind '" + folder.path().string() + "' '" +
                                       folder.path().string() + "' && mount -o remount,bind,ro '" +
                                       folder.path().string() + "'")) {
    cases.push_back({ours, "keine Schreibberechtigung", *readOnly});
  } else {
    std::printf("skipped the read-only folder: this machine does not allow unshare -m\n");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = readBytes(c.path);
    MapperProcess mapper({{"REGISTRY_DB", c.path}}, c.launcher);
    EXPECT_EQ(mapper.waitExit(), 1);
    EXPECT_EQ(count(mapper.out(), "\n"), 1u);  // the settings line, then nothing
    const auto line = withoutStamp(mapper.err());
    ASSERT_TRUE(line) << mapper.err();
    EXPECT_EQ(count(*line, "\n"), 1u) << *line;
    EXPECT_TRUE(line->starts_with("REGISTRY_DB " + c.path + ": " + c.reason)) << *line;
    EXPECT_EQ(readBytes(c.path), before);
    if (c.path != ours) {
      EXPECT_FALSE(std::filesystem::exists(c.path + "-wal"));
      EXPECT_FALSE(std::filesystem::exists(c.path + "-shm"));
    }
  }
}

// A year of clients registering at every start-up, a row an administrator got wrong, a
// restart: the page lists each client once, and the log says which row was skipped.
TEST(E2eStore, AYearOfComingBackListsEachClientOnceAndABadRowIsSkipped) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  constexpr int kClients = 50, kRepeats = 200;
  {
    MapperProcess mapper({{"REGISTRY_DB", path}});
    ASSERT_EQ(httpGet("/").status, 200);
    std::atomic<int> refused = 0, done = 0;
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const std::string hostname = "PC" + std::to_string(1000 + c);
        for (int k = 0; k < kRepeats; ++k)
          if (httpPost("/register", registration(hostname, "00-01-" + std::to_string(c), 1))
                  .status != 204)
            ++refused;
        ++done;
      });
    }
    // The log is read meanwhile, so the service never waits for its pipe. Each client is new
    // once in it, and came back every other time.
    EXPECT_TRUE(mapper.readUntil([&] {
      return done == kClients &&
             count(mapper.err(), "Client erneut gemeldet: PC") >= kClients * (kRepeats - 1);
    }));
    clients.clear();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(count(mapper.err(), "neuer Client: PC"), std::size_t{kClients});
    EXPECT_EQ(count(mapper.err(), "Client erneut gemeldet: PC"),
              std::size_t{kClients * (kRepeats - 1)});
    stop(mapper);
  }
  testing::executeOnFile(
      path, "INSERT INTO registrations (hostname, duids, iaids) VALUES ('PC2020', '[]', '[-1]')");
  MapperProcess mapper({{"REGISTRY_DB", path}});
  const std::string page = httpGet("/dhcp6").body;
  EXPECT_EQ(count(page, "Add-DhcpServerv6Reservation"), std::size_t{kClients});
  EXPECT_EQ(count(page, "PC1007"), count(httpGet("/dhcp6").body, "PC1007"));
  EXPECT_TRUE(
      mapper.readUntil([&] { return mapper.err().find(" geladen: ") != std::string::npos; }));
  EXPECT_NE(mapper.err().find("REGISTRY_DB " + path + ": Zeile id " + std::to_string(kClients + 1) +
                              " übersprungen: iaids ist kein JSON-Array ganzer Zahlen"),
            std::string::npos)
      << mapper.err();
  EXPECT_NE(mapper.err().find("geladen: 50 Clients, 1 Zeilen übersprungen"), std::string::npos)
      << mapper.err();
  EXPECT_EQ(storedRegistrations(path).size(), std::size_t{kClients});
}

// An administrator who removes the file to start empty gets an empty registry, whatever the
// stopped service left beside it; one who removes it while the service runs gets a new file at
// the next hangup, and the registrations after it go there.
TEST(E2eStore, ARemovedFileStartsEmpty) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  {
    MapperProcess mapper({{"REGISTRY_DB", path}});
    for (int c = 0; c < 3; ++c)
      ASSERT_EQ(httpPost("/register", registration("PC010" + std::to_string(c), "00-01", 1)).status,
                204);
    ::kill(mapper.pid(), SIGKILL);
    mapper.waitExit();
  }
  // The kill, unlike an orderly stop, leaves the write-ahead log behind. Without it the test would
  // not show that stale entries stay out of a new file.
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
  std::filesystem::remove(path);
  MapperProcess mapper({{"REGISTRY_DB", path}});
  EXPECT_EQ(count(httpGet("/dhcp6").body, "Add-DhcpServerv6Reservation"), 0u);
  ASSERT_EQ(httpPost("/register", registration("PC0201", "00-02", 2)).status, 204);

  // The running service still holds the removed file open; the path is opened anew only on the
  // hangup.
  std::filesystem::remove(path);
  ::kill(mapper.pid(), SIGHUP);
  // Registering before this message could still write to the removed file.
  ASSERT_TRUE(mapper.readUntil([&] {
    return mapper.err().find("Start): 0 Clients, 0 Zeilen übersprungen\n") != std::string::npos;
  })) << mapper.err();
  EXPECT_NE(mapper.err().find("neue Datei unter dem Pfad geöffnet"), std::string::npos);
  ASSERT_EQ(httpPost("/register", registration("PC0301", "00-03", 3)).status, 204);
  // PC0201 is absent because it was registered before the hangup, in the file that was removed.
  EXPECT_EQ(storedRegistrations(path),
            (std::vector<registry::payload>{{"PC0301", {"00-03"}, {3}}}));
}

// A file of the earlier schema is taken over: the same page as the same registrations made in
// memory, and what registers again afterwards is refreshed.
TEST(E2eStore, AVersion2FileIsMigratedWithThePageUnchanged) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  const std::vector<registry::payload> sent = {
      {"PC1015", {"00-01"}, {7}}, {"PC0102", {"00-03"}, {1}}, {"PC1015", {"00-01"}, {7}}};
  std::string page;
  {
    MapperProcess memory({});
    page = registerEach(sent);
  }
  testing::writeEarlierVersion(path, 2, sent);
  MapperProcess mapper({{"REGISTRY_DB", path}});
  EXPECT_EQ(httpGet("/dhcp6").body, page);
  EXPECT_TRUE(mapper.readUntil([&] {
    return mapper.err().find("von Schema-Version 2 auf 5 umgestellt, 3 Zeilen") !=
           std::string::npos;
  })) << mapper.err();
  ASSERT_EQ(httpPost("/register", registration("PC1015", "00-01", 7)).status, 204);
  EXPECT_EQ(httpGet("/dhcp6").body, page);
  EXPECT_EQ(storedRegistrations(path), sent);
}

// The administrator's commands in the README, each as written, on a file the service wrote.
TEST(E2eStore, TheReadmeQueriesRunAsWritten) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  MapperProcess mapper({{"REGISTRY_DB", path}});
  ASSERT_EQ(httpPost("/register", registration("PC1015", "00-01", 7)).status, 204);
  ASSERT_EQ(httpPost("/register", registration("PC0102", "00-02", 8)).status, 204);

  std::ifstream readme(MAPPER_README);
  ASSERT_TRUE(readme) << MAPPER_README;
  std::vector<std::string> commands;
  bool inShell = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("```"))
      inShell = line == "```sh";
    else if (inShell &&
             (line.starts_with("sudo sqlite3 ") || line.starts_with("sudo systemctl reload")))
      commands.push_back(line.substr(5));
  }
  ASSERT_GE(commands.size(), 8u);
  std::size_t reloads = 0;
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    if (command.starts_with("systemctl")) {
      ::kill(mapper.pid(), SIGHUP);
      ++reloads;
      EXPECT_TRUE(mapper.readUntil([&] { return count(mapper.err(), "neu gelesen") == reloads; }));
      continue;
    }
    std::string shell = command;
    for (std::size_t at; (at = shell.find("/root/")) != std::string::npos;)
      shell.replace(at, 6, folder.path().string() + "/");
    const std::string output = folder.file("output");
    const int status =
        std::system(("db='" + path + "'; " + shell + " >'" + output + "' 2>&1").c_str());
    EXPECT_EQ(status, 0) << readBytes(output);
    EXPECT_EQ(readBytes(output).find("Error"), std::string::npos) << readBytes(output);
    if (command.find("json_each.value = 7") != std::string::npos) {
      EXPECT_EQ(readBytes(output), "1|PC1015\n");
    }
    if (command.find("GROUP BY source") != std::string::npos) {
      EXPECT_EQ(readBytes(output), "127.0.0.1|2\n");
    }
  }
  EXPECT_TRUE(std::filesystem::exists(folder.file("registry-backup.db")));
  EXPECT_EQ(count(httpGet("/dhcp6").body, "Add-DhcpServerv6Reservation"), 2u);
}

// Refusals reach the log with the client's address; a wrong expiry stops the start.
TEST(E2eStore, RefusalsAreLoggedAndAWrongExpiryStopsTheStart) {
  {
    MapperProcess mapper(std::map<std::string, std::string>{{"REGISTER_TOKEN", "s3cret"}});
    ASSERT_EQ(httpPost("/register", registration("PC1015", "00-01", 7)).status, 401);
    EXPECT_TRUE(mapper.readUntil([&] {
      return mapper.err().find("Registrierung abgelehnt (401 nicht autorisiert) von 127.0.0.1\n") !=
             std::string::npos;
    })) << mapper.err();
    // The configured token itself must not appear in the log.
    EXPECT_EQ(mapper.err().find("s3cret"), std::string::npos);
  }
  for (const char* days : {"0", "ninety", "-1", "36501"}) {
    SCOPED_TRACE(days);
    TempFolder folder;
    MapperProcess mapper(std::map<std::string, std::string>{
        {"REGISTRY_DB", folder.file("registry.db")}, {"REGISTRY_EXPIRE_DAYS", days}});
    EXPECT_EQ(mapper.waitExit(), 1);
    EXPECT_NE(mapper.err().find(std::string("REGISTRY_EXPIRE_DAYS \"") + days + "\": erwartet"),
              std::string::npos)
        << mapper.err();
    // The setting has to be refused before the database is opened, or an empty file would be left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(folder.file("registry.db")));
  }
}

// A full disk while serving: 503, nothing changes, and registering works again once there is
// room. The disk is a small tmpfs that only the server's mount namespace sees; the test reaches
// it through /proc/<pid>/root.
TEST(E2eStore, AFullDiskRefusesRegistrationsUntilThereIsRoomAgain) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  const auto launcher =
      inMountNamespace("mount -t tmpfs -o size=1m tmpfs '" + folder.path().string() + "'");
  if (!launcher) GTEST_SKIP() << "this machine does not allow unshare -m";
  MapperProcess mapper({{"REGISTRY_DB", path}}, *launcher);
  ASSERT_EQ(httpPost("/register", registration("PC0101", "00-01", 1)).status, 204);

  const std::string filler =
      "/proc/" + std::to_string(mapper.pid()) + "/root" + folder.file("filler");
  {
    std::FILE* fill = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(fill, nullptr) << std::strerror(errno);
    std::setvbuf(fill, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), fill) == block.size()) {
    }
    while (std::fputc('x', fill) != EOF) {
    }
    std::fclose(fill);
  }
  const std::string page = httpGet("/dhcp6").body;
  // A flood of failed commits writes a few lines a second, then one with how many it left out.
  constexpr int kAttempts = 40;
  const auto began = Clock::now();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto refused = httpPost("/register", registration("PC0202", "00-02", 2));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "Registrierung nicht gespeichert\n");
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  EXPECT_EQ(httpGet("/dhcp6").body, page);
  const std::string full = path + ": database or disk is full";
  EXPECT_TRUE(mapper.readUntil([&] {
    return mapper.err().find(full + ": ") != std::string::npos &&
           mapper.err().find(" weitere nicht protokolliert") != std::string::npos;
  })) << mapper.err();
  const std::size_t lines = count(mapper.err(), full + "\n");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u * (static_cast<std::size_t>(seconds.count()) + 2)) << mapper.err();
  EXPECT_LT(lines, std::size_t{kAttempts}) << mapper.err();

  ASSERT_EQ(std::remove(filler.c_str()), 0);
  EXPECT_EQ(httpPost("/register", registration("PC0202", "00-02", 2)).status, 204);
  const std::string after = httpGet("/dhcp6").body;
  EXPECT_EQ(count(after, "Add-DhcpServerv6Reservation"), 2u);
  EXPECT_NE(after.find("PC0202"), std::string::npos);
}

// The page is served from what the service has loaded, so a change made to the file by another
// program shows only after SIGHUP makes it read the file again.
TEST(E2eStore, HangupAfterAnExternalDeleteDropsTheClientFromThePage) {
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  MapperProcess mapper({{"REGISTRY_DB", path}});
  ASSERT_EQ(httpPost("/register", registration("PC0101", "00-01", 1)).status, 204);
  ASSERT_EQ(httpPost("/register", registration("PC0202", "00-02", 2)).status, 204);
  testing::executeOnFile(path, "DELETE FROM registrations WHERE hostname = 'PC0101'");
  EXPECT_NE(httpGet("/dhcp6").body.find("PC0101"), std::string::npos);  // until told
  ::kill(mapper.pid(), SIGHUP);
  // Waits for the reload to finish, since a page requested earlier could still list both clients.
  ASSERT_TRUE(mapper.readUntil([&] {
    return mapper.err().find(": 1 Clients, 0 Zeilen übersprungen\n") != std::string::npos;
  })) << mapper.err();
  const std::string page = httpGet("/dhcp6").body;
  EXPECT_EQ(page.find("PC0101"), std::string::npos);
  EXPECT_NE(page.find("PC0202"), std::string::npos);
}

// What `systemctl reload` sends must not end a service that keeps its clients in memory only:
// they would be gone, and systemd restarts nothing that a hangup ended.
TEST(E2eStore, HangupWithoutAFileKeepsServingWhatIsRegistered) {
  MapperProcess mapper({});
  ASSERT_EQ(httpPost("/register", registration("PC0101", "00-01", 1)).status, 204);
  ::kill(mapper.pid(), SIGHUP);
  // Had the hangup ended the process, the connection would be refused until the patience ran out
  // and httpGet would throw, failing the test.
  const auto page = httpGet("/dhcp6");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("PC0101"), std::string::npos);
}

}  // namespace
}  // namespace mapper::e2e
