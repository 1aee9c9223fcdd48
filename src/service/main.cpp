// Start-up: the signals, settings, templates, the settings line, the stored registrations,
// routes, the socket, the start line naming it, then serve until a stop signal has drained the
// server.

#include "limits/limits.hpp"
#include "log/log.hpp"
#include "registry/durable_store.hpp"
#include "registry/registry.hpp"
#include "server/server.hpp"
#include "service/routes.hpp"
#include "service/signals.hpp"
#include "service/system_manager.hpp"
#include "settings/settings.hpp"
#include "web/converter_pages.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace {

constexpr unsigned short kPort = 8080;
constexpr const char* kShownAddress = ":8080";

// Every connection costs a descriptor, so take all the kernel allows us.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// glibc raises its threshold for serving large blocks from the heap each time one is freed, and
// memory freed on the heap stays with the process: a burst of large request buffers (bounded in
// total while they live) would then keep that memory for good. A fixed threshold keeps blocks
// above it mapped on their own, so they go back to the system when freed. Below it, a freed
// block at the top of a thread's heap would be handed back at once (128 KiB by default): every
// buffered page over that size, a range table say, would cost a madvise and fresh zeroed pages
// on the next request. Keeping up to twice the threshold per heap ends that churn.
void fixLargeBlockThresholds() {
  constexpr int kLargeBlock = 512 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kLargeBlock);
}

// The wildcard of both families on one dual-stack socket when the host has IPv6, so IPv6
// clients reach the service too; otherwise the IPv4 wildcard alone.
boost::asio::ip::tcp::endpoint listenEndpoint() {
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) return {boost::asio::ip::tcp::v4(), kPort};
  ::close(probe);
  return {boost::asio::ip::tcp::v6(), kPort};
}

// One worker per CPU the process may run on: hardware_concurrency counts every CPU of the
// machine, and workers beyond the CPUs allowed only queue behind one another, which stretches
// the slowest responses several times over.
unsigned workerThreads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The socket the service manager opened when it passed one, otherwise our own on :8080.
std::expected<void, mapper::Error> listen(mapper::server::Server& server) {
  const auto inherited = mapper::service::systemd::inheritedListener();
  if (!inherited) return std::unexpected(inherited.error());
  if (*inherited) return server.adopt(**inherited);
  return server.listen(listenEndpoint(), kShownAddress);
}

// Tells the service manager while a hangup's re-read of the registrations file runs, and
// whether registrations are kept.
void reportReload(bool reloading, const std::string& status) {
  if (reloading)
    mapper::service::systemd::notifyReloading();
  else if (status.empty())
    mapper::service::systemd::notify("READY=1");
  else
    mapper::service::systemd::notify("READY=1\nSTATUS=" + status);
}

std::string stopLine(int signal, std::size_t cut) {
  std::string line =
      std::string("Server beendet (") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")";
  if (cut > 0)
    line += ", " + std::to_string(cut) + (cut == 1 ? " Verbindung" : " Verbindungen") + " nach " +
            std::to_string(mapper::kLimits.service.stopGrace.count()) + " s abgebrochen";
  return line;
}

std::string startLine(const mapper::settings::Settings& settings,
                      const mapper::server::Server& server) {
  return "Server läuft auf http://" + server.authority() + "  (Präfix " + settings.ulaPrefix +
         ", DNS1 " + settings.dns1 + ", DNS2 " + settings.dns2 + ", Limit " +
         std::to_string(settings.rangeLimit) + ")";
}

// The exit status of a start or a serving that failed, its reason logged.
int failed(const mapper::Error& error, int status) {
  mapper::log::line(error.message);
  return status;
}

void printSettingsLine(const mapper::settings::Settings& settings) {
  const std::string line = mapper::settings::settingsLine(settings);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// What the settings say beyond their text, checked before anything is opened.
struct Checked {
  int expireDays;
  mapper::server::TrustedProxies proxies;
};

std::expected<Checked, mapper::Error> checkSettings(const mapper::settings::Settings& settings) {
  using mapper::Error;
  const auto expireDays = mapper::settings::parseExpireDays(settings.registryExpireDays);
  if (!expireDays)
    return std::unexpected(Error{"REGISTRY_EXPIRE_DAYS \"" + settings.registryExpireDays +
                                 "\": erwartet wird eine ganze Zahl von Tagen von 1 bis " +
                                 std::to_string(mapper::kLimits.service.expireDaysMost) +
                                 ", oder nichts für nie"});
  if (*expireDays != 0 && settings.registryDb.empty())
    mapper::log::line(
        "REGISTRY_EXPIRE_DAYS ohne REGISTRY_DB hat keine Wirkung: Registrierungen im "
        "Speicher verfallen nicht");
  // A list read wrongly would let another host say which client a request comes from.
  auto proxies = mapper::server::TrustedProxies::parse(settings.trustedProxies);
  if (!proxies)
    return std::unexpected(
        Error{"TRUSTED_PROXIES \"" + settings.trustedProxies +
              "\": erwartet werden Adressen oder CIDR-Blöcke, durch Kommas getrennt, oder nichts"});
  return Checked{*expireDays, std::move(*proxies)};
}

// The store of REGISTRY_DB, when it names one, with the hangups that have it read its file
// again: they end before the store does, whichever way the start ends.
class HeldStore {
 public:
  HeldStore(mapper::service::Signals& signals,
            std::unique_ptr<mapper::registry::DurableStore> store)
      : signals_(signals), store_(std::move(store)) {
    signals_.rereadOnHangup(store_.get());
  }
  ~HeldStore() { close(); }
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;

  mapper::registry::DurableStore* get() const { return store_.get(); }
  // Answers what it still holds and closes the file, which folds its log back in.
  void close() {
    signals_.rereadOnHangup(nullptr);
    store_.reset();
  }

 private:
  mapper::service::Signals& signals_;
  std::unique_ptr<mapper::registry::DurableStore> store_;
};

std::expected<std::unique_ptr<mapper::registry::DurableStore>, mapper::Error> openStore(
    const mapper::settings::Settings& settings, mapper::registry::Registry& clients,
    int expireDays) {
  if (settings.registryDb.empty()) return nullptr;
  return mapper::registry::DurableStore::open(settings.registryDb, clients, {.days = expireDays},
                                              reportReload);
}

// The start line, and what the range page's commands lack; said once serving.
void announce(const mapper::settings::Settings& settings, const mapper::server::Server& server) {
  mapper::log::line(startLine(settings, server));
  if (const std::string missing = mapper::web::missingNetshSettings(settings); !missing.empty())
    mapper::log::line("Nicht gesetzt, aber für die netsh-Befehle der Bereichsseite nötig: " +
                      missing);
}

// Serves until a stop signal has drained the server: the signal, or a fatal serving error.
std::expected<int, mapper::Error> serve(mapper::server::Server& server,
                                        mapper::service::Signals& signals) {
  signals.drainOnStop(&server, mapper::kLimits.service.stopGrace);
  // Connections that arrive from here on wait in the listening socket's queue until the
  // workers take them a moment later.
  mapper::service::systemd::notify("READY=1");
  const auto served = server.run(workerThreads());
  signals.drainOnStop(nullptr);
  if (!served) return std::unexpected(served.error());
  return signals.received();
}

}  // namespace

int main() {
  using namespace mapper;
  // From the first moment, so that a hangup during the start cannot end the service.
  service::Signals signals;
  const settings::Settings settings = settings::readSettings(::getenv);
  raiseDescriptorLimit();
  fixLargeBlockThresholds();

  const auto pages = service::preparePages();
  if (!pages) return failed(pages.error(), 2);
  printSettingsLine(settings);
  auto checked = checkSettings(settings);
  if (!checked) return failed(checked.error(), 1);

  registry::Registry clients(service::registrationWeigher(settings, **pages));
  auto opened = openStore(settings, clients, checked->expireDays);
  if (!opened) return failed(opened.error(), 1);
  HeldStore durable(signals, std::move(*opened));
  const http::Router router = service::routeTable(settings, **pages, clients, durable.get());

  server::Server server(router, {}, std::move(checked->proxies));
  if (auto listening = listen(server); !listening) return failed(listening.error(), 1);
  announce(settings, server);
  const auto stopped = serve(server, signals);
  // The store answers what it still holds while the server's executors exist to take the
  // answers; they are dropped with the server.
  durable.close();
  if (!stopped) return failed(stopped.error(), 1);
  if (*stopped != 0) log::line(stopLine(*stopped, server.cut()));
  return 0;
}
