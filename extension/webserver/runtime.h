#pragma once

#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace extension::webserver {

// The threads of the web front: a small fixed pool that runs every connection's I/O on one event loop, and
// a separate pool for device calls, which may block (a card read) and must not stall the I/O.
class Runtime {
 public:
  explicit Runtime(unsigned ioThreads = 2, unsigned deviceThreads = 4);
  // Stops the I/O threads if still running, waits for device calls in progress, then closes every
  // connection and page that is left.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& Io() { return *io_; }
  boost::asio::thread_pool& Device() { return *device_; }

  // Starts the I/O threads on the work set up so far; they run until Stop.
  void Run();
  // Stops the event loop and joins the I/O threads: from then on no connection is served. Device calls in
  // progress may still finish; their answers go nowhere.
  void Stop();

 private:
  struct Work;
  unsigned ioThreads_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::thread_pool> device_;
  std::unique_ptr<Work> work_;
  std::vector<std::thread> threads_;
};

}  // namespace extension::webserver
