#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace extension::webserver {

// The threads of the web front: a small fixed pool of I/O threads, each running an event loop of its own
// that the connections are spread over, and a separate pool for device calls, which may block (a card
// read) and must not stall the I/O, and a thread for /status. A loop per thread rather than one loop shared by the
// pool: a connection's work stays on one thread, in order, without the locks and hand-offs between threads that a
// shared loop and per-connection strands cost on every completion.
class Runtime {
 public:
  explicit Runtime(unsigned ioThreads = 2, unsigned deviceThreads = 4);
  // Stops the I/O threads if still running, waits for device calls in progress, then closes every
  // connection and page that is left.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The loop of the server's own work: acceptors, the deadline check, the push channel's passes.
  boost::asio::io_context& Io();
  // The loop for the `turn`-th of a series of connections: consecutive turns take the loops in turn.
  boost::asio::io_context& Loop(std::size_t turn);
  boost::asio::thread_pool& Device() { return *device_; }
  // The thread for /status: a person asking how the devices are must not queue behind the card reads
  // that may fill the device pool.
  boost::asio::thread_pool& Status() { return *status_; }

  // Starts the I/O threads on the work set up so far; they run until Stop.
  void Run();
  // Stops the event loop and joins the I/O threads: from then on no connection is served. Device calls in
  // progress may still finish; their answers go nowhere.
  void Stop();
  // After Stop: waits at most `bound` for the device calls in progress (and /status's) to end. False when one
  // still runs then, held inside a device's library: the runtime's destruction would wait for that call, so
  // it is left to the process's end. Once.
  bool JoinDeviceCalls(std::chrono::milliseconds bound);

 private:
  struct Work;
  class EventLoop;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::unique_ptr<boost::asio::thread_pool> device_;
  std::unique_ptr<boost::asio::thread_pool> status_;
  std::vector<Work> work_;
  std::vector<std::thread> threads_;
  std::thread deviceJoiner_;  // joins both pools for JoinDeviceCalls; the destructor then joins it instead
};

}  // namespace extension::webserver
