#include "dhcp6/page_cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace mapper::dhcp6 {

PageCache::PageCache(const settings::Settings& settings, const templating::Template& page,
                     registry::Registry& clients, RegistrationCost cost)
    : settings_(settings), page_(page), clients_(clients), cost_(std::move(cost)) {}

boost::asio::awaitable<std::shared_ptr<const Dhcp6State>> PageCache::state() {
  // What the view must show at least: every registration that finished before it came.
  const std::uint64_t wanted = clients_.generation();
  for (;;) {
    std::shared_ptr<const Dhcp6State> latest;
    std::shared_ptr<Build> pending;
    bool start = false;
    bool keep = false;
    {
      std::lock_guard lock(mutex_);
      latest = latest_;
      if (!latest || latest->snapshot->generation < wanted) {
        start = !building_;
        if (start) {
          building_ = std::make_shared<Build>();
          keep = mayKeep();
        }
        pending = building_;
      }
    }
    if (!pending) co_return latest;
    if (start)
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, build(pending, latest, keep),
                            boost::asio::detached);
    // A build that started before the registrations this view must show is followed by
    // another; one that took in more than them serves this view too.
    latest = co_await pending->wait();
    if (latest->snapshot->generation >= wanted) co_return latest;
  }
}

void PageCache::forget() {
  std::shared_ptr<const Dhcp6State> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(latest_, nullptr);
  }
}

bool PageCache::mayKeep() {
  std::erase_if(kept_, [](const auto& state) { return state.expired(); });
  return std::all_of(kept_.begin(), kept_.end(),
                     [this](const auto& state) { return state.lock() == latest_; });
}

boost::asio::awaitable<void> PageCache::build(std::shared_ptr<Build> pending,
                                              std::shared_ptr<const Dhcp6State> last, bool keep) {
  std::shared_ptr<const Dhcp6State> made;
  std::exception_ptr error;
  try {
    made = co_await make(last, keep);
  } catch (...) {
    error = std::current_exception();
  }
  // The state replaced, unless a view still sends it, is freed after the lock is given up, and
  // at once: a new state keeps bodies only once no older one is alive. Its store and keys go
  // to the reclaimer by their deleters.
  std::shared_ptr<const Dhcp6State> replaced;
  {
    std::lock_guard lock(mutex_);
    building_.reset();
    if (made) {
      replaced = std::exchange(latest_, made);
      if (made->keeps) kept_.push_back(made);
    }
  }
  replaced.reset();
  if (error) {
    pending->fail(error);
  } else {
    pending->set(std::move(made));
  }
}

boost::asio::awaitable<std::shared_ptr<const Dhcp6State>> PageCache::make(
    const std::shared_ptr<const Dhcp6State>& last, bool keep) {
  const auto none = std::make_shared<const Dhcp6Snapshot>();
  const Dhcp6Snapshot& before = last ? *last->snapshot : *none;
  const registry::Registry::Added added =
      clients_.addedSince(before.store, before.stored, /*ranked=*/true);
  auto state = std::make_shared<Dhcp6State>();
  state->snapshot = nextSnapshot(
      before, added, [this](const registry::payload& client) { return cost_.bytes(client); });
  state->marks = std::make_shared<const RowMarks>(co_await findMarks(settings_, *state->snapshot));
  state->keeps = keep;
  // The last state is alive while the cache holds it, and with it the bodies it has built.
  if (keep && last && last->keeps) co_await splice(*last, *state);
  co_return state;
}

boost::asio::awaitable<void> PageCache::splice(const Dhcp6State& last, Dhcp6State& state) {
  const std::optional<RowPlan> plan =
      planRows(*last.snapshot, *last.marks, *state.snapshot, *state.marks);
  // Past an eighth of the rows, writing them costs about what writing all does, and a body
  // no view asks for is not worth that: it is built for the first view that does.
  if (!plan || plan->written.size() > state.marks->repeats.size() / 8 + 1) co_return;
  const Dhcp6Snapshot& snapshot = *state.snapshot;
  const RowMarks& marks = *state.marks;
  // Each awaited body is a named local: g++ 12 may destroy a temporary of an expression that
  // awaits twice.
  KeptBody::Body written;
  const auto put = [&plan, &written, &state, this](KeptBody& body, const KeptBody::Body& from,
                                                   std::size_t OutputBytes::*bytes) {
    KeptBody::Body next;
    if (written) next = std::make_shared<const KeptText>(dhcp6::splice(*from, *written, *plan));
    body.put(next && next->text.size() <= limit(state, bytes) ? next : nullptr);
  };
  if (const auto from = last.page.built()) {
    written = co_await buildPage(settings_, page_, snapshot, marks, &plan->written,
                                 limit(state, &OutputBytes::page));
    put(state.page, from, &OutputBytes::page);
  }
  if (const auto from = last.script.built()) {
    written = co_await buildScript(settings_, snapshot, marks, &plan->written,
                                   limit(state, &OutputBytes::script));
    put(state.script, from, &OutputBytes::script);
  }
  if (const auto from = last.csv.built()) {
    written = co_await buildCsv(settings_, snapshot, marks, &plan->written,
                                limit(state, &OutputBytes::csv));
    put(state.csv, from, &OutputBytes::csv);
  }
}

// The budget has counted each client's bytes in each of the three bodies; one past what it
// counted (an address held by a much longer name than the rows that name it, say) is streamed
// instead.
std::size_t PageCache::limit(const Dhcp6State& state, std::size_t OutputBytes::*body) const {
  return cost_.frames().*body + state.snapshot->bytes.*body;
}

boost::asio::awaitable<std::shared_ptr<const std::string>> PageCache::kept(
    const std::shared_ptr<const Dhcp6State>& state, KeptBody Dhcp6State::*body,
    boost::asio::awaitable<KeptBody::Body>& make) {
  if (!state->keeps) co_return nullptr;
  const std::shared_ptr<const void> owner = state;
  const KeptBody::Body made = co_await ((*state).*body).get(owner, make);
  // Shared as its text alone, which keeps the whole alive.
  if (!made) co_return nullptr;
  co_return std::shared_ptr<const std::string>(made, &made->text);
}

boost::asio::awaitable<std::shared_ptr<const std::string>> PageCache::page(
    const std::shared_ptr<const Dhcp6State>& state) {
  auto make = buildPage(settings_, page_, *state->snapshot, *state->marks, nullptr,
                        limit(*state, &OutputBytes::page));
  co_return co_await kept(state, &Dhcp6State::page, make);
}

boost::asio::awaitable<std::shared_ptr<const std::string>> PageCache::script(
    const std::shared_ptr<const Dhcp6State>& state) {
  auto make = buildScript(settings_, *state->snapshot, *state->marks, nullptr,
                          limit(*state, &OutputBytes::script));
  co_return co_await kept(state, &Dhcp6State::script, make);
}

boost::asio::awaitable<std::shared_ptr<const std::string>> PageCache::csv(
    const std::shared_ptr<const Dhcp6State>& state) {
  auto make = buildCsv(settings_, *state->snapshot, *state->marks, nullptr,
                       limit(*state, &OutputBytes::csv));
  co_return co_await kept(state, &Dhcp6State::csv, make);
}

namespace {

boost::asio::awaitable<void> buildBody(std::shared_ptr<Awaited<KeptBody::Body>> pending,
                                       std::shared_ptr<const void> owner,
                                       boost::asio::awaitable<KeptBody::Body> make) {
  KeptBody::Body body;
  std::exception_ptr error;
  try {
    body = co_await std::move(make);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    pending->fail(error);
  } else {
    pending->set(std::move(body));
  }
  // What the build read goes only after the waiters have what it made.
  owner.reset();
}

}  // namespace

boost::asio::awaitable<KeptBody::Body> KeptBody::get(const std::shared_ptr<const void>& owner,
                                                     boost::asio::awaitable<Body>& make) const {
  std::shared_ptr<Build> pending;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    start = !build_;
    if (start) build_ = std::make_shared<Build>();
    pending = build_;
  }
  if (start)
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          buildBody(pending, owner, std::move(make)), boost::asio::detached);
  co_return co_await pending->wait();
}

KeptBody::Body KeptBody::built() const {
  std::shared_ptr<Build> build;
  {
    std::lock_guard lock(mutex_);
    build = build_;
  }
  return build && build->done() ? build->value() : nullptr;
}

void KeptBody::put(Body body) {
  auto build = std::make_shared<Build>();
  build->set(std::move(body));
  std::lock_guard lock(mutex_);
  build_ = std::move(build);
}

}  // namespace mapper::dhcp6
