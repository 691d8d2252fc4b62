#include "extension/webserver/runtime.h"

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
    : ioThreads_(ioThreads),
      io_(std::make_unique<boost::asio::io_context>(static_cast<int>(ioThreads))),
      device_(std::make_unique<boost::asio::thread_pool>(deviceThreads)),
      work_(std::make_unique<Work>(Work{boost::asio::make_work_guard(*io_)})) {}

Runtime::~Runtime() {
  Stop();
  // Device calls finish first: their completions are posted to the event loop, which must still exist.
  device_->join();
  device_.reset();
  // Destroying the event loop destroys the suspended connection and page tasks, which closes their sockets.
  io_.reset();
}

void Runtime::Run() {
  for (unsigned i = 0; i < ioThreads_; ++i) threads_.emplace_back([this] { io_->run(); });
}

void Runtime::Stop() {
  work_.reset();
  io_->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace extension::webserver
