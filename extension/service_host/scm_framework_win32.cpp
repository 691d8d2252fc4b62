// Built only for Windows: the platform's normal build leaves files ending in _win32.cpp out.
#include "extension/service_host/scm_framework.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <climits>
#include <string>
#include <utility>

#include "extension/platform/windows_text.h"

namespace extension::service_host {
namespace {

using platform::Widen;

// How long the manager is asked to wait between progress reports while the service starts or stops.
constexpr DWORD pendingWaitHintMs = 30'000;

// The system's text for a Win32 error code, or a plain word when it has none.
std::string SystemMessage(DWORD code) {
  const std::string text = platform::SystemMessage(code);
  return text.empty() ? "unknown error" : text;
}

std::unexpected<api::Error> Win32Failure(std::string_view what, DWORD code) {
  return api::Fail(std::string(what) + ": " + SystemMessage(code) + " (error " + std::to_string(code) + ")");
}

// Services are started without a console; a program run from a console or the desktop has one.
bool HasConsole() { return GetConsoleCP() != 0; }

class StandardErrorLogger final : public Logger {
 public:
  api::Status Error(std::string_view text) override {
    const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return {};
    DWORD mode = 0;
    if (GetConsoleMode(stream, &mode)) {
      // A console shows UTF-16 correctly whatever its code page; UTF-8 bytes would come out garbled.
      const std::wstring line = Widen(text) + L"\r\n";
      DWORD written = 0;
      if (!WriteConsoleW(stream, line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
        return Win32Failure("write to the console", GetLastError());
      return {};
    }
    std::string line(text);
    line += '\n';
    DWORD written = 0;
    if (!WriteFile(stream, line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
      return Win32Failure("write to standard error", GetLastError());
    return {};
  }
};

class EventLogLogger final : public Logger {
 public:
  explicit EventLogLogger(HANDLE source) : source(source) {}
  ~EventLogLogger() override { DeregisterEventSource(source); }
  EventLogLogger(const EventLogLogger&) = delete;
  EventLogLogger& operator=(const EventLogLogger&) = delete;

  api::Status Error(std::string_view text) override {
    const std::wstring wide = Widen(text);
    LPCWSTR strings[] = {wide.c_str()};
    if (!ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr))
      return Win32Failure("write to the event log", GetLastError());
    return {};
  }

 private:
  HANDLE source;
};

// Closes a kernel handle on the way out of a scope.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : handle(handle) {}
  ~OwnedHandle() {
    if (handle) CloseHandle(handle);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle; }

 private:
  HANDLE handle;
};

class ScmService;

// The manager and the console call back through plain functions without a context of their own, so the one
// running service is found here.
std::atomic<ScmService*> running{nullptr};

class ScmService final : public Service {
 public:
  ScmService(Interface& callbacks, std::wstring name) : callbacks(callbacks), name(std::move(name)) {
    InitializeSRWLock(&statusLock);
  }

  api::Result<std::shared_ptr<Logger>> GetLogger() override {
    if (HasConsole()) return std::make_shared<StandardErrorLogger>();
    const HANDLE source = RegisterEventSourceW(nullptr, name.c_str());
    if (!source) return Win32Failure("open the event log", GetLastError());
    return std::make_shared<EventLogLogger>(source);
  }

  api::Status Run() override {
    ScmService* none = nullptr;
    if (!running.compare_exchange_strong(none, this)) return api::Fail("another service already runs in this process");
    auto result = dispatch();
    running.store(nullptr);
    return result;
  }

 private:
  api::Status dispatch() {
    // Manual reset: whoever signals a stop, the waiting side sees it however late it looks.
    OwnedHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OwnedHandle finished(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop.get() || !finished.get()) return Win32Failure("create an event", GetLastError());
    stopEvent = stop.get();
    finishedEvent = finished.get();

    // The table names the service; the manager only reads it, but the API takes a mutable string.
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ScmService::serviceMainTrampoline}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return std::move(runResult);
    const DWORD error = GetLastError();
    if (error != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return Win32Failure("connect to the service manager", error);
    return runInteractively();
  }

  api::Status runInteractively() {
    // Installed before Start so that an interrupt during Start already leads to Stop, not to the end of
    // the process.
    if (!SetConsoleCtrlHandler(&ScmService::consoleTrampoline, TRUE))
      return Win32Failure("watch the console's interrupt", GetLastError());
    api::Status result = callbacks.Start(*this);
    if (result) {
      WaitForSingleObject(stopEvent, INFINITE);
      result = callbacks.Stop(*this);
    }
    // Lets a console close handler return only now: the system ends the process as soon as it does.
    SetEvent(finishedEvent);
    SetConsoleCtrlHandler(&ScmService::consoleTrampoline, FALSE);
    return result;
  }

  static BOOL WINAPI consoleTrampoline(DWORD event) {
    ScmService* service = running.load();
    if (!service) return FALSE;
    switch (event) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT: SetEvent(service->stopEvent); return TRUE;
      case CTRL_CLOSE_EVENT:
        SetEvent(service->stopEvent);
        WaitForSingleObject(service->finishedEvent, INFINITE);
        return TRUE;
      default: return FALSE;
    }
  }

  static void WINAPI serviceMainTrampoline(DWORD, LPWSTR*) {
    if (ScmService* service = running.load()) service->serviceMain();
  }

  void serviceMain() {
    statusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), &ScmService::controlTrampoline, this);
    if (!statusHandle) {
      runResult = Win32Failure("register the service control handler", GetLastError());
      return;
    }
    report(SERVICE_START_PENDING);
    if (auto started = callbacks.Start(*this); !started) {
      runResult = std::move(started);
      report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
      return;
    }
    report(SERVICE_RUNNING);
    WaitForSingleObject(stopEvent, INFINITE);
    runResult = callbacks.Stop(*this);
    report(SERVICE_STOPPED, runResult ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
  }

  static DWORD WINAPI controlTrampoline(DWORD control, DWORD, LPVOID, LPVOID context) {
    return static_cast<ScmService*>(context)->control(control);
  }

  DWORD control(DWORD request) {
    switch (request) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING);
        SetEvent(stopEvent);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE: reportAgain(); return NO_ERROR;
      default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // The control handler runs in the dispatcher's thread and the service's own reports in ServiceMain's, so
  // the status they share changes under a lock.
  void report(DWORD state, DWORD exitCode = NO_ERROR) {
    AcquireSRWLockExclusive(&statusLock);
    // A late stop request must not move a stopped service back to stopping.
    if (status.dwCurrentState != SERVICE_STOPPED || state == SERVICE_STOPPED) {
      const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
      status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
      status.dwCurrentState = state;
      status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
      status.dwWin32ExitCode = exitCode;
      status.dwServiceSpecificExitCode = exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
      status.dwCheckPoint = pending ? ++checkPoint : 0;
      status.dwWaitHint = pending ? pendingWaitHintMs : 0;
      SetServiceStatus(statusHandle, &status);
    }
    ReleaseSRWLockExclusive(&statusLock);
  }

  void reportAgain() {
    AcquireSRWLockExclusive(&statusLock);
    SetServiceStatus(statusHandle, &status);
    ReleaseSRWLockExclusive(&statusLock);
  }

  Interface& callbacks;
  std::wstring name;
  HANDLE stopEvent = nullptr;
  HANDLE finishedEvent = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  SRWLOCK statusLock;
  SERVICE_STATUS status{};
  DWORD checkPoint = 0;
  api::Status runResult;
};

}  // namespace

api::Result<std::unique_ptr<Service>> ScmFramework::New(Interface& callbacks, const ServiceConfig& config) {
  if (config.Name.empty()) return api::Fail("the service has no name");
  return std::make_unique<ScmService>(callbacks, Widen(config.Name));
}

}  // namespace extension::service_host
