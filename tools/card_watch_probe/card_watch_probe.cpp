// card_watch_probe [readers]: runs the card reader handler with a change listener until the interrupt or
// termination signal. Each call of the listener prints "change <n>" on standard output; the handler's log
// (its "Card readers: ..." lines) goes to standard error. With `readers` > 0, that many threads read the
// card, list the readers and ask the status meanwhile, as parallel pages and /status do. At the signal it
// stops as the agent does (Cancel, then Destroy), prints "stopped in <ms> ms" and ends with status 0.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "extension/api/clock.h"
#include "extension/card_reader/handler.h"
#include "extension/logger/logger.h"
#include "extension/platform/stop_signal.h"

int main(int argc, char** argv) {
  using namespace extension;
  auto stop = platform::StopSignal::WatchSignals();  // before any thread, which inherits the blocked signals
  if (!stop) {
    std::fprintf(stderr, "%s\n", stop.error().text.c_str());
    return 1;
  }
  const int readers = argc > 1 ? std::atoi(argv[1]) : 0;
  api::SteadyClock clock;
  logger::Logger log(nullptr, clock);
  card_reader::CardReaderHandler handler(log);
  std::atomic<int> changes = 0;
  handler.SetChangeListener([&changes] {
    std::printf("change %d\n", ++changes);
    std::fflush(stdout);
  });
  handler.Init({});

  std::atomic<bool> stopping = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&handler, &stopping] {
      while (!stopping) {
        (void)handler.GetData();
        (void)handler.GetReaders();
        (void)handler.GetStatus();
      }
    });
  }
  std::printf("watching\n");
  std::fflush(stdout);
  stop->Wait();

  const auto started = std::chrono::steady_clock::now();
  stopping = true;
  handler.Cancel();
  for (auto& thread : threads) thread.join();
  handler.Destroy();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("stopped in %lld ms\n", static_cast<long long>(took.count()));
  std::fflush(stdout);
  return 0;
}
