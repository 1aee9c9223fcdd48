#pragma once
// Everything the DHCPv6 page and its files keep between views: one state per registry
// generation, built once by the first view that needs it and shared by every view after.
//
// A state is the snapshot of the registry, the marks of its rows, and the page, the script and
// the CSV as whole bodies, sent from memory. Views that arrive while a state is being built
// await that build without holding their worker thread. Kept bodies are bounded twice: the
// registry's budget counts every client's bytes in all three, and at most two states with kept
// bodies are alive at once, the latest and one older that slow readers may still be sending.
// A state built while an older one is still being sent keeps no bodies: its views stream
// them from its snapshot, so slow readers of successive generations cannot hold a set each.

#include "dhcp6/awaited.hpp"
#include "dhcp6/cost.hpp"
#include "dhcp6/row_marks.hpp"
#include "dhcp6/snapshot.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"
#include "template/template.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mapper::dhcp6 {

// One registry state as the views send it. A body is null when the state keeps none of it:
// it is then streamed for each view.
struct Dhcp6State {
  std::shared_ptr<const Dhcp6Snapshot> snapshot;
  std::shared_ptr<const RowMarks> marks;
  std::shared_ptr<const std::string> page;
  std::shared_ptr<const std::string> script;
  std::shared_ptr<const std::string> csv;
  bool keepsBodies() const { return page || script || csv; }
};

class PageCache {
 public:
  // Everything passed in must outlive the cache.
  PageCache(const settings::Settings& settings, const templating::Template& page,
            registry::Registry& clients, RegistrationCost cost);

  // The state of the registry as it is now, or a later one. The first view of a new
  // generation starts its build, on its own executor but apart from its connection, so the
  // build goes on if that client leaves; every other view of it awaits the same build, and
  // registrations never wait.
  boost::asio::awaitable<std::shared_ptr<const Dhcp6State>> state();

 private:
  using Build = Awaited<std::shared_ptr<const Dhcp6State>>;

  boost::asio::awaitable<void> build(std::shared_ptr<Build> pending,
                                     std::shared_ptr<const Dhcp6Snapshot> last, bool keep);
  boost::asio::awaitable<std::shared_ptr<const Dhcp6State>> make(
      const std::shared_ptr<const Dhcp6Snapshot>& last, bool keep);
  // With the lock held: whether a new state may keep bodies.
  bool mayKeep();

  const settings::Settings& settings_;
  const templating::Template& page_;
  registry::Registry& clients_;
  const RegistrationCost cost_;
  std::mutex mutex_;
  std::shared_ptr<const Dhcp6State> latest_;
  std::shared_ptr<Build> building_;  // while a build runs; one at a time, as snapshots require
  std::vector<std::weak_ptr<const Dhcp6State>> kept_;  // states with bodies, while alive
};

// The builders of a state's parts (files.cpp, page.cpp). The marks take two walks over the
// snapshot's rows; each body is made whole in memory, or not at all (null) once it would grow
// past `limit`.
boost::asio::awaitable<RowMarks> findMarks(const settings::Settings& settings,
                                           const Dhcp6Snapshot& snapshot);
boost::asio::awaitable<std::shared_ptr<const std::string>> buildPage(
    const settings::Settings& settings, const templating::Template& page,
    const Dhcp6Snapshot& snapshot, const RowMarks& marks, std::size_t limit);
boost::asio::awaitable<std::shared_ptr<const std::string>> buildScript(
    const settings::Settings& settings, const Dhcp6Snapshot& snapshot, const RowMarks& marks,
    std::size_t limit);
boost::asio::awaitable<std::shared_ptr<const std::string>> buildCsv(
    const settings::Settings& settings, const Dhcp6Snapshot& snapshot, const RowMarks& marks,
    std::size_t limit);

}  // namespace mapper::dhcp6
