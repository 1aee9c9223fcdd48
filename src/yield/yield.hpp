#pragma once
// Letting the other connections of a worker thread run: a long walk over rows or bytes posts
// itself to the back of its executor's queue now and then, so no single request holds the
// thread for longer than a flush's worth of work.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mapper::yield {

// Resumes once the work queued on the coroutine's executor before it has had its turn.
inline boost::asio::awaitable<void> toOtherWork() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace mapper::yield
