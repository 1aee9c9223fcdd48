#pragma once
// Everything the DHCPv6 page and its files keep between views: one state per registry
// generation, built once by the first view that needs it and shared by every view after.
//
// A state is the snapshot of the registry, the marks of its rows, and the page, the script and
// the CSV as whole bodies, each built by the first view of it and sent from memory; a body the
// last state has built is made with the next state from it, when few of its rows changed. Views
// that arrive while a state or a body is being built await that build without holding their worker
// thread. Kept bodies are bounded twice: the registry's budget counts every client's bytes in all
// three, and at most two states with kept bodies are alive at once, the latest and one older that
// slow readers may still be sending. A state built while an older one is still being sent keeps no
// bodies: its views stream them from its snapshot, so slow readers of successive generations cannot
// hold a set each.

#include "dhcp6/awaited.hpp"
#include "dhcp6/cost.hpp"
#include "dhcp6/row_marks.hpp"
#include "dhcp6/snapshot.hpp"
#include "dhcp6/splice.hpp"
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

// A body of a state, built by the first view that asks for it and awaited by the others, or
// made with the state from the last state's.
class KeptBody {
 public:
  using Body = std::shared_ptr<const KeptText>;
  // The body `make` builds, made once: the first call runs it, on the caller's executor but
  // apart from the caller, so the build goes on if that client leaves; `owner` keeps alive
  // what it reads. Later calls leave `make` unrun.
  boost::asio::awaitable<Body> get(const std::shared_ptr<const void>& owner,
                                   boost::asio::awaitable<Body>& make) const;
  // The body, once built.
  Body built() const;
  // Takes `body` as built, before any view asks.
  void put(Body body);

 private:
  using Build = Awaited<Body>;
  // Made once; a state that holds the body is shared as const.
  mutable std::mutex mutex_;
  mutable std::shared_ptr<Build> build_;
};

// One registry state as the views send it: its snapshot, the marks of its rows and, when it
// keeps them, its page and files.
struct Dhcp6State {
  std::shared_ptr<const Dhcp6Snapshot> snapshot;
  std::shared_ptr<const RowMarks> marks;
  bool keeps = false;  // whether its bodies are kept, or streamed for each view
  KeptBody page;
  KeptBody script;
  KeptBody csv;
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
  // Lets go of the latest state, once the registry's store it shows is replaced: its views
  // keep it while they send it, and the next view builds anew from the new store anyway.
  void forget();
  // The state's bodies, built by the first view of each; none when the state keeps none, or
  // when one grew past what its clients were weighed with: it is streamed then.
  boost::asio::awaitable<std::shared_ptr<const std::string>> page(
      const std::shared_ptr<const Dhcp6State>& state);
  boost::asio::awaitable<std::shared_ptr<const std::string>> script(
      const std::shared_ptr<const Dhcp6State>& state);
  boost::asio::awaitable<std::shared_ptr<const std::string>> csv(
      const std::shared_ptr<const Dhcp6State>& state);

 private:
  using Build = Awaited<std::shared_ptr<const Dhcp6State>>;

  boost::asio::awaitable<void> build(std::shared_ptr<Build> pending,
                                     std::shared_ptr<const Dhcp6State> last, bool keep);
  boost::asio::awaitable<std::shared_ptr<const Dhcp6State>> make(
      const std::shared_ptr<const Dhcp6State>& last, bool keep);
  // The bodies `last` has built, made for `state` from them, when few of its rows changed.
  boost::asio::awaitable<void> splice(const Dhcp6State& last, Dhcp6State& state);
  // The state's `body`, which `make` builds unless another view has; none when the state keeps
  // no bodies.
  boost::asio::awaitable<std::shared_ptr<const std::string>> kept(
      const std::shared_ptr<const Dhcp6State>& state, KeptBody Dhcp6State::*body,
      boost::asio::awaitable<KeptBody::Body>& make);
  // The limit of a body: its frame and what the snapshot's clients were weighed with for it.
  std::size_t limit(const Dhcp6State& state, std::size_t OutputBytes::*body) const;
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
// snapshot's rows. Each body is made whole in memory, of all rows or only of those `only`
// names (with the frame around them), or not at all (null) once it would grow past `limit`.
// The arguments must outlive the build.
boost::asio::awaitable<RowMarks> findMarks(const settings::Settings& settings,
                                           const Dhcp6Snapshot& snapshot);
boost::asio::awaitable<KeptBody::Body> buildPage(const settings::Settings& settings,
                                                 const templating::Template& page,
                                                 const Dhcp6Snapshot& snapshot,
                                                 const RowMarks& marks,
                                                 const std::vector<RowRef>* only,
                                                 std::size_t limit);
boost::asio::awaitable<KeptBody::Body> buildScript(const settings::Settings& settings,
                                                   const Dhcp6Snapshot& snapshot,
                                                   const RowMarks& marks,
                                                   const std::vector<RowRef>* only,
                                                   std::size_t limit);
boost::asio::awaitable<KeptBody::Body> buildCsv(const settings::Settings& settings,
                                                const Dhcp6Snapshot& snapshot,
                                                const RowMarks& marks,
                                                const std::vector<RowRef>* only, std::size_t limit);

}  // namespace mapper::dhcp6
