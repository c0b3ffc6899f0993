#pragma once
// Work that must not run on the server's thread: a bounded pool for database, file and hashing
// work, and a separate small one for model calls, so a queued prediction cannot starve sign-ins.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace tagloom::share {

boost::asio::thread_pool& blocking_pool();
boost::asio::thread_pool& ai_pool();
// Password hashing for sign-ins alone: a flood of tries queues here and cannot take the threads
// or the cores the members' image and save requests run on.
boost::asio::thread_pool& sign_in_pool();

// What came back from a pool task: the value, or what ended the task without one.
template <class T>
struct PoolOutcome {
  std::optional<T> value;
  std::string failure;
};

// A plain function object: lambdas written inside coroutines miscompile with GCC 12.
template <class T>
struct PoolInitiation {
  boost::asio::thread_pool* pool;
  template <class Handler, class Fn>
  void operator()(Handler handler, Fn fn) const {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(*pool, [h = std::move(handler), fn = std::move(fn), ex]() mutable {
      PoolOutcome<T> out;
      try {
        out.value.emplace(fn());
      } catch (const std::exception& e) {
        out.failure = e.what();
      } catch (...) {
        out.failure = "unknown failure";
      }
      boost::asio::post(ex, [h = std::move(h), out = std::move(out)]() mutable { h(std::move(out)); });
    });
  }
};

// Runs `fn` on `pool` and resumes the caller on its own executor.
template <class T, class Fn>
boost::asio::awaitable<PoolOutcome<T>> on_pool(boost::asio::thread_pool& pool, Fn fn) {
  PoolInitiation<T> init{&pool};
  PoolOutcome<T> out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(PoolOutcome<T>)>(
      init, boost::asio::use_awaitable, std::move(fn));
  co_return out;
}

}  // namespace tagloom::share
