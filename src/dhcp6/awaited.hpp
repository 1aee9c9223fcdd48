#pragma once
// A value that one coroutine makes and any number of others, on any thread, wait for without
// holding their thread: each waiter parks on a channel of its own executor, which the maker
// fills once the value is there.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace mapper::dhcp6 {

template <class T>
class Awaited {
 public:
  // The value, once set; what the maker failed with is thrown here instead.
  boost::asio::awaitable<T> wait() {
    if (!done()) {
      auto wake = std::make_shared<Channel>(co_await boost::asio::this_coro::executor, 1);
      bool parked = false;
      {
        std::lock_guard lock(mutex_);
        parked = !done_;
        if (parked) waiters_.push_back(wake);
      }
      // A buffered channel keeps the wake-up when it comes before the receive starts.
      if (parked) co_await wake->async_receive(boost::asio::use_awaitable);
    }
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    co_return value_;
  }

  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // The value once done, what the maker failed with counting as none.
  T value() {
    std::lock_guard lock(mutex_);
    return done_ && !error_ ? value_ : T{};
  }
  void set(T value) { finish(std::move(value), nullptr); }
  void fail(std::exception_ptr error) { finish(T{}, std::move(error)); }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  void finish(T value, std::exception_ptr error) {
    std::vector<std::shared_ptr<Channel>> waiters;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      error_ = std::move(error);
      done_ = true;
      waiters.swap(waiters_);
    }
    // Each wake-up is sent on the waiter's own executor, whose context runs while it waits,
    // and the maker's hold on the channel ends there: a channel outliving that context (its
    // thread done once woken) could no longer be destroyed.
    for (auto& wake : waiters) {
      const auto executor = wake->get_executor();
      boost::asio::post(executor,
                        [wake = std::move(wake)] { wake->try_send(boost::system::error_code{}); });
    }
  }

  std::mutex mutex_;
  bool done_ = false;
  T value_{};
  std::exception_ptr error_;
  std::vector<std::shared_ptr<Channel>> waiters_;
};

}  // namespace mapper::dhcp6
