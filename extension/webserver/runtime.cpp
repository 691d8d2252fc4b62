#include "extension/webserver/runtime.h"

#include <algorithm>
#include <utility>  // before Asio: its awaitable header needs std::exchange

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace extension::webserver {

// Keeps the event loop running while no connection is open.
struct Runtime::Work {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

Runtime::Runtime(unsigned ioThreads, unsigned deviceThreads)
    : device_(std::make_unique<boost::asio::thread_pool>(deviceThreads)) {
  for (unsigned i = 0; i < std::max(ioThreads, 1u); ++i) {
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.push_back(Work{boost::asio::make_work_guard(*loops_.back())});
  }
}

Runtime::~Runtime() {
  Stop();
  // Device calls finish first: their completions are posted to the event loop, which must still exist.
  device_->join();
  device_.reset();
  // Destroying the event loops destroys the suspended connection and page tasks, which closes their sockets.
  // The server's own loop goes first: its tasks (the push channel's passes) may hold pages of the others.
  for (auto& loop : loops_) loop.reset();
}

void Runtime::Run() {
  for (auto& loop : loops_) threads_.emplace_back([&loop] { loop->run(); });
}

void Runtime::Stop() {
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace extension::webserver
