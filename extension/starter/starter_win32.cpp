#include <windows.h>

#include <atomic>

#include "extension/initializer/initializer.h"
#include "extension/starter/starter.h"

namespace extension::starter {
namespace {

// The console calls its handler on a thread of its own with no context, so the events it sets live here.
// Both are manual-reset: a stop is seen however late the main thread looks.
std::atomic<HANDLE> stopRequested{nullptr};
std::atomic<HANDLE> stopFinished{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: SetEvent(stopRequested.load()); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns, so the stop must be over by then.
      SetEvent(stopRequested.load());
      WaitForSingleObject(stopFinished.load(), INFINITE);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

int Run(logger::Logger& log, std::shared_ptr<api::Handler> handler, const std::vector<std::string>& arguments) {
  stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  stopFinished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Installed before the agent starts, so that an interrupt during start-up already leads to the stop.
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
  auto agent = initializer::StartAgent(log, std::move(handler), arguments);
  if (!agent) return agent.error();
  WaitForSingleObject(stopRequested.load(), INFINITE);
  (*agent)->Stop();
  SetEvent(stopFinished.load());
  return 0;
}

}  // namespace extension::starter
