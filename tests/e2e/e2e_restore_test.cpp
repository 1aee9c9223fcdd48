// An administrator puts another file in the place of the registrations file while clients
// register: every registration answered 204 after that is in the file the path names, the file
// put there and the one moved away stay sound, and the next start serves the file at the path.

#include "e2e/mapper_process.hpp"
#include "stored_registrations.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

namespace mapper::e2e {
namespace {

using testing::queryFile;
using testing::storedRegistrations;
using testing::TempFolder;

namespace fs = std::filesystem;

constexpr int kClients = 8;
constexpr int kBackupRows = 50;

// A backup as `sqlite3 .backup` leaves it: a file of ours without a log beside it.
void writeBackup(const std::string& path) {
  std::vector<registry::payload> clients;
  for (int i = 0; i < kBackupRows; ++i)
    clients.push_back({"BK" + std::to_string(i), {"backup"}, {static_cast<std::uint32_t>(i)}});
  testing::writeRows(path, clients);
}

// Clients that register without end, each a new row, and remember which of their
// registrations were answered 204 after the restore began.
class Clients {
 public:
  // Waits, reading the service's log so that it never blocks on it, for `more` answers.
  void await(MapperProcess& mapper, int more) {
    const int until = clients_.answers() + more;
    EXPECT_TRUE(mapper.readUntil([&] { return clients_.answers() >= until; })) << mapper.err();
  }
  void pause(bool paused) { paused_ = paused; }
  // Registrations sent from now on are sent after the restore.
  void restored() { phase_ = 1; }
  // Before the service stops: a client whose request finds no service waits for one to start.
  void stop() { clients_.join(); }

  int refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  // The registrations answered 204 sent before the restore, or after it.
  std::set<std::pair<int, unsigned>> before() {
    std::lock_guard lock(mutex_);
    return before_;
  }
  std::set<std::pair<int, unsigned>> after() {
    std::lock_guard lock(mutex_);
    return after_;
  }

 private:
  int send(int c, unsigned k) {
    while (paused_) std::this_thread::sleep_for(kStep);
    const int phase = phase_;
    const int status = httpPost("/register", registration("PC" + std::to_string(c), k)).status;
    std::lock_guard lock(mutex_);
    if (status == 204) (phase == 0 ? before_ : after_).insert({c, k});
    if (status == 503) ++refused_;
    return status;
  }

  static constexpr auto kStep = std::chrono::milliseconds(2);
  std::mutex mutex_;
  int refused_ = 0;
  std::set<std::pair<int, unsigned>> before_, after_;
  std::atomic<int> phase_ = 0;
  std::atomic<bool> paused_ = false;
  // Last, so that the clients start once the rest is made.
  RegisteringClients clients_{kClients, [this](int c, unsigned k) { return send(c, k); },
                              /*refusalsEnd=*/false};
};

std::set<std::pair<int, unsigned>> registeredIn(const std::string& path, int& backupRows) {
  std::set<std::pair<int, unsigned>> rows;
  backupRows = 0;
  for (const auto& row : storedRegistrations(path)) {
    if (row.Hostname.starts_with("BK")) {
      ++backupRows;
      continue;
    }
    rows.insert({std::stoi(row.Hostname.substr(2)), row.IAIDs.at(0)});
  }
  return rows;
}

void expectSound(const std::string& path) {
  EXPECT_EQ(queryFile(path, "PRAGMA integrity_check"), "ok") << path;
}

void hangUpAndWait(MapperProcess& mapper, const std::string& line) {
  const std::size_t seen = mapper.err().size();
  ::kill(mapper.pid(), SIGHUP);
  EXPECT_TRUE(mapper.readUntil([&] { return mapper.err().find(line, seen) != std::string::npos; }))
      << mapper.err();
}

// `mv backup path` with the file held kept as `old` to look at: one rename over the path, as mv
// does. Two renames would leave a moment without a file at the path, in which a commit rightly
// starts a new file there that the second rename would then replace.
void keepAndReplace(const std::string& path, const std::string& old, const std::string& backup) {
  fs::create_hard_link(path, old);
  fs::rename(backup, path);
}

struct Restore {
  const char* name;
  // What the administrator does: files in the folder, the running service.
  std::function<void(const std::string& path, const std::string& backup, const std::string& old,
                     MapperProcess& mapper, Clients& clients)>
      act;
  bool keepsBackup;  // the backup's rows are at the path afterwards
  bool keepsOld;     // the file held before is still somewhere, sound and complete
};

TEST(E2eRestore, EveryRegistrationAnsweredAfterARestoreIsInTheFileThePathNames) {
  const Restore restores[] = {
      {"mv, then restart",
       [](const std::string& path, const std::string& backup, const std::string& old,
          MapperProcess&, Clients&) { keepAndReplace(path, old, backup); },
       true, true},
      {"mv, then SIGHUP",
       [](const std::string& path, const std::string& backup, const std::string& old,
          MapperProcess& mapper, Clients& clients) {
         keepAndReplace(path, old, backup);
         clients.restored();
         clients.await(mapper, 100);
         hangUpAndWait(mapper, "Commits seit dem Start)");
       },
       true, true},
      {"cp over the file at rest, then SIGHUP",
       [](const std::string& path, const std::string& backup, const std::string&,
          MapperProcess& mapper, Clients& clients) {
         clients.pause(true);
         mapper.readUntil([&, until = Clock::now() + std::chrono::milliseconds(1500)] {
           return Clock::now() > until;
         });
         fs::copy_file(backup, path, fs::copy_options::overwrite_existing);
         clients.restored();
         clients.pause(false);
         clients.await(mapper, 100);
         hangUpAndWait(mapper, "Commits seit dem Start)");
       },
       true, false},
      {"rm, then SIGHUP",
       [](const std::string& path, const std::string&, const std::string& old,
          MapperProcess& mapper, Clients& clients) {
         fs::rename(path, old);  // what rm leaves to the open file, kept to look at
         clients.restored();
         clients.await(mapper, 100);
         hangUpAndWait(mapper, "Commits seit dem Start)");
       },
       false, true},
  };
  for (const Restore& restore : restores) {
    SCOPED_TRACE(restore.name);
    TempFolder folder;
    const std::string path = folder.file("registry.db"), backup = folder.file("backup.db"),
                      old = folder.file("old.db");
    writeBackup(backup);
    Clients clients;
    {
      MapperProcess mapper({{"REGISTRY_DB", path}});
      clients.await(mapper, 200);
      restore.act(path, backup, old, mapper, clients);
      clients.restored();
      clients.await(mapper, 200);
      clients.stop();
      ::kill(mapper.pid(), SIGTERM);
      mapper.waitExit();
    }
    EXPECT_FALSE(fs::exists(path + "-wal"));
    EXPECT_FALSE(fs::exists(path + "-shm"));
    EXPECT_EQ(clients.refused(), 0);

    MapperProcess mapper({{"REGISTRY_DB", path}});
    ASSERT_EQ(httpGet("/").status, 200) << mapper.err();
    ::kill(mapper.pid(), SIGTERM);
    EXPECT_EQ(mapper.waitExit(), 0) << mapper.err();
    expectSound(path);
    int backupRows = 0;
    const auto atPath = registeredIn(path, backupRows);
    EXPECT_EQ(backupRows, restore.keepsBackup ? kBackupRows : 0);
    for (const auto& answered : clients.after())
      EXPECT_TRUE(atPath.contains(answered)) << "PC" << answered.first << " " << answered.second;
    if (restore.keepsOld) {
      // Sent before the restore, a registration may have been committed on either side of it.
      EXPECT_FALSE(fs::exists(old + "-wal"));
      expectSound(old);
      const auto inOld = registeredIn(old, backupRows);
      for (const auto& answered : clients.before())
        EXPECT_TRUE(inOld.contains(answered) || atPath.contains(answered))
            << "PC" << answered.first << " " << answered.second;
    }
  }
}

// Another program's SQLite file moved over the path: refused, left exactly as it was, and not
// one registration answered 204 until a registrations file is back; then the next one opens it.
TEST(E2eRestore, AForeignFileOverThePathIsNeitherWrittenNorReplayedInto) {
  TempFolder folder;
  const std::string path = folder.file("registry.db"), foreign = folder.file("notes.db"),
                    old = folder.file("old.db");
  {
    auto db = registry::sqlite::Database::open(foreign, registry::sqlite::Database::Access::create);
    ASSERT_TRUE(db &&
                db->execute("CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('x')"));
  }
  const std::string before = testing::readBytes(foreign);
  Clients clients;
  MapperProcess mapper({{"REGISTRY_DB", path}});
  clients.await(mapper, 200);
  keepAndReplace(path, old, foreign);
  clients.restored();
  clients.await(mapper, 100);
  EXPECT_TRUE(clients.after().empty());
  EXPECT_GE(clients.refused(), 100);
  EXPECT_NE(mapper.err().find("bis unter dem Pfad eine brauchbare Datei liegt"), std::string::npos)
      << mapper.err();
  EXPECT_EQ(testing::readBytes(path), before);
  EXPECT_FALSE(fs::exists(path + "-wal"));
  EXPECT_FALSE(fs::exists(path + "-shm"));
  EXPECT_EQ(queryFile(path, "SELECT count(*) FROM notes"), "1");

  fs::rename(old, path);  // over the foreign file, whose bytes were checked
  EXPECT_TRUE(mapper.readUntil([&] {
    return mapper.err().find("Registrierungen werden wieder gespeichert") != std::string::npos;
  })) << mapper.err();
  clients.await(mapper, 50);
  clients.stop();
  ::kill(mapper.pid(), SIGTERM);
  EXPECT_EQ(mapper.waitExit(), 0);
  int backupRows = 0;
  const auto atPath = registeredIn(path, backupRows);
  for (const auto& answered : clients.before()) EXPECT_TRUE(atPath.contains(answered));
  for (const auto& answered : clients.after()) EXPECT_TRUE(atPath.contains(answered));
  EXPECT_FALSE(clients.after().empty());
  expectSound(path);
}

}  // namespace
}  // namespace mapper::e2e
