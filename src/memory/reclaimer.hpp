#pragma once
// Frees large structures on a thread of its own, a slice at a time. Whoever drops the last
// reference to a registry of hundreds of thousands of clients (a view on a serving thread, the
// store's thread after a re-read) would otherwise free it all at once, and glibc's free takes
// the lock of the arena each block came from, often a serving thread's, which then waits for
// it. Between slices the reclaimer pauses, so that no arena lock is held for long, and once
// nothing is left to free it hands what the heap holds free back to the system, so that a
// registry built anew does not leave the process twice as large.

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

namespace mapper::memory {

// Frees a part of what it owns; false once nothing is left.
using Slice = std::move_only_function<bool()>;

// Hands the work to the process's reclaimer thread, started at the first call; never waits.
// What is still queued when the process exits is left to the exit.
void reclaim(Slice slice);

// Waits until everything handed so far is freed and the heap trimmed.
void waitReclaimed();

// The elements of one slice: a few hundred clients' blocks take a few tens of microseconds.
inline constexpr std::size_t kSliceElements = 256;

// Frees the container on the reclaimer thread, kSliceElements at a time from its front.
template <class Container>
void reclaimSliced(std::unique_ptr<Container> owned) {
  reclaim([owned = std::move(owned)]() mutable {
    for (std::size_t n = 0; n < kSliceElements && !owned->empty(); ++n)
      owned->erase(owned->begin());
    return !owned->empty();
  });
}
template <class Container>
void reclaimSliced(Container&& owned) {
  reclaimSliced(std::make_unique<std::remove_cvref_t<Container>>(std::move(owned)));
}

// A deleter for a shared_ptr to a container, so that whoever lets it go last never frees it.
template <class Container>
struct SlicedDelete {
  void operator()(Container* container) const {
    reclaimSliced(std::unique_ptr<Container>(container));
  }
};

}  // namespace mapper::memory
