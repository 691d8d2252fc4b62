#include "extension/webserver/runtime.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <utility>  // before Asio: its awaitable header needs std::exchange

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace extension::webserver {

// An event loop whose pending tasks can be destroyed apart from its services (its sockets' and timers'
// machinery), so that on the way out every loop's tasks can go before any loop's services.
class Runtime::EventLoop : public boost::asio::io_context {
 public:
  EventLoop() : io_context(1) {}  // one thread runs it: Asio may skip some locking
  using io_context::shutdown;
};

// Keeps the event loop running while no connection is open.
struct Runtime::Work {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

Runtime::Runtime(unsigned ioThreads, unsigned deviceThreads)
    : device_(std::make_unique<boost::asio::thread_pool>(deviceThreads)),
      status_(std::make_unique<boost::asio::thread_pool>(1)) {
  for (unsigned i = 0; i < std::max(ioThreads, 1u); ++i) {
    loops_.push_back(std::make_unique<EventLoop>());
    work_.push_back(Work{boost::asio::make_work_guard(*loops_.back())});
  }
}

Runtime::~Runtime() {
  Stop();
  // Device calls finish first: their completions are posted to the event loop, which must still exist.
  if (deviceJoiner_.joinable()) {
    deviceJoiner_.join();  // it joins the pools: two joins of one pool at once are not allowed
  } else {
    device_->join();
    status_->join();
  }
  device_.reset();
  status_.reset();
  // Destroying the suspended connection and page tasks closes their sockets. Every loop's tasks go before
  // any loop's services: a task on one loop may own an object of another's (a connection's session shares
  // the push channel, whose timer lives on the server's loop).
  for (auto& loop : loops_) loop->shutdown();
  loops_.clear();
}

boost::asio::io_context& Runtime::Io() { return *loops_.front(); }

boost::asio::io_context& Runtime::Loop(std::size_t turn) { return *loops_[turn % loops_.size()]; }

void Runtime::Run() {
  for (auto& loop : loops_) threads_.emplace_back([&loop] { loop->run(); });
}

bool Runtime::JoinDeviceCalls(std::chrono::milliseconds bound) {
  // Asio's pools join without a bound, so another thread joins them.
  if (deviceJoiner_.joinable()) return false;
  std::promise<void> joined;
  auto done = joined.get_future();
  deviceJoiner_ = std::thread([this, joined = std::move(joined)]() mutable {
    device_->join();
    status_->join();
    joined.set_value();
  });
  return done.wait_for(bound) == std::future_status::ready;
}

void Runtime::Stop() {
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace extension::webserver
