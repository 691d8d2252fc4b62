// The one file that talks to Windows' serial devices (COM ports through the Win32 communications API).
#include <windows.h>

#include <climits>
#include <mutex>
#include <string>
#include <utility>

#include "extension/platform/handle.h"
#include "extension/scanner/serial/serial_port.h"
#include "extension/text/system_error.h"
#include "extension/text/utf16.h"

namespace extension::scanner::serial {
namespace {

// The system's text for an error, as the POSIX build's strerror() texts come.
std::string ErrorText(DWORD code) {
  const std::string text = text::SystemMessage(code);
  return text.empty() ? "error " + std::to_string(code) : text;
}

std::string SystemError(std::string_view step, const std::string& name, DWORD code) {
  return std::string(step) + " " + name + ": " + ErrorText(code);
}

// A COM port name ("COM3") goes through the device namespace, which is also the only way to reach COM10
// and above; a name that starts with a backslash is already a device path.
std::wstring DevicePath(const std::string& name) {
  const std::wstring wide = text::Widen(name);
  return !wide.empty() && wide[0] == L'\\' ? wide : L"\\\\.\\" + wide;
}

// 8N1 at `baud`, no hardware or software flow control, DTR up and RTS down.
bool ConfigureLine(HANDLE port, int baud) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) return false;
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  return SetCommState(port, &dcb);
}

// A read gives what has arrived at once; with nothing there it waits for the first byte, up to the time-out,
// and then gives that byte and whatever came with it. This is the documented combination
// (MAXDWORD, MAXDWORD, constant) for exactly that behaviour, the one the POSIX build gets from poll().
bool SetReadTimeout(HANDLE port, std::chrono::milliseconds timeout) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(timeout.count());
  return SetCommTimeouts(port, &timeouts);
}

// What ReadFile gives once the device behind the handle is gone: a USB serial adapter pulled out answers
// "not connected", "access denied" or "not functioning" depending on its driver, and a read in progress at
// that moment is aborted. The handle never recovers; the port's name may.
bool IsDeviceGone(DWORD error) {
  switch (error) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_ACCESS_DENIED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_GEN_FAILURE:
    case ERROR_BAD_COMMAND: return true;
    default: return false;
  }
}

class Win32Port final : public Port {
 public:
  Win32Port(platform::Win32Handle handle, std::string name) : handle_(std::move(handle)), name_(std::move(name)) {}
  ~Win32Port() override { Close(); }
  Win32Port(const Win32Port&) = delete;
  Win32Port& operator=(const Win32Port&) = delete;

  ReadOutcome Read(std::span<std::uint8_t> buffer) override {
    // Held for the whole read, so Close waits for a read in progress (at most one time-out) instead of
    // closing the handle under it.
    std::lock_guard lock(mutex_);
    if (!handle_.IsOpen()) return std::unexpected(ReadError{.text = "read " + name_ + ": port is closed"});
    DWORD count = 0;
    const DWORD wanted = buffer.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer.size());
    if (!ReadFile(handle_.Get(), buffer.data(), wanted, &count, nullptr)) {
      const DWORD error = GetLastError();
      // The line's other end is gone for good (a pipe standing in for the port): the end of the stream.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return ReadResult{.count = 0, .endOfStream = true};
      return std::unexpected(ReadError{.text = SystemError("read", name_, error), .deviceGone = IsDeviceGone(error)});
    }
    if (count == 0) return CheckLine();
    return ReadResult{.count = count, .endOfStream = false};
  }

  void Close() override {
    std::lock_guard lock(mutex_);
    // A failure to close leaves nothing to do: the handle is gone either way.
    (void)handle_.Close();
  }

 private:
  // A read that gave nothing is a silent line, unless the device behind the handle has gone: some drivers
  // (and Wine, for a terminal that was hung up) then answer every read at once with no byte rather than fail.
  // Asking the port for its state fails then.
  ReadOutcome CheckLine() {
    DWORD errors = 0;
    COMSTAT state{};
    if (ClearCommError(handle_.Get(), &errors, &state)) return ReadResult{};
    return std::unexpected(ReadError{.text = SystemError("read", name_, GetLastError()), .deviceGone = true});
  }

  std::mutex mutex_;  // guards handle_ and serialises Read with Close
  platform::Win32Handle handle_;
  const std::string name_;
};

}  // namespace

api::Result<std::unique_ptr<Port>> Open(const std::string& name, const Settings& settings) {
  if (settings.baud <= 0)
    return api::Fail("open " + name + ": unsupported line speed " + std::to_string(settings.baud));
  if (name.empty()) return api::Fail(SystemError("open", name, ERROR_FILE_NOT_FOUND));
  // No sharing: a second opener, this agent or another program, is refused while the port is held.
  platform::Win32Handle port(CreateFileW(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!port.IsOpen()) {
    const DWORD error = GetLastError();
    // A held COM port answers "access denied"; a held file, "sharing violation".
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
      return api::Fail("open " + name + ": port is in use by another program");
    return api::Fail(SystemError("open", name, error));
  }
  if (!ConfigureLine(port.Get(), settings.baud) || !SetReadTimeout(port.Get(), settings.readTimeout))
    return api::Fail(SystemError("open", name, GetLastError()));
  return std::make_unique<Win32Port>(std::move(port), name);
}

}  // namespace extension::scanner::serial
