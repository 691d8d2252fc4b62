#pragma once

// Heavy: Asio's coroutine support. Include only from the web front's own translation units.
#include <utility>  // before Asio: its awaitable header needs std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace extension::webserver {

// Runs `call` (a device call, which may block) on the device pool and resumes the awaiting task on its own
// executor with the result, so that no I/O thread ever waits for a device.
//
// Callers pass a named callable, never a temporary built inside the co_await expression: GCC 12 destroys
// such temporaries twice.
template <class Executor = boost::asio::any_io_executor, class Call>
boost::asio::awaitable<std::invoke_result_t<Call&>, Executor> RunOnDevicePool(boost::asio::thread_pool& pool,
                                                                              Call call) {
  using Result = std::invoke_result_t<Call&>;
  auto onPool = [call = std::move(call)]() mutable -> boost::asio::awaitable<Result> { co_return call(); };
  co_return co_await boost::asio::co_spawn(pool, std::move(onPool), boost::asio::use_awaitable_t<Executor>{});
}

}  // namespace extension::webserver
