// Built only for Windows: the platform's normal build leaves files ending in _win32.cpp out.
#include "extension/service_host/scm_framework.h"

#include <windows.h>

#include <atomic>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "extension/platform/handle.h"
#include "extension/platform/stop_signal.h"
#include "extension/text/system_error.h"
#include "extension/text/utf16.h"

namespace extension::service_host {
namespace {

using text::Widen;

// How long the manager is asked to wait between progress reports while the service starts, and while it
// stops: a stop ends within 2 seconds whatever the device does, so the stop's hint leaves room to spare.
constexpr DWORD START_WAIT_HINT_MS = 30'000;
constexpr DWORD STOP_WAIT_HINT_MS = 5'000;

// The system's text for a Win32 error code, or a plain word when it has none.
std::string SystemMessage(DWORD code) {
  const std::string text = text::SystemMessage(code);
  return text.empty() ? "unknown error" : text;
}

std::unexpected<api::Error> Win32Failure(std::string_view what, DWORD code) {
  return api::Fail(std::string(what) + ": " + SystemMessage(code) + " (error " + std::to_string(code) + ")");
}

// A platform call's failure, which names its step and carries the system's code.
std::unexpected<api::Error> SystemFailure(const api::Error& error) {
  return Win32Failure(error.text, static_cast<DWORD>(error.SystemCode()));
}

// Services are started without a console; a program run from a console or the desktop has one.
bool HasConsole() { return GetConsoleCP() != 0; }

// Lines as given, undated: the manager's log and the console show the service's failures as they are.
class UndatedSink : public logger::Sink {
 public:
  std::string Format(api::Clock::WallTime, std::string_view message) const override { return std::string(message); }
};

// Standard error of a service run from a console or the desktop.
class InteractiveSink final : public UndatedSink {
 public:
  api::Status Write(std::string_view text) override {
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

// An event log source is a handle of its own kind, given back with its own call.
struct EventSourceTraits {
  using Native = HANDLE;
  static constexpr HANDLE None() { return nullptr; }
  static bool IsOpen(HANDLE source) { return source != nullptr; }
  static int Close(HANDLE source) { return DeregisterEventSource(source) ? 0 : static_cast<int>(GetLastError()); }
};
using EventSource = platform::OwnedHandle<EventSourceTraits>;

class EventLogSink final : public UndatedSink {
 public:
  explicit EventLogSink(EventSource source) : source_(std::move(source)) {}

  api::Status Write(std::string_view text) override {
    const std::wstring wide = Widen(text);
    LPCWSTR strings[] = {wide.c_str()};
    if (!ReportEventW(source_.Get(), EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr))
      return Win32Failure("write to the event log", GetLastError());
    return {};
  }

 private:
  EventSource source_;
};

class ScmService;

// The manager calls back through a plain function without a context of its own, so the one running service
// is found here.
std::atomic<ScmService*> runningService{nullptr};

class ScmService final : public Service {
 public:
  ScmService(Interface& callbacks, std::wstring name) : callbacks_(callbacks), name_(std::move(name)) {
    InitializeSRWLock(&statusLock_);
  }

  api::Result<std::unique_ptr<logger::Sink>> ErrorSink() override {
    if (HasConsole()) return std::make_unique<InteractiveSink>();
    EventSource source(RegisterEventSourceW(nullptr, name_.c_str()));
    if (!source.IsOpen()) return Win32Failure("open the event log", GetLastError());
    return std::make_unique<EventLogSink>(std::move(source));
  }

  api::Status Run() override {
    ScmService* none = nullptr;
    if (!runningService.compare_exchange_strong(none, this))
      return api::Fail("another service already runs in this process");
    auto result = Dispatch();
    runningService.store(nullptr);
    return result;
  }

 private:
  api::Status Dispatch() {
    // Under the manager the stop comes from its control handler alone.
    auto requests = platform::StopSignal::WatchRequests();
    if (!requests) return SystemFailure(requests.error());
    stop_ = std::move(*requests);

    // The table names the service; the manager only reads it, but the API takes a mutable string.
    SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &ScmService::ServiceMainTrampoline}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return std::move(runResult_);
    const DWORD error = GetLastError();
    if (error != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return Win32Failure("connect to the service manager", error);
    return RunInteractively();
  }

  api::Status RunInteractively() {
    // Watched before Start so that an interrupt during Start already leads to Stop, not to the end of the
    // process.
    auto signals = platform::StopSignal::WatchSignals();
    if (!signals) return SystemFailure(signals.error());
    stop_ = std::move(*signals);
    api::Status result = callbacks_.Start(*this);
    if (result) {
      stop_->Wait();
      result = callbacks_.Stop(*this);
    }
    // Lets a console close handler return only now: the system ends the process as soon as it does.
    stop_.reset();
    return result;
  }

  static void WINAPI ServiceMainTrampoline(DWORD, LPWSTR*) {
    if (ScmService* service = runningService.load()) service->ServiceMain();
  }

  void ServiceMain() {
    statusHandle_ = RegisterServiceCtrlHandlerExW(name_.c_str(), &ScmService::ControlTrampoline, this);
    if (!statusHandle_) {
      runResult_ = Win32Failure("register the service control handler", GetLastError());
      return;
    }
    Report(SERVICE_START_PENDING);
    if (auto started = callbacks_.Start(*this); !started) {
      runResult_ = std::move(started);
      Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
      return;
    }
    Report(SERVICE_RUNNING);
    stop_->Wait();
    runResult_ = callbacks_.Stop(*this);
    Report(SERVICE_STOPPED, runResult_ ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
  }

  static DWORD WINAPI ControlTrampoline(DWORD control, DWORD, LPVOID, LPVOID context) {
    return static_cast<ScmService*>(context)->Control(control);
  }

  DWORD Control(DWORD request) {
    switch (request) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        Report(SERVICE_STOP_PENDING);
        stop_->Request();
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE: ReportAgain(); return NO_ERROR;
      default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // The control handler runs in the dispatcher's thread and the service's own reports in ServiceMain's, so
  // the status they share changes under a lock.
  void Report(DWORD state, DWORD exitCode = NO_ERROR) {
    AcquireSRWLockExclusive(&statusLock_);
    // A late stop request must not move a stopped service back to stopping.
    if (status_.dwCurrentState != SERVICE_STOPPED || state == SERVICE_STOPPED) {
      const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
      status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
      status_.dwCurrentState = state;
      status_.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
      status_.dwWin32ExitCode = exitCode;
      status_.dwServiceSpecificExitCode = exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
      status_.dwCheckPoint = pending ? ++checkPoint_ : 0;
      status_.dwWaitHint = state == SERVICE_START_PENDING  ? START_WAIT_HINT_MS
                           : state == SERVICE_STOP_PENDING ? STOP_WAIT_HINT_MS
                                                           : 0;
      SetServiceStatus(statusHandle_, &status_);
    }
    ReleaseSRWLockExclusive(&statusLock_);
  }

  void ReportAgain() {
    AcquireSRWLockExclusive(&statusLock_);
    SetServiceStatus(statusHandle_, &status_);
    ReleaseSRWLockExclusive(&statusLock_);
  }

  Interface& callbacks_;
  std::wstring name_;
  std::optional<platform::StopSignal> stop_;  // set while Run runs
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  SRWLOCK statusLock_;
  SERVICE_STATUS status_{};
  DWORD checkPoint_ = 0;
  api::Status runResult_;
};

}  // namespace

api::Result<std::unique_ptr<Service>> ScmFramework::New(Interface& callbacks, const ServiceConfig& config) {
  if (config.name.empty()) return api::Fail("the service has no name");
  return std::make_unique<ScmService>(callbacks, Widen(config.name));
}

}  // namespace extension::service_host
